// kernel32 processes: toolhelp snapshots of the machine's processes and process handles.
#include <cerrno>
#include <cwchar>
#include <memory>
#include <vector>

#include "core/accounts/accounts.h"
#include "core/objects/handles.h"
#include "core/processes/process_list.h"
#include "core/processes/process_object.h"
#include "core/base/text.h"
#include "winstandin/tlhelp32.h"
#include "winstandin/winbase.h"

namespace {

constexpr LONG kNormalPriorityBase = 8;

// The processes of the machine at the moment of the snapshot, walked by Process32FirstW/NextW.
class Snapshot : public winstandin::handles::KernelObject {
 public:
  explicit Snapshot(std::vector<PROCESSENTRY32W> entries) : m_entries(std::move(entries)) {}

  // The entry at the position, which moves on; false after the last.
  bool Entry(bool first, PROCESSENTRY32W* entry) {
    if (first) m_next = 0;
    if (m_next >= m_entries.size()) return false;
    const DWORD size = entry->dwSize;
    *entry = m_entries[m_next++];
    entry->dwSize = size;
    return true;
  }

 private:
  std::vector<PROCESSENTRY32W> m_entries;
  size_t m_next = 0;
};

BOOL Walk(HANDLE hSnapshot, LPPROCESSENTRY32W lppe, bool first) {
  auto snapshot = winstandin::handles::GetAs<Snapshot>(hSnapshot);
  if (!snapshot) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (lppe == nullptr || lppe->dwSize < sizeof(PROCESSENTRY32W)) {
    SetLastError(ERROR_BAD_LENGTH);
    return FALSE;
  }
  if (!snapshot->Entry(first, lppe)) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  return TRUE;
}

}  // namespace

HANDLE WINAPI CreateToolhelp32Snapshot(DWORD dwFlags, DWORD) {
  if ((dwFlags & TH32CS_SNAPPROCESS) == 0 || (dwFlags & ~TH32CS_SNAPPROCESS) != 0) {
    SetLastError(ERROR_NOT_SUPPORTED);  // the stand-in takes snapshots of processes only
    return INVALID_HANDLE_VALUE;
  }
  std::vector<PROCESSENTRY32W> entries;
  for (const auto& process : winstandin::process_list::OfThisMachine()) {
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    entry.th32ProcessID = process.pid;
    entry.cntThreads = process.threads;
    entry.th32ParentProcessID = process.parent;
    entry.pcPriClassBase = kNormalPriorityBase;
    const std::wstring path = winstandin::text::FromUtf8(process.executable);
    const std::wstring name = path.substr(path.find_last_of(L'/') + 1).substr(0, MAX_PATH - 1);
    winstandin::text::CopyToBuffer(name, entry.szExeFile, MAX_PATH);
    entries.push_back(entry);
  }
  SetLastError(ERROR_SUCCESS);
  return winstandin::handles::Insert(std::make_shared<Snapshot>(std::move(entries)));
}

BOOL WINAPI Process32FirstW(HANDLE hSnapshot, LPPROCESSENTRY32W lppe) { return Walk(hSnapshot, lppe, true); }

BOOL WINAPI Process32NextW(HANDLE hSnapshot, LPPROCESSENTRY32W lppe) { return Walk(hSnapshot, lppe, false); }

// A process's security grants its own account and LocalSystem; an elevated administrator passes too.
HANDLE WINAPI OpenProcess(DWORD dwDesiredAccess, BOOL, DWORD dwProcessId) {
  const DWORD access = (dwDesiredAccess & MAXIMUM_ALLOWED) != 0 ? PROCESS_ALL_ACCESS : dwDesiredAccess;
  auto process = dwProcessId == 0 ? nullptr : winstandin::processes::ProcessObject::Open(dwProcessId, access);
  if (!process) {
    SetLastError(ERROR_INVALID_PARAMETER);  // what Windows gives for an id of no running process
    return nullptr;
  }
  const auto caller = winstandin::accounts::OfCurrentProcess();
  if (!caller.IsLocalSystem() && !caller.elevated && process->Token().user != caller.user) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return winstandin::handles::Insert(std::move(process));
}

BOOL WINAPI QueryFullProcessImageNameW(HANDLE hProcess, DWORD dwFlags, LPWSTR lpExeName, PDWORD lpdwSize) {
  auto process = winstandin::handles::GetAs<winstandin::processes::ProcessObject>(hProcess);
  if (!process) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if ((process->Access() & (PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION)) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // The opened process itself: one that has ended no longer names an image (its id may be another's now).
  const auto running = process->IsSignaled() ? std::nullopt : winstandin::process_list::Running(process->Pid());
  if (dwFlags != 0 || lpExeName == nullptr || lpdwSize == nullptr || !running) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::wstring path = winstandin::text::FromUtf8(running->executable);
  if (*lpdwSize <= path.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::wmemcpy(lpExeName, path.c_str(), path.size() + 1);
  *lpdwSize = static_cast<DWORD>(path.size());
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
