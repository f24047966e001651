#include "core/registry/registry_access.h"

#include <sstream>

#include "core/accounts/accounts.h"
#include "core/machine/machine.h"

namespace winstandin::registry {

namespace {

// The list lives in the key's folder beside its values ("v=...") and subkeys ("k=...").
constexpr const char* kListFile = "acl";

std::filesystem::path ListFile(Hive hive, const std::wstring& keyPath) { return KeyFolder(hive, keyPath) / kListFile; }

std::optional<std::vector<Principal>> OwnList(Hive hive, const std::wstring& keyPath) {
  auto content = machine::ReadFile(ListFile(hive, keyPath));
  if (!content) return std::nullopt;
  std::vector<Principal> principals;
  std::istringstream names(*content);
  std::string name;
  while (std::getline(names, name, ',')) {
    if (auto principal = PrincipalFromName(name)) principals.push_back(*principal);
  }
  return principals;
}

// The key's own list, else the nearest one above it.
std::optional<std::vector<Principal>> EffectiveList(Hive hive, std::wstring keyPath) {
  for (;;) {
    if (auto list = OwnList(hive, keyPath)) return list;
    if (keyPath.empty()) return std::nullopt;
    const auto separator = keyPath.find_last_of(L"\\/");
    keyPath.resize(separator == std::wstring::npos ? 0 : separator);
  }
}

bool Holds(const accounts::Token& token, Principal principal) {
  return principal == Principal::LocalSystem ? token.IsLocalSystem() : token.elevated;
}

}  // namespace

std::optional<Principal> PrincipalFromName(const std::string& name) {
  if (name == "system") return Principal::LocalSystem;
  if (name == "administrators") return Principal::Administrators;
  return std::nullopt;
}

bool SetAccessList(Hive hive, const std::wstring& keyPath, const std::vector<Principal>& principals) {
  if (principals.empty() || !KeyExists(hive, keyPath)) return false;
  std::string content;
  for (Principal principal : principals) {
    if (!content.empty()) content += ",";
    content += principal == Principal::LocalSystem ? "system" : "administrators";
  }
  return machine::WriteFileAtomic(ListFile(hive, keyPath), content);
}

bool MayAccess(Hive hive, const std::wstring& keyPath) {
  const auto list = EffectiveList(hive, keyPath);
  if (!list) return true;
  const accounts::Token token = accounts::OfCurrentProcess();  // read only for a key that has a list
  for (Principal principal : *list) {
    if (Holds(token, principal)) return true;
  }
  return false;
}

}  // namespace winstandin::registry
