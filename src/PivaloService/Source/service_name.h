// The service's name: registered with the control manager, and the name of its dispatch entry and its
// control handler.
#pragma once

namespace qmz {

inline constexpr const wchar_t* kServiceName = L"pivalosvc";

}  // namespace qmz
