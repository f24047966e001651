#include "core/spawn.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace winstandin::spawn {

namespace {

bool WriteAll(int fd, const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t written = ::write(fd, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// Reads exactly size bytes; false at the end of the pipe before that.
bool ReadAll(int fd, void* data, size_t size) {
  char* bytes = static_cast<char*>(data);
  while (size > 0) {
    ssize_t got = ::read(fd, bytes, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

// In the grandchild, between fork and exec: only async-signal-safe calls.
[[noreturn]] void Exec(const Request& request, char* const* argv, char* const* envp, int reportFd) {
  int input = ::open("/dev/null", O_RDONLY);
  if (input >= 0 && input != 0) {
    ::dup2(input, 0);
    ::close(input);
  }
  if (!request.outputFile.empty()) {
    int output = ::open(request.outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
    if (output >= 0) {
      ::dup2(output, 1);
      ::dup2(output, 2);
      if (output > 2) ::close(output);
    }
  }
  // Nothing beyond 0-2 survives but the report pipe, which closes on exec.
  if (reportFd > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(reportFd - 1), 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(reportFd + 1), UINT_MAX, 0u);
  if (!request.workingFolder.empty() && ::chdir(request.workingFolder.c_str()) != 0) {
    int error = errno;
    WriteAll(reportFd, &error, sizeof(error));
    ::_exit(127);
  }
  ::execve(argv[0], argv, envp);
  int error = errno;
  WriteAll(reportFd, &error, sizeof(error));
  ::_exit(127);
}

}  // namespace

pid_t Start(const Request& request) {
  if (request.argv.empty()) {
    errno = EINVAL;
    return 0;
  }
  // Built before the fork: the child may not allocate.
  std::vector<char*> argv;
  for (const auto& word : request.argv) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& entry : request.environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  int pidPipe[2];
  int reportPipe[2];
  if (::pipe2(pidPipe, O_CLOEXEC) != 0) return 0;
  if (::pipe2(reportPipe, O_CLOEXEC) != 0) {
    ::close(pidPipe[0]);
    ::close(pidPipe[1]);
    return 0;
  }

  pid_t middle = ::fork();
  if (middle < 0) {
    int error = errno;
    for (int fd : {pidPipe[0], pidPipe[1], reportPipe[0], reportPipe[1]}) ::close(fd);
    errno = error;
    return 0;
  }
  if (middle == 0) {
    ::setsid();
    pid_t child = ::fork();
    if (child == 0) Exec(request, argv.data(), envp.data(), reportPipe[1]);
    WriteAll(pidPipe[1], &child, sizeof(child));
    ::_exit(0);
  }

  ::close(pidPipe[1]);
  ::close(reportPipe[1]);
  pid_t child = -1;
  const bool gotPid = ReadAll(pidPipe[0], &child, sizeof(child));
  ::close(pidPipe[0]);
  while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  const bool failed = ReadAll(reportPipe[0], &error, sizeof(error));  // end of pipe: exec succeeded
  ::close(reportPipe[0]);
  if (!gotPid || child <= 0) {
    errno = EAGAIN;
    return 0;
  }
  if (failed) {
    errno = error;
    return 0;
  }
  return child;
}

}  // namespace winstandin::spawn
