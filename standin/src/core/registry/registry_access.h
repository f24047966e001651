// Key access lists of the machine's registry: the accounts that may open a key. A list grants its
// accounts full access and applies to the key and the keys under it (a protected, inherited DACL, as
// RegSetKeySecurity or RegCreateKeyExW with a security descriptor sets one on Windows: KEY_ALL_ACCESS
// for LocalSystem, S-1-5-18, and for Administrators, S-1-5-32-544, which an elevated token holds).
// A key without a list of its own or above it is open to every account.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/registry/registry_store.h"

namespace winstandin::registry {

enum class Principal { LocalSystem, Administrators };

// "system" or "administrators".
std::optional<Principal> PrincipalFromName(const std::string& name);

// Gives an existing key its own list (not empty).
bool SetAccessList(Hive hive, const std::wstring& keyPath, const std::vector<Principal>& principals);

// Whether the calling process's token may open the key (which need not exist: then the list above it
// decides).
bool MayAccess(Hive hive, const std::wstring& keyPath);

}  // namespace winstandin::registry
