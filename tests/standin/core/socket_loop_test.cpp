// The wait of a thread that serves a listening socket: its wake pipe, its accepts and its peers, and how
// it rests instead of spinning when accepting or polling fails.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "core/objects/socket_loop.h"
#include "core/objects/unix_socket.h"
#include "support/process_resources.h"
#include "support/temp_folder.h"

namespace {

using namespace std::chrono_literals;
using winstandin::unix_socket::SocketLoop;
using Clock = SocketLoop::Clock;

constexpr auto kNoDeadline = Clock::time_point::max();

class SocketLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(m_folder.Path().empty());
    m_listener = winstandin::unix_socket::Listen(SocketPath());
    ASSERT_GE(m_listener, 0);
  }
  void TearDown() override {
    for (int fd : m_fds) ::close(fd);
    ::close(m_listener);
  }

  std::filesystem::path SocketPath() const { return m_folder.Path() / "loop.sock"; }

  // A connection to the listener; closed at the end of the test.
  int Connect() {
    const int fd = winstandin::unix_socket::Connect(SocketPath());
    EXPECT_GE(fd, 0);
    m_fds.push_back(fd);
    return fd;
  }

  // The connection that the loop accepts within a few rounds; closed at the end of the test.
  int Accept(SocketLoop& loop) {
    for (int round = 0; round < 10; ++round) {
      const int fd = loop.Wait({}, Clock::now() + 1s).accepted;
      if (fd >= 0) {
        m_fds.push_back(fd);
        return fd;
      }
    }
    return -1;
  }

  qmz::testing::TempFolder m_folder{"socket_loop"};
  int m_listener = -1;
  std::vector<int> m_fds;
};

// Lowers the soft limit of descriptors for the test's span, restoring it at the end.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_NOFILE, &m_original);
    rlimit lowered = m_original;
    lowered.rlim_cur = limit;
    m_lowered = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &m_original); }
  bool Lowered() const { return m_lowered; }

 private:
  rlimit m_original{};
  bool m_lowered = false;
};

TEST_F(SocketLoopTest, AWakeFromAnotherThreadEndsAWaitWithoutDeadlineAndIsTakenOnce) {
  SocketLoop loop;
  ASSERT_TRUE(loop.Open(m_listener, 0));
  std::thread waker([&loop] {
    for (int i = 0; i < 3; ++i) loop.Wake();
  });
  const auto ready = loop.Wait({}, kNoDeadline);
  waker.join();
  EXPECT_TRUE(ready.woken);
  loop.Wait({}, Clock::now() + 50ms);  // takes wakes that came after the first wait had ended
  EXPECT_FALSE(loop.Wait({}, Clock::now() + 50ms).woken) << "every wake is taken with the one it reports";
}

TEST_F(SocketLoopTest, AWaitEndsAtItsDeadlineWithNothingReady) {
  SocketLoop loop;
  ASSERT_TRUE(loop.Open(m_listener, 0));
  Connect();
  const int peer = Accept(loop);
  ASSERT_GE(peer, 0);
  const auto deadline = Clock::now() + 100ms;
  const auto ready = loop.Wait({peer}, deadline);
  EXPECT_GE(Clock::now(), deadline);
  EXPECT_FALSE(ready.woken);
  EXPECT_EQ(ready.accepted, -1);
  EXPECT_EQ(ready.readable, std::vector<bool>{false});
}

TEST_F(SocketLoopTest, AWokenWaitLeavesTheConnectionQueuedForTheNext) {
  SocketLoop loop;
  ASSERT_TRUE(loop.Open(m_listener, 0));
  Connect();
  loop.Wake();
  const auto woken = loop.Wait({}, kNoDeadline);
  EXPECT_TRUE(woken.woken);
  EXPECT_EQ(woken.accepted, -1);
  EXPECT_GE(Accept(loop), 0);
}

TEST_F(SocketLoopTest, AcceptedConnectionsAreCloseOnExecWithTheFlagsAsked) {
  const struct {
    int acceptFlags;
    bool nonBlocking;
  } cases[] = {{0, false}, {SOCK_NONBLOCK, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.acceptFlags);
    SocketLoop loop;
    ASSERT_TRUE(loop.Open(m_listener, c.acceptFlags));
    Connect();
    const int accepted = Accept(loop);
    ASSERT_GE(accepted, 0);
    EXPECT_NE(::fcntl(accepted, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ((::fcntl(accepted, F_GETFL) & O_NONBLOCK) != 0, c.nonBlocking);
  }
}

TEST_F(SocketLoopTest, PeersThatSentOrClosedAreReadableAndASilentOneIsNot) {
  SocketLoop loop;
  ASSERT_TRUE(loop.Open(m_listener, 0));
  const int sender = Connect();
  const int sending = Accept(loop);
  Connect();
  const int silent = Accept(loop);
  const int closer = Connect();
  const int closing = Accept(loop);
  ASSERT_TRUE(sending >= 0 && silent >= 0 && closing >= 0);
  ASSERT_EQ(::send(sender, "x", 1, MSG_NOSIGNAL), 1);
  ::shutdown(closer, SHUT_WR);
  const auto ready = loop.Wait({sending, silent, closing}, Clock::now() + 1s);
  EXPECT_EQ(ready.readable, (std::vector<bool>{true, false, true}));
}

TEST_F(SocketLoopTest, AFailingAcceptRestsTheListenerAndAcceptsOnceADescriptorIsFree) {
  SocketLoop loop;
  ASSERT_TRUE(loop.Open(m_listener, 0));
  const int peer = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(peer, 0);
  m_fds.push_back(peer);
  const winstandin::unix_socket::Address address(SocketPath());
  ASSERT_TRUE(address.Valid());
  ASSERT_EQ(::connect(peer, address.Get(), address.Size()), 0);

  int rounds = 0;
  bool accepted = false;
  {
    DescriptorLimit limit(testsupport::DescriptorsInUse() + 8);
    ASSERT_TRUE(limit.Lowered());
    std::vector<int> fillers;  // every descriptor still free below the limit
    for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);
    for (const auto until = Clock::now() + 300ms; Clock::now() < until; ++rounds) {
      accepted = accepted || loop.Wait({}, until).accepted >= 0;
    }
    for (int fd : fillers) ::close(fd);
  }
  EXPECT_FALSE(accepted);
  EXPECT_LE(rounds, 8) << "the failing accept spins";
  const int fd = Accept(loop);
  EXPECT_GE(fd, 0) << "accepted once a descriptor is free";
}

TEST_F(SocketLoopTest, AFailingPollWaitsForTheWakeAloneForAWhile) {
  SocketLoop loop;
  ASSERT_TRUE(loop.Open(m_listener, 0));
  const rlim_t descriptors = testsupport::DescriptorsInUse() + 1;
  DescriptorLimit limit(descriptors);
  ASSERT_TRUE(limit.Lowered());
  const std::vector<int> tooMany(descriptors, m_listener);  // with the pipe and listener, past the limit

  const auto started = Clock::now();
  const auto idle = loop.Wait(tooMany, kNoDeadline);
  EXPECT_GE(Clock::now() - started, 90ms) << "the failing poll spins";
  EXPECT_FALSE(idle.woken);

  loop.Wake();
  EXPECT_TRUE(loop.Wait(tooMany, kNoDeadline).woken);
}

}  // namespace
