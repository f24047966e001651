#include <cstdio>
#include <cstring>

#include "core/machine/machine.h"
#include "winstandin/ntdef.h"

// The machine's Windows version: "major.minor.build" in the machine file "version" (set with
// `winctl version set`); Windows 10 build 19045 when unset.
extern "C" NTSTATUS WINAPI RtlGetVersion(PRTL_OSVERSIONINFOW info) {
  if (info == nullptr) return static_cast<NTSTATUS>(0xC000000D);  // STATUS_INVALID_PARAMETER
  unsigned major = 10, minor = 0, build = 19045;
  if (auto text = winstandin::machine::ReadFile(winstandin::machine::Path("version"))) {
    unsigned a = 0, b = 0, c = 0;
    if (std::sscanf(text->c_str(), "%u.%u.%u", &a, &b, &c) >= 2) {
      major = a;
      minor = b;
      build = c;
    }
  }
  info->dwMajorVersion = major;
  info->dwMinorVersion = minor;
  info->dwBuildNumber = build;
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  std::memset(info->szCSDVersion, 0, sizeof(info->szCSDVersion));
  return STATUS_SUCCESS;
}
