// SIDs between their binary form (as PSID points to it) and their text ("S-1-16-8192").
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "winstandin/securitybaseapi.h"

namespace winstandin::sids {

// The text of a well-formed SID; nothing for a malformed one.
std::optional<std::string> ToText(PSID sid);

// The length in bytes of a SID's binary form.
DWORD Length(PSID sid);

// The binary form of a SID's text; nothing for malformed text.
std::optional<std::vector<BYTE>> FromText(const std::wstring& text);

}  // namespace winstandin::sids
