#include "core/objects/socket_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace winstandin::unix_socket {

namespace {

using Clock = SocketLoop::Clock;

constexpr auto kRetry = std::chrono::milliseconds(100);

// Whether accept failed for want of a descriptor or memory, which only time can bring back.
bool ShortOfResources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

int MillisecondsUntil(Clock::time_point when, Clock::time_point now) {
  if (when == Clock::time_point::max()) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60000));
}

}  // namespace

SocketLoop::~SocketLoop() {
  for (int fd : m_wake) {
    if (fd >= 0) ::close(fd);
  }
}

bool SocketLoop::Open(int listener, int acceptFlags) {
  m_listener = listener;
  m_acceptFlags = acceptFlags;
  return ::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) == 0;
}

void SocketLoop::Wake() {
  if (m_wake[1] < 0) return;
  const char wake = 1;
  // A full pipe is already a wake-up.
  while (::write(m_wake[1], &wake, 1) < 0 && errno == EINTR) {
  }
}

void SocketLoop::TakeWake(Ready* ready) {
  char drain[64];
  while (::read(m_wake[0], drain, sizeof(drain)) > 0) {
  }
  ready->woken = true;
}

SocketLoop::Ready SocketLoop::Wait(const std::vector<int>& peers, Clock::time_point deadline) {
  Ready ready;
  ready.readable.assign(peers.size(), false);
  const auto now = Clock::now();
  const bool accepting = now >= m_acceptResumes;
  std::vector<pollfd> polls{{m_wake[0], POLLIN, 0}, {accepting ? m_listener : -1, POLLIN, 0}};
  for (int peer : peers) polls.push_back({peer, POLLIN, 0});
  const auto wakeAt = accepting ? deadline : std::min(deadline, m_acceptResumes);
  const int count = ::poll(polls.data(), polls.size(), MillisecondsUntil(wakeAt, now));
  if (count < 0 && errno != EINTR) {
    // No memory, or more peers than descriptors allowed.
    pollfd wake{m_wake[0], POLLIN, 0};
    if (::poll(&wake, 1, MillisecondsUntil(now + kRetry, now)) > 0) TakeWake(&ready);
    return ready;
  }
  if (count <= 0) return ready;
  for (size_t i = 0; i < peers.size(); ++i) ready.readable[i] = polls[2 + i].revents != 0;
  if ((polls[0].revents & POLLIN) != 0) {
    TakeWake(&ready);
    return ready;
  }
  if (accepting && (polls[1].revents & POLLIN) != 0) {
    ready.accepted = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | m_acceptFlags);
    if (ready.accepted < 0 && ShortOfResources(errno)) m_acceptResumes = Clock::now() + kRetry;
  }
  return ready;
}

}  // namespace winstandin::unix_socket
