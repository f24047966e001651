// Process handles: a process's kernel object is signalled once the process has ended. It holds a pidfd
// of the process, which a watcher thread of the calling process polls, so that waits on the handle wake
// when the process ends (the process need not be a child of the one that waits).
#pragma once

#include <cstdint>
#include <memory>

#include "core/accounts/accounts.h"
#include "core/objects/waitable.h"

namespace winstandin::processes {

class PidFd;

class ProcessObject : public waits::Waitable {
 public:
  // Opens a running process; null with errno set when it does not run (or has ended).
  static std::shared_ptr<ProcessObject> Open(uint32_t pid, ACCESS_MASK access);
  // The object of a process just started with the token, from its pidfd (which it takes over).
  static std::shared_ptr<ProcessObject> Adopt(uint32_t pid, int pidfd, ACCESS_MASK access, accounts::Token token);
  ~ProcessObject() override;

  uint32_t Pid() const { return m_pid; }
  // The token the process had when it was opened.
  const accounts::Token& Token() const { return m_token; }
  // Another object of the same process, for the handle of its main thread.
  std::shared_ptr<ProcessObject> MainThread(ACCESS_MASK access) const;

  const void* Identity() const override;
  bool IsSignaled() const override;
  void Acquire() override {}

 private:
  ProcessObject(uint32_t pid, ACCESS_MASK access, std::shared_ptr<PidFd> fd, accounts::Token token, bool thread);

  uint32_t m_pid;
  std::shared_ptr<PidFd> m_fd;
  accounts::Token m_token;
  bool m_thread;
};

}  // namespace winstandin::processes
