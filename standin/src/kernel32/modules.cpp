#include <unistd.h>

#include <cstring>
#include <string>

#include "core/base/text.h"
#include "winstandin/ntdef.h"
#include "winstandin/winbase.h"

extern "C" NTSTATUS WINAPI RtlGetVersion(PRTL_OSVERSIONINFOW lpVersionInformation);

namespace {

// The system modules whose exports the system looks up by name.
HMODULE const kNtdll = reinterpret_cast<HMODULE>(0x7FF800000000);
HMODULE const kKernel32 = reinterpret_cast<HMODULE>(0x7FF810000000);

bool IsModule(LPCWSTR name, const wchar_t* module) {
  const std::wstring lower = winstandin::text::ToLower(name);
  return lower == module || lower == std::wstring(module) + L".dll";
}

std::wstring ExecutablePath() {
  char buffer[4096];
  ssize_t size = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (size <= 0) return {};
  return winstandin::text::FromUtf8(std::string(buffer, static_cast<size_t>(size)));
}

}  // namespace

HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName) {
  if (lpModuleName == nullptr) return reinterpret_cast<HMODULE>(0x400000);  // the executable's own module
  if (IsModule(lpModuleName, L"ntdll")) return kNtdll;
  if (IsModule(lpModuleName, L"kernel32")) return kKernel32;
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  if (hModule == kNtdll && lpProcName != nullptr && std::strcmp(lpProcName, "RtlGetVersion") == 0) {
    return reinterpret_cast<FARPROC>(&RtlGetVersion);
  }
  if (hModule == kKernel32 && lpProcName != nullptr && std::strcmp(lpProcName, "GetTempPath2W") == 0) {
    return reinterpret_cast<FARPROC>(&GetTempPath2W);
  }
  SetLastError(ERROR_PROC_NOT_FOUND);
  return nullptr;
}

DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
  (void)hModule;
  std::wstring path = ExecutablePath();
  if (nSize == 0 || lpFilename == nullptr) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (path.size() + 1 > nSize) {  // truncated and terminated, as Windows does
    path.copy(lpFilename, nSize - 1);
    lpFilename[nSize - 1] = L'\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return nSize;
  }
  winstandin::text::CopyToBuffer(path, lpFilename, nSize);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(path.size());
}
