#include "core/services/service_database.h"

#include <algorithm>

#include "core/registry/registry_store.h"
#include "core/base/text.h"

namespace winstandin::services {

namespace {

constexpr uint32_t kRegSz = 1;
constexpr uint32_t kRegExpandSz = 2;
constexpr uint32_t kRegDword = 4;
constexpr size_t kMaxNameLength = 256;

registry::Value DwordValue(uint32_t value) {
  registry::Value result;
  result.type = kRegDword;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
  result.data.assign(bytes, bytes + sizeof(value));
  return result;
}

registry::Value TextValue(const std::wstring& text, uint32_t type = kRegSz) {
  registry::Value result;
  result.type = type;
  result.data = registry::StringBytes(text);
  return result;
}

std::optional<uint32_t> Dword(const std::wstring& name, const wchar_t* valueName) {
  auto value = registry::GetValue(registry::Hive::LocalMachine, KeyPath(name), valueName);
  if (!value || value->type != kRegDword || value->data.size() != sizeof(uint32_t)) return std::nullopt;
  uint32_t result = 0;
  std::copy(value->data.begin(), value->data.end(), reinterpret_cast<uint8_t*>(&result));
  return result;
}

std::wstring Text(const std::wstring& name, const wchar_t* valueName) {
  auto value = registry::GetValue(registry::Hive::LocalMachine, KeyPath(name), valueName);
  if (!value || (value->type != kRegSz && value->type != kRegExpandSz)) return {};
  return registry::StringFromBytes(value->data);
}

}  // namespace

bool IsValidName(const std::wstring& name) {
  return !name.empty() && name.size() <= kMaxNameLength && name.find_first_of(L"/\\") == std::wstring::npos;
}

std::wstring KeyPath(const std::wstring& name) { return L"SYSTEM\\CurrentControlSet\\Services\\" + name; }

std::vector<std::wstring> Names() {
  std::vector<std::wstring> names;
  for (auto& name : registry::SubkeyNames(registry::Hive::LocalMachine, L"SYSTEM\\CurrentControlSet\\Services")) {
    if (Exists(name)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());  // as the registry enumerates keys
  return names;
}

bool Exists(const std::wstring& name) {
  return IsValidName(name) && registry::GetValue(registry::Hive::LocalMachine, KeyPath(name), L"ImagePath");
}

std::optional<Config> Load(const std::wstring& name) {
  if (!Exists(name)) return std::nullopt;
  Config config;
  config.imagePath = Text(name, L"ImagePath");
  config.type = Dword(name, L"Type").value_or(0);
  config.start = Dword(name, L"Start").value_or(0);
  config.errorControl = Dword(name, L"ErrorControl").value_or(0);
  config.displayName = Text(name, L"DisplayName");
  config.objectName = Text(name, L"ObjectName");
  return config;
}

bool Save(const std::wstring& name, const Config& config) {
  const auto hive = registry::Hive::LocalMachine;
  const std::wstring key = KeyPath(name);
  return registry::CreateKey(hive, key) && registry::SetValue(hive, key, L"Type", DwordValue(config.type)) &&
         registry::SetValue(hive, key, L"Start", DwordValue(config.start)) &&
         registry::SetValue(hive, key, L"ErrorControl", DwordValue(config.errorControl)) &&
         registry::SetValue(hive, key, L"DisplayName", TextValue(config.displayName)) &&
         registry::SetValue(hive, key, L"ObjectName", TextValue(config.objectName)) &&
         registry::SetValue(hive, key, L"ImagePath", TextValue(config.imagePath, kRegExpandSz));
}

bool IsMarkedForDelete(const std::wstring& name) { return Dword(name, L"DeleteFlag").value_or(0) != 0; }

bool MarkForDelete(const std::wstring& name) {
  return registry::SetValue(registry::Hive::LocalMachine, KeyPath(name), L"DeleteFlag", DwordValue(1));
}

bool Remove(const std::wstring& name) { return registry::DeleteKey(registry::Hive::LocalMachine, KeyPath(name)); }

std::vector<std::string> SplitImagePath(const std::wstring& imagePath) {
  std::vector<std::string> words;
  std::wstring word;
  bool quoted = false;
  bool inWord = false;
  for (wchar_t c : imagePath) {
    if (c == L'"') {
      quoted = !quoted;
      inWord = true;
    } else if ((c == L' ' || c == L'\t') && !quoted) {
      if (inWord) words.push_back(text::ToUtf8(word));
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(text::ToUtf8(word));
  return words;
}

}  // namespace winstandin::services
