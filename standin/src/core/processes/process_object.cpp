#include "core/processes/process_object.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "core/processes/process_list.h"

namespace winstandin::processes {

class PidFd {
 public:
  explicit PidFd(int fd) : m_fd(fd) {}
  ~PidFd() { ::close(m_fd); }
  PidFd(const PidFd&) = delete;
  PidFd& operator=(const PidFd&) = delete;

  int Fd() const { return m_fd; }
  // Set by the watcher, under waits::Mutex(), when the pidfd has become readable.
  std::atomic<bool> ended{false};

 private:
  int m_fd;
};

namespace {

// One thread of the process polls the pidfds of every open process object; when a process ends it marks
// the object and wakes every waiter. A closed object wakes the watcher, which then lets go of its pidfd.
class Watcher {
 public:
  static Watcher& Instance() {
    static auto* watcher = new Watcher();  // its thread outlives static destructors
    return *watcher;
  }

  void Add(const std::shared_ptr<PidFd>& fd) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_watched.push_back(fd);
    }
    Wake();
  }

  void Wake() {
    const uint64_t one = 1;
    while (::write(m_wake, &one, sizeof(one)) < 0 && errno == EINTR) {
    }
  }

 private:
  Watcher() : m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    for (;;) {
      std::vector<std::shared_ptr<PidFd>> fds;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::weak_ptr<PidFd>> alive;
        for (auto& weak : m_watched) {
          if (auto fd = weak.lock(); fd && !fd->ended) {
            fds.push_back(fd);
            alive.push_back(weak);
          }
        }
        m_watched.swap(alive);
      }
      std::vector<pollfd> polled{{m_wake, POLLIN, 0}};
      for (const auto& fd : fds) polled.push_back({fd->Fd(), POLLIN, 0});
      if (::poll(polled.data(), polled.size(), -1) < 0) continue;
      if (polled[0].revents != 0) {
        uint64_t count = 0;
        while (::read(m_wake, &count, sizeof(count)) > 0) {
        }
      }
      bool anyEnded = false;
      for (size_t i = 1; i < polled.size(); ++i) {
        if (polled[i].revents != 0) {
          fds[i - 1]->ended = true;
          anyEnded = true;
        }
      }
      if (anyEnded) {
        std::unique_lock<std::mutex> lock(waits::Mutex());
        waits::NotifyAll(lock);
      }
    }
  }

  std::mutex m_mutex;
  std::vector<std::weak_ptr<PidFd>> m_watched;
  int m_wake;
};

}  // namespace

std::shared_ptr<ProcessObject> ProcessObject::Open(uint32_t pid, ACCESS_MASK access) {
  if (!process_list::Running(pid)) {
    errno = ESRCH;
    return nullptr;
  }
  auto token = accounts::OfProcess(pid);
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u));  // close-on-exec
  if (fd < 0) return nullptr;
  auto pidFd = std::make_shared<PidFd>(fd);
  // Read after the pidfd is held: a process that ended in between is not taken for a new one of that id.
  if (!token || !process_list::Running(pid)) {
    errno = ESRCH;
    return nullptr;
  }
  Watcher::Instance().Add(pidFd);
  return std::shared_ptr<ProcessObject>(new ProcessObject(pid, access, std::move(pidFd), *token, false));
}

std::shared_ptr<ProcessObject> ProcessObject::Adopt(uint32_t pid, int pidfd, ACCESS_MASK access,
                                                    accounts::Token token) {
  auto pidFd = std::make_shared<PidFd>(pidfd);
  Watcher::Instance().Add(pidFd);
  return std::shared_ptr<ProcessObject>(new ProcessObject(pid, access, std::move(pidFd), std::move(token), false));
}

ProcessObject::ProcessObject(uint32_t pid, ACCESS_MASK access, std::shared_ptr<PidFd> fd, accounts::Token token,
                             bool thread)
    : Waitable(access), m_pid(pid), m_fd(std::move(fd)), m_token(std::move(token)), m_thread(thread) {}

ProcessObject::~ProcessObject() {
  m_fd.reset();  // before the watcher wakes, so that it lets go of the last reference
  Watcher::Instance().Wake();
}

std::shared_ptr<ProcessObject> ProcessObject::MainThread(ACCESS_MASK access) const {
  return std::shared_ptr<ProcessObject>(new ProcessObject(m_pid, access, m_fd, m_token, true));
}

// Handles of one process share an identity; its main thread has another.
const void* ProcessObject::Identity() const {
  return reinterpret_cast<const void*>((static_cast<uintptr_t>(m_pid) << 2) | (m_thread ? 3u : 1u));
}

bool ProcessObject::IsSignaled() const {
  if (m_fd->ended) return true;
  pollfd polled{m_fd->Fd(), POLLIN, 0};
  return ::poll(&polled, 1, 0) > 0;
}

}  // namespace winstandin::processes
