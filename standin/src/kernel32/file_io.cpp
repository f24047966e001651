// kernel32 files: making and writing a file, flushing it, deleting and renaming files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "core/accounts/security_descriptor.h"
#include "core/base/text.h"
#include "core/objects/handles.h"
#include "winstandin/fileapi.h"
#include "winstandin/winbase.h"

namespace {

struct OpenFile : winstandin::handles::KernelObject {
  explicit OpenFile(int descriptor) : fd(descriptor) {}
  ~OpenFile() override { ::close(fd); }
  int fd;
};

DWORD Win32Error(int error) {
  switch (error) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EEXIST:
      return ERROR_FILE_EXISTS;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    default:  // EACCES, EPERM, EROFS, EISDIR, ENOTEMPTY, ...
      return ERROR_ACCESS_DENIED;
  }
}

bool IsDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool Exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// A missing file names its error by whether its folder exists, as Windows does.
DWORD MissingError(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
  return slash == 0 || IsDirectory(folder) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

std::shared_ptr<OpenFile> FileOf(HANDLE handle) { return winstandin::handles::GetAs<OpenFile>(handle); }

}  // namespace

HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD, LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                          DWORD dwCreationDisposition, DWORD, HANDLE hTemplateFile) {
  if (lpFileName == nullptr || *lpFileName == L'\0' || dwDesiredAccess != GENERIC_WRITE || hTemplateFile != nullptr ||
      (dwCreationDisposition != CREATE_NEW && dwCreationDisposition != CREATE_ALWAYS)) {
    SetLastError(lpFileName == nullptr || *lpFileName == L'\0' ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  mode_t mode = 0644;
  if (lpSecurityAttributes != nullptr && lpSecurityAttributes->lpSecurityDescriptor != nullptr) {
    if (!winstandin::security_descriptor::PrincipalsOf(lpSecurityAttributes->lpSecurityDescriptor)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
    }
    mode = 0600;  // LocalSystem and Administrators only
  }
  const std::string path = winstandin::text::ToUtf8(lpFileName);
  const bool existed = Exists(path);
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  flags |= dwCreationDisposition == CREATE_NEW ? O_EXCL : O_TRUNC;
  const int fd = ::open(path.c_str(), flags, mode);
  if (fd < 0) {
    const int error = errno;
    SetLastError(error == ENOENT ? ERROR_PATH_NOT_FOUND : Win32Error(error));
    return INVALID_HANDLE_VALUE;
  }
  if (!existed) ::fchmod(fd, mode);  // the mode as given, whatever the process's umask
  // CREATE_ALWAYS of an existing file succeeds with ERROR_ALREADY_EXISTS as its last error.
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return winstandin::handles::Insert(std::make_shared<OpenFile>(fd));
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
                      LPOVERLAPPED lpOverlapped) {
  const auto file = FileOf(hFile);
  if (!file) return Fail(ERROR_INVALID_HANDLE);
  if (lpOverlapped != nullptr || (lpBuffer == nullptr && nNumberOfBytesToWrite != 0)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = 0;
  DWORD written = 0;
  while (written < nNumberOfBytesToWrite) {
    const ssize_t count = ::write(file->fd, static_cast<const char*>(lpBuffer) + written, nNumberOfBytesToWrite - written);
    if (count < 0) {
      if (errno == EINTR) continue;
      return Fail(errno == ENOSPC ? ERROR_HANDLE_DISK_FULL : Win32Error(errno));
    }
    written += static_cast<DWORD>(count);
    if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = written;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WINAPI FlushFileBuffers(HANDLE hFile) {
  const auto file = FileOf(hFile);
  if (!file) return Fail(ERROR_INVALID_HANDLE);
  if (::fsync(file->fd) != 0) return Fail(Win32Error(errno));
  return TRUE;
}

BOOL WINAPI DeleteFileW(LPCWSTR lpFileName) {
  if (lpFileName == nullptr || *lpFileName == L'\0') return Fail(ERROR_PATH_NOT_FOUND);
  const std::string path = winstandin::text::ToUtf8(lpFileName);
  if (IsDirectory(path)) return Fail(ERROR_ACCESS_DENIED);
  if (::unlink(path.c_str()) != 0) return Fail(errno == ENOENT ? MissingError(path) : Win32Error(errno));
  return TRUE;
}

BOOL WINAPI MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags) {
  if (lpExistingFileName == nullptr || lpNewFileName == nullptr || *lpExistingFileName == L'\0' ||
      *lpNewFileName == L'\0') {
    return Fail(ERROR_PATH_NOT_FOUND);
  }
  if ((dwFlags & ~(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) != 0) return Fail(ERROR_INVALID_PARAMETER);
  const std::string from = winstandin::text::ToUtf8(lpExistingFileName);
  const std::string to = winstandin::text::ToUtf8(lpNewFileName);
  if (!Exists(from)) return Fail(MissingError(from));
  if (IsDirectory(from)) return Fail(ERROR_ACCESS_DENIED);
  if (Exists(to)) {
    if ((dwFlags & MOVEFILE_REPLACE_EXISTING) == 0) return Fail(ERROR_ALREADY_EXISTS);
    if (IsDirectory(to)) return Fail(ERROR_ACCESS_DENIED);
  }
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(errno == ENOENT ? MissingError(to) : Win32Error(errno));
  if ((dwFlags & MOVEFILE_WRITE_THROUGH) != 0) {
    const size_t slash = to.find_last_of('/');
    const int folder = ::open(slash == std::string::npos ? "." : to.substr(0, slash + 1).c_str(), O_RDONLY | O_CLOEXEC);
    if (folder >= 0) {
      ::fsync(folder);  // the rename is on the disk when the call returns
      ::close(folder);
    }
  }
  return TRUE;
}
