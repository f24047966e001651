// Placeholder definitions of the session watch and agent control, until their module lands: no session
// change is acted on, no agent is started or stopped, and no session is seen to become active.
#include "PivaloService/Source/PivaloService.h"

namespace qmz {

void PivaloService::OnSessionChange(DWORD, void*) {}

void PivaloService::OnUserControlCode(DWORD) {}

bool PivaloService::StartUserProcess(const std::wstring&, DWORD) { return false; }

bool PivaloService::StopAllUserProcesses() { return true; }

bool PivaloService::WaitSessionToEnterActiveState(DWORD, int, int) { return false; }

}  // namespace qmz
