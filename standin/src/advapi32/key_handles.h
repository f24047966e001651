// advapi32 internals: what an HKEY names.
#pragma once

#include <string>

#include "core/registry/registry_store.h"
#include "winstandin/windef.h"

namespace winstandin::registry {

// The hive and key path of a predefined root key or an open key handle; false for anything else.
bool ResolveKeyHandle(HKEY key, Hive* hive, std::wstring* path);

}  // namespace winstandin::registry
