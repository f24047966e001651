#include "core/processes/spawn.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <iostream>

namespace winstandin::spawn {

namespace {

// What the middle process reports: the new process's id and the outcome of the private /var/tmp.
struct Report {
  pid_t child = -1;
  int namespaceError = 0;
};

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

// A descriptor at 3 or above, so that the child's 0-2 can be set without touching it.
int AboveStandard(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

// In the middle process: a mount namespace of its own whose /var/tmp is the folder. 0 or an errno.
int PrivateVarTmp(const char* folder) {
  if (::unshare(CLONE_NEWNS) != 0) return errno;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
  if (::mount(folder, "/var/tmp", nullptr, MS_BIND, nullptr) != 0) return errno;
  return 0;
}

// Sends the report and, when there is one, the pidfd of the child.
void SendReport(int socket, const Report& report, int pidfd) {
  iovec data{const_cast<Report*>(&report), sizeof(report)};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  if (pidfd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &pidfd, sizeof(int));
  }
  while (::sendmsg(socket, &message, 0) < 0 && errno == EINTR) {
  }
}

bool ReceiveReport(int socket, Report* report, int* pidfd) {
  iovec data{report, sizeof(*report)};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  ssize_t got;
  while ((got = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (got != static_cast<ssize_t>(sizeof(*report))) return false;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
      std::memcpy(pidfd, CMSG_DATA(header), sizeof(int));
    }
  }
  return true;
}

// In the grandchild, between fork and exec: only async-signal-safe calls.
[[noreturn]] void Exec(const Request& request, char* const* argv, char* const* envp, int reportFd) {
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &defaults, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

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

Started Start(const Request& request) {
  if (request.argv.empty()) {
    errno = EINVAL;
    return {};
  }
  // Built before the fork: the child may not allocate.
  std::vector<char*> argv;
  for (const auto& word : request.argv) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& entry : request.environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  int reportSocket[2];
  int execPipe[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, reportSocket) != 0) return {};
  if (::pipe2(execPipe, O_CLOEXEC) != 0) {
    ::close(reportSocket[0]);
    ::close(reportSocket[1]);
    return {};
  }
  for (int* fd : {&reportSocket[0], &reportSocket[1], &execPipe[0], &execPipe[1]}) *fd = AboveStandard(*fd);

  pid_t middle = ::fork();
  if (middle < 0) {
    int error = errno;
    for (int fd : {reportSocket[0], reportSocket[1], execPipe[0], execPipe[1]}) ::close(fd);
    errno = error;
    return {};
  }
  if (middle == 0) {
    ::setsid();
    Report report;
    if (!request.privateVarTmp.empty()) report.namespaceError = PrivateVarTmp(request.privateVarTmp.c_str());
    report.child = ::fork();
    if (report.child == 0) Exec(request, argv.data(), envp.data(), execPipe[1]);
    // The child cannot be reaped before this process ends, so its pidfd names it.
    const int pidfd = report.child > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, report.child, 0u)) : -1;
    SendReport(reportSocket[1], report, pidfd);
    ::_exit(0);
  }

  ::close(reportSocket[1]);
  ::close(execPipe[1]);
  Report report;
  Started started;
  const bool gotReport = ReceiveReport(reportSocket[0], &report, &started.pidfd);
  ::close(reportSocket[0]);
  while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  const bool failed = ReadAll(execPipe[0], &error, sizeof(error));  // end of pipe: exec succeeded
  ::close(execPipe[0]);
  if (gotReport && report.namespaceError != 0) {
    std::cerr << "winstandin: no private /var/tmp (" << request.privateVarTmp << ") for " << request.argv[0]
              << ": " << std::strerror(report.namespaceError) << "; it sees the host's /var/tmp\n";
  }
  if (!gotReport || report.child <= 0 || failed) {
    if (started.pidfd >= 0) ::close(started.pidfd);
    errno = !gotReport || report.child <= 0 ? EAGAIN : error;
    return {};
  }
  started.pid = report.child;
  return started;
}

}  // namespace winstandin::spawn
