// user32: the low-level keyboard hook and the key state.
#pragma once

#include "Platform/windows_api.h"

#if !defined(_WIN32)
#include "winstandin/winuser.h"

namespace qmz::platform {

// Windows calls a low-level hook procedure through the installing thread's message loop; here that loop
// is JUCE's. Every program that includes this header connects it before main, so a hook installed on the
// JUCE message thread is called there.
bool ConnectMessageLoop();
inline const bool g_messageLoopConnected = ConnectMessageLoop();

}  // namespace qmz::platform
#endif
