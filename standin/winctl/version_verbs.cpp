// winctl version get|set MAJOR.MINOR.BUILD
#include <cstdio>
#include <iostream>

#include "core/machine/machine.h"
#include "verbs.h"
#include "winstandin/ntdef.h"

extern "C" NTSTATUS WINAPI RtlGetVersion(PRTL_OSVERSIONINFOW lpVersionInformation);

namespace {

int Version(const winctl::Args& args) {
  if (args.size() == 1 && args[0] == "get") {
    RTL_OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof(info);
    RtlGetVersion(&info);
    std::cout << info.dwMajorVersion << "." << info.dwMinorVersion << "." << info.dwBuildNumber << "\n";
    return 0;
  }
  unsigned major = 0, minor = 0, build = 0;
  if (args.size() == 2 && args[0] == "set" && std::sscanf(args[1].c_str(), "%u.%u.%u", &major, &minor, &build) >= 2) {
    std::string text = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build) + "\n";
    return winstandin::machine::WriteFileAtomic(winstandin::machine::Path("version"), text) ? 0 : 1;
  }
  return winctl::Usage("bad version command");
}

winctl::VerbRegistration g_version("version", "version get | version set MAJOR.MINOR[.BUILD]", Version);

}  // namespace
