// The wait of one thread that serves a listening socket and all its connections: one poll over a wake
// pipe, the listener and the peers, so that a silent peer holds no thread and another thread can
// interrupt the wait at any time.
#pragma once

#include <chrono>
#include <vector>

namespace winstandin::unix_socket {

class SocketLoop {
 public:
  using Clock = std::chrono::steady_clock;

  // What one wait found.
  struct Ready {
    bool woken = false;          // Wake was called since the last wait that reported it
    int accepted = -1;           // a new connection, the caller's to close; none while woken
    std::vector<bool> readable;  // per peer, in the order given: something to read, or closed
  };

  SocketLoop() = default;
  ~SocketLoop();
  SocketLoop(const SocketLoop&) = delete;
  SocketLoop& operator=(const SocketLoop&) = delete;

  // Makes the wake pipe for serving the listener, which stays the caller's; connections are accepted
  // close-on-exec and with acceptFlags. False when the pipe cannot be made.
  bool Open(int listener, int acceptFlags);
  // Interrupts the current or the next wait; from any thread, as often as needed.
  void Wake();

  // Waits until woken, a connection comes or a peer can be read, or until the deadline (max: none), and
  // accepts at most one connection. When accepting fails for want of descriptors or memory, the listener
  // rests for 100 ms and its connection stays queued; when the poll itself fails, the wait is for the wake
  // pipe alone for 100 ms. Either way the thread does not spin.
  Ready Wait(const std::vector<int>& peers, Clock::time_point deadline);

 private:
  void TakeWake(Ready* ready);

  int m_listener = -1;
  int m_acceptFlags = 0;
  int m_wake[2] = {-1, -1};
  Clock::time_point m_acceptResumes = Clock::time_point::min();
};

}  // namespace winstandin::unix_socket
