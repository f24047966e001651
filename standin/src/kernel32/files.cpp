// kernel32 files: attributes of a path, the machine's Windows folder.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "core/base/text.h"
#include "core/machine/windows_folder.h"
#include "winstandin/fileapi.h"
#include "winstandin/winbase.h"

DWORD WINAPI GetFileAttributesW(LPCWSTR lpFileName) {
  if (lpFileName == nullptr || *lpFileName == L'\0') {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_FILE_ATTRIBUTES;
  }
  const std::string path = winstandin::text::ToUtf8(lpFileName);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    const int error = errno;
    std::error_code ec;
    const bool folderExists = std::filesystem::is_directory(std::filesystem::path(path).parent_path(), ec);
    SetLastError(error == EACCES                    ? ERROR_ACCESS_DENIED
                 : error == ENOENT && folderExists ? ERROR_FILE_NOT_FOUND
                                                   : ERROR_PATH_NOT_FOUND);
    return INVALID_FILE_ATTRIBUTES;
  }
  DWORD attributes = S_ISDIR(info.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
  if (::access(path.c_str(), W_OK) != 0) attributes |= FILE_ATTRIBUTE_READONLY;
  SetLastError(ERROR_SUCCESS);
  return attributes;
}

UINT WINAPI GetSystemWindowsDirectoryW(LPWSTR lpBuffer, UINT uSize) {
  const std::wstring folder = winstandin::text::FromUtf8(winstandin::windows_folder::Folder().string());
  if (lpBuffer == nullptr || folder.size() + 1 > uSize) return static_cast<UINT>(folder.size() + 1);
  winstandin::text::CopyToBuffer(folder, lpBuffer, uSize);
  return static_cast<UINT>(folder.size());
}
