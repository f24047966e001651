#include "core/registry/registry_store.h"

#include <cstring>
#include <system_error>

#include "core/machine/machine.h"
#include "core/base/text.h"

namespace winstandin::registry {

namespace fs = std::filesystem;

namespace {

// Lower-case UTF-8 with every byte outside [a-z0-9._-] written as %XX, so any name is one safe file name.
std::string EncodeName(const std::wstring& name) {
  static const char* hex = "0123456789ABCDEF";
  std::string utf8 = text::ToUtf8(text::ToLower(name));
  std::string out;
  for (unsigned char c : utf8) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

std::wstring DecodeName(const std::string& encoded) {
  std::string utf8;
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%' && i + 2 < encoded.size()) {
      utf8 += static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      utf8 += encoded[i];
    }
  }
  return text::FromUtf8(utf8);
}

fs::path ValueFile(Hive hive, const std::wstring& keyPath, const std::wstring& name) {
  return KeyFolder(hive, keyPath) / ("v=" + (name.empty() ? std::string("@") : EncodeName(name)));
}

}  // namespace

std::optional<Hive> HiveFromName(const std::wstring& name) {
  std::wstring upper;
  for (wchar_t c : name) upper += static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
  if (upper == L"HKLM" || upper == L"HKEY_LOCAL_MACHINE") return Hive::LocalMachine;
  if (upper == L"HKCU" || upper == L"HKEY_CURRENT_USER") return Hive::CurrentUser;
  if (upper == L"HKU" || upper == L"HKEY_USERS") return Hive::Users;
  if (upper == L"HKCR" || upper == L"HKEY_CLASSES_ROOT") return Hive::ClassesRoot;
  return std::nullopt;
}

std::wstring HiveName(Hive hive) {
  switch (hive) {
    case Hive::LocalMachine: return L"HKEY_LOCAL_MACHINE";
    case Hive::CurrentUser: return L"HKEY_CURRENT_USER";
    case Hive::Users: return L"HKEY_USERS";
    case Hive::ClassesRoot: return L"HKEY_CLASSES_ROOT";
  }
  return L"";
}

fs::path KeyFolder(Hive hive, const std::wstring& keyPath) {
  fs::path folder = machine::Root() / "registry" / text::ToUtf8(HiveName(hive));
  std::wstring part;
  auto flush = [&] {
    if (!part.empty()) folder /= "k=" + EncodeName(part);
    part.clear();
  };
  for (wchar_t c : keyPath) {
    if (c == L'\\' || c == L'/') {
      flush();
    } else {
      part += c;
    }
  }
  flush();
  return folder;
}

bool KeyExists(Hive hive, const std::wstring& keyPath) {
  std::error_code ec;
  return fs::is_directory(KeyFolder(hive, keyPath), ec);
}

std::vector<std::wstring> SubkeyNames(Hive hive, const std::wstring& keyPath) {
  std::vector<std::wstring> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(KeyFolder(hive, keyPath), ec)) {
    const std::string file = entry.path().filename().string();
    if (entry.is_directory(ec) && file.rfind("k=", 0) == 0) names.push_back(DecodeName(file.substr(2)));
  }
  return names;
}

bool CreateKey(Hive hive, const std::wstring& keyPath) {
  std::error_code ec;
  fs::create_directories(KeyFolder(hive, keyPath), ec);
  return !ec;
}

bool DeleteKey(Hive hive, const std::wstring& keyPath) {
  std::error_code ec;
  return fs::remove_all(KeyFolder(hive, keyPath), ec) > 0 && !ec;
}

std::optional<Value> GetValue(Hive hive, const std::wstring& keyPath, const std::wstring& name) {
  auto content = machine::ReadFile(ValueFile(hive, keyPath, name));
  if (!content || content->size() < 4) return std::nullopt;
  Value value;
  std::memcpy(&value.type, content->data(), 4);
  value.data.assign(content->begin() + 4, content->end());
  return value;
}

bool SetValue(Hive hive, const std::wstring& keyPath, const std::wstring& name, const Value& value) {
  if (!KeyExists(hive, keyPath)) return false;
  std::string content(4, '\0');
  std::memcpy(content.data(), &value.type, 4);
  content.append(value.data.begin(), value.data.end());
  return machine::WriteFileAtomic(ValueFile(hive, keyPath, name), content);
}

bool DeleteValue(Hive hive, const std::wstring& keyPath, const std::wstring& name) {
  std::error_code ec;
  return fs::remove(ValueFile(hive, keyPath, name), ec);
}

std::vector<uint8_t> StringBytes(const std::wstring& text) {
  const auto* begin = reinterpret_cast<const uint8_t*>(text.c_str());
  return std::vector<uint8_t>(begin, begin + (text.size() + 1) * sizeof(wchar_t));
}

std::wstring StringFromBytes(const std::vector<uint8_t>& bytes) {
  std::wstring out(bytes.size() / sizeof(wchar_t), L'\0');
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(wchar_t));
  while (!out.empty() && out.back() == L'\0') out.pop_back();
  return out;
}

}  // namespace winstandin::registry
