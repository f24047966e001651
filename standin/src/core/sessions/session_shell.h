// The processes of a session: its shell, started at log-on, and the end of them all at log-off.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/processes/process_list.h"

namespace winstandin::session_shell {

// Starts the Windows folder's explorer.exe as the session's user (medium integrity, not elevated) in the
// session, with the session's environment, unless an explorer.exe runs in the session already. The
// shell's output (and that of what it opens) goes to "logs/session-ID.log" in the machine directory.
// Returns a Win32 error code.
uint32_t Start(uint32_t session, const std::string& user);

// The running processes of this machine that belong to the session.
std::vector<process_list::Process> ProcessesOf(uint32_t session);

// Ends the processes that were started into the session (those that carry it in their environment; a
// process started from outside the stand-in is left alone): asked to end, then killed after a while.
void EndProcesses(uint32_t session);

}  // namespace winstandin::session_shell
