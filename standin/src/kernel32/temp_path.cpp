// GetTempPath2W: LocalSystem's own temporary folder, as C:\Windows\SystemTemp is, and every other
// account's usual temporary folder (what GetTempPathW gives).
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "core/accounts/accounts.h"
#include "core/machine/machine.h"
#include "core/base/text.h"
#include "winstandin/winbase.h"

namespace {

// A folder of the machine directory that only the machine's owner may enter; empty when it cannot be made.
std::string SystemTempFolder() {
  const std::string folder = winstandin::machine::Path("Windows/SystemTemp").string();
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {};
  return folder;
}

std::string UserTempFolder() {
  const char* folder = std::getenv("TMPDIR");
  return folder != nullptr && *folder != '\0' ? folder : "/tmp";
}

}  // namespace

DWORD WINAPI GetTempPath2W(DWORD BufferLength, LPWSTR Buffer) {
  std::string folder = winstandin::accounts::OfCurrentProcess().IsLocalSystem() ? SystemTempFolder() : UserTempFolder();
  if (folder.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return 0;
  }
  if (folder.back() != '/') folder += '/';
  const std::wstring path = winstandin::text::FromUtf8(folder);
  if (Buffer == nullptr || path.size() + 1 > BufferLength) return static_cast<DWORD>(path.size() + 1);
  winstandin::text::CopyToBuffer(path, Buffer, BufferLength);
  return static_cast<DWORD>(path.size());
}
