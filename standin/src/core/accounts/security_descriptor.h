// Security descriptors of the stand-in: a protected DACL that gives full access to some of the accounts
// that the machine's access lists know (LocalSystem, Administrators). Registry keys and files take them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/registry/registry_access.h"
#include "winstandin/securitybaseapi.h"

namespace winstandin::security_descriptor {

using registry::Principal;

// The accounts of a descriptor's text ("D:P(A;OICI;KA;;;SY)(A;OICI;KA;;;BA)"); nothing for a text the
// stand-in cannot hold (see sddl.h).
std::optional<std::vector<Principal>> FromText(const std::wstring& text);

// A descriptor for LocalFree that holds the accounts; its size in bytes in *size.
PSECURITY_DESCRIPTOR Allocate(const std::vector<Principal>& principals, ULONG* size);

// The accounts of a descriptor that Allocate made; nothing for any other pointer.
std::optional<std::vector<Principal>> PrincipalsOf(PSECURITY_DESCRIPTOR descriptor);

}  // namespace winstandin::security_descriptor
