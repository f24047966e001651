// winctl reg set|get|delete|acl
#include <cstring>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <vector>

#include "core/registry/registry_access.h"
#include "core/registry/registry_store.h"
#include "core/base/text.h"
#include "verbs.h"

namespace reg = winstandin::registry;

namespace {

constexpr uint32_t kSz = 1, kExpandSz = 2, kBinary = 3, kDword = 4, kMultiSz = 7;

bool SplitKey(const std::string& full, reg::Hive* hive, std::wstring* path) {
  std::wstring wide = winstandin::text::FromUtf8(full);
  auto slash = wide.find(L'\\');
  auto parsed = reg::HiveFromName(wide.substr(0, slash));
  if (!parsed) return false;
  *hive = *parsed;
  *path = slash == std::wstring::npos ? L"" : wide.substr(slash + 1);
  return true;
}

bool ParseValue(const std::string& type, const std::string& text, reg::Value* value) {
  if (type == "sz") {
    value->type = kSz;
    value->data = reg::StringBytes(winstandin::text::FromUtf8(text));
  } else if (type == "dword") {
    value->type = kDword;
    uint32_t number = static_cast<uint32_t>(std::stoll(text, nullptr, 0));
    value->data.resize(4);
    std::memcpy(value->data.data(), &number, 4);
  } else if (type == "binary") {
    value->type = kBinary;
    if (text.size() % 2 != 0) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
      value->data.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
  } else if (type == "multi_sz") {
    // Strings separated by ';', stored as a double-terminated list.
    value->type = kMultiSz;
    std::wstring list;
    std::istringstream parts(text);
    std::string part;
    while (std::getline(parts, part, ';')) list += winstandin::text::FromUtf8(part) + L'\0';
    list += L'\0';
    const auto* bytes = reinterpret_cast<const uint8_t*>(list.data());
    value->data.assign(bytes, bytes + list.size() * sizeof(wchar_t));
  } else {
    return false;
  }
  return true;
}

void PrintValue(const reg::Value& value) {
  switch (value.type) {
    case kExpandSz:
      std::cout << "expand_sz " << winstandin::text::ToUtf8(reg::StringFromBytes(value.data)) << "\n";
      break;
    case kSz:
      std::cout << "sz " << winstandin::text::ToUtf8(reg::StringFromBytes(value.data)) << "\n";
      break;
    case kDword: {
      uint32_t number = 0;
      if (value.data.size() >= 4) std::memcpy(&number, value.data.data(), 4);
      std::cout << "dword " << number << "\n";
      break;
    }
    default: {
      std::cout << (value.type == kBinary ? "binary " : "type" + std::to_string(value.type) + " ");
      for (uint8_t b : value.data) std::cout << std::hex << std::setw(2) << std::setfill('0') << int(b);
      std::cout << std::dec << "\n";
    }
  }
}

// "system,administrators": the accounts of an access list.
bool ParsePrincipals(const std::string& text, std::vector<reg::Principal>* principals) {
  for (size_t start = 0;;) {
    const size_t comma = text.find(',', start);
    auto principal = reg::PrincipalFromName(text.substr(start, comma - start));
    if (!principal) return false;
    principals->push_back(*principal);
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

// Gives the key (made when missing) an access list of its own.
int SetAccessList(reg::Hive hive, const std::wstring& path, const std::string& list) {
  std::vector<reg::Principal> principals;
  if (path.empty() || !ParsePrincipals(list, &principals)) return winctl::Usage("bad access list");
  reg::CreateKey(hive, path);
  if (!reg::SetAccessList(hive, path, principals)) {
    std::cerr << "winctl: cannot write the access list\n";
    return 1;
  }
  return 0;
}

int Reg(const winctl::Args& args) {
  if (args.size() < 2) return winctl::Usage("reg needs an action and a key");
  reg::Hive hive;
  std::wstring path;
  if (!SplitKey(args[1], &hive, &path)) return winctl::Usage("unknown hive");
  const std::string& action = args[0];
  // As reg.exe, winctl reaches a key only with the caller's token.
  if (!reg::MayAccess(hive, path)) {
    std::cerr << "winctl: access denied to the key, error 5\n";
    return 1;
  }
  if (action == "acl" && args.size() == 3) return SetAccessList(hive, path, args[2]);
  if (action == "set" && args.size() == 5) {
    reg::Value value;
    try {
      if (!ParseValue(args[3], args[4], &value)) return winctl::Usage("bad type or value");
    } catch (const std::exception&) {
      return winctl::Usage("bad value");
    }
    reg::CreateKey(hive, path);
    if (!reg::SetValue(hive, path, winstandin::text::FromUtf8(args[2]), value)) {
      std::cerr << "winctl: cannot write the value\n";
      return 1;
    }
    return 0;
  }
  if (action == "get" && args.size() == 3) {
    auto value = reg::GetValue(hive, path, winstandin::text::FromUtf8(args[2]));
    if (!value) {
      std::cerr << "winctl: no such value\n";
      return 1;
    }
    PrintValue(*value);
    return 0;
  }
  if (action == "delete" && (args.size() == 2 || args.size() == 3)) {
    bool done = args.size() == 3 ? reg::DeleteValue(hive, path, winstandin::text::FromUtf8(args[2]))
                                 : reg::DeleteKey(hive, path);
    if (!done) {
      std::cerr << "winctl: nothing to delete\n";
      return 1;
    }
    return 0;
  }
  return winctl::Usage("bad reg command");
}

winctl::VerbRegistration g_reg("reg",
                               "reg set HIVE\\KEY NAME sz|dword|binary|multi_sz VALUE | reg get HIVE\\KEY NAME | "
                               "reg delete HIVE\\KEY [NAME] | reg acl HIVE\\KEY system,administrators",
                               Reg);

}  // namespace
