// The stand-in's delivery of firmware events to a subscription's socket, seen from the peers that
// connect to it: a failing accept, silent or unfinished peers, and the connections it holds.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "PivaloService/Source/WMI/wmi_event_subscriber.h"
#include "PivaloService/Source/WMI/wmi_sink.h"
#include "PivaloService/Source/com_ptr.h"
#include "support/process_resources.h"
#include "wbem/event_delivery.h"
#include "support/wmi_test_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qmz::ComPtr;
using qmz::WMISink;
using testsupport::DescriptorsInUse;
using testsupport::ProcessCpuMilliseconds;
using wmitest::MakeReport;

constexpr int kNoAnswer = -1;

bool Connect(int fd, const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
}

bool Send(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// The answer byte of the subscription, or kNoAnswer when none came by the deadline (or the connection
// was closed without one).
int Answer(int fd, Clock::time_point deadline) {
  pollfd wait{fd, POLLIN, 0};
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left < 0 || ::poll(&wait, 1, static_cast<int>(left)) != 1) return kNoAnswer;
  uint8_t answer = 0;
  return ::read(fd, &answer, 1) == 1 ? answer : kNoAnswer;
}

// Whether the subscription closed the connection (after any answer) by the deadline.
bool ClosedByPeer(int fd, Clock::time_point deadline) {
  while (true) {
    pollfd wait{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0 || ::poll(&wait, 1, static_cast<int>(left)) != 1) return false;
    uint8_t byte = 0;
    ssize_t got = ::read(fd, &byte, 1);
    if (got <= 0) return true;
  }
}

class StandinEventDeliveryTest : public wmitest::ComTest {
 protected:
  void SetUp() override {
    wmitest::ComTest::SetUp();
    descriptorsBeforeSubscribing = testsupport::OpenDescriptors().open;
    sink = ComPtr<WMISink>::Share(new WMISink([this](LONG, IWbemClassObject**) { ++deliveries; }));
    ASSERT_TRUE(qmz::WMIEventSubscriber(L"root\\WMI", L"SELECT * FROM WMI2Event").Subscribe(sink));
    for (const auto& entry : std::filesystem::directory_iterator(machine.Root() / "firmware" / "subscribers")) {
      if (entry.path().extension() == ".sock") socketPath = entry.path();
    }
    ASSERT_FALSE(socketPath.empty());
  }
  void TearDown() override {
    for (int fd : peers) ::close(fd);
    if (sink) {
      EXPECT_TRUE(sink->Cancel());
      sink.Reset();
    }
    wmitest::ComTest::TearDown();
  }

  // A peer connected to the subscription's socket; closed at the end of the test.
  int Peer() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(Connect(fd, socketPath)) << std::strerror(errno);
    peers.push_back(fd);
    return fd;
  }

  // Raises one event the way winctl does and returns how many milliseconds it took to be answered.
  long long TimedRaise(int* delivered) {
    auto started = Clock::now();
    *delivered = winstandin::testing::RaiseFirmwareReport(MakeReport(52));
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  }

  int descriptorsBeforeSubscribing = 0;
  std::atomic<int> deliveries{0};
  ComPtr<WMISink> sink;
  std::filesystem::path socketPath;
  std::vector<int> peers;
};

TEST_F(StandinEventDeliveryTest, AcceptWithoutFreeDescriptorsWaitsAndAcceptsOnceOneIsFree) {
  // The subscription's thread serves before descriptors run out: a thread that starts with none free is
  // another case.
  ASSERT_TRUE(Send(Peer(), winstandin::firmware::EncodeDelivery({MakeReport(52)})));
  ASSERT_EQ(1, Answer(peers.back(), Clock::now() + 5s));
  rlimit original{};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &original));
  int peer = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(peer, 0);
  peers.push_back(peer);
  rlimit exhausted = original;
  exhausted.rlim_cur = DescriptorsInUse() + 8;
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &exhausted));
  std::vector<int> fillers;  // every descriptor still free below the limit
  for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);
  ASSERT_EQ(EMFILE, errno);

  // The connection waits in the queue while the subscription has no descriptor to accept it with.
  ASSERT_TRUE(Connect(peer, socketPath)) << std::strerror(errno);
  const double cpuBefore = ProcessCpuMilliseconds();
  std::this_thread::sleep_for(500ms);  // the span over which the process's CPU time is measured
  const double cpuUsed = ProcessCpuMilliseconds() - cpuBefore;
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &original));
  EXPECT_LT(cpuUsed, 150.0) << "the failing accept spins";

  ASSERT_TRUE(Send(peer, winstandin::firmware::EncodeDelivery({MakeReport(52)})));
  EXPECT_EQ(1, Answer(peer, Clock::now() + 5s)) << "delivered once a descriptor is free";
  EXPECT_EQ(2, deliveries.load());
}

TEST_F(StandinEventDeliveryTest, SilentOrUnfinishedPeersDelayNoDelivery) {
  // More of them than the subscription has delivery threads.
  for (int i = 0; i < 3; ++i) Peer();
  ASSERT_TRUE(Send(Peer(), winstandin::firmware::EncodeDelivery({MakeReport(52)}).substr(0, 6)));
  int delivered = 0;
  EXPECT_LT(TimedRaise(&delivered), 2000);
  EXPECT_EQ(1, delivered);
  EXPECT_EQ(1, deliveries.load());

  // A peer whose message is malformed is answered and let go at once.
  int garbage = Peer();
  ASSERT_TRUE(Send(garbage, std::string("\xff\xff\xff\xff", 4)));
  EXPECT_EQ(0, Answer(garbage, Clock::now() + 2s));
  EXPECT_TRUE(ClosedByPeer(garbage, Clock::now() + 2s));
}

TEST_F(StandinEventDeliveryTest, ConnectionsAreReleased) {
  // Answered, then closed by the subscription.
  int raiser = Peer();
  ASSERT_TRUE(Send(raiser, winstandin::firmware::EncodeDelivery({MakeReport(48, {{30, 1}})})));
  EXPECT_EQ(1, Answer(raiser, Clock::now() + 5s));
  EXPECT_TRUE(ClosedByPeer(raiser, Clock::now() + 2s));

  // A flood of silent peers: beyond its bound the subscription lets the oldest go at once, so it holds
  // no more than the bound and a real delivery still gets through.
  const size_t extra = 20;
  std::vector<int> flood;
  for (size_t i = 0; i < winstandin::firmware::kMaxWaitingConnections + extra; ++i) flood.push_back(Peer());
  size_t closed = 0;
  auto deadline = Clock::now() + 3s;
  for (int fd : flood) {
    if (closed < extra && ClosedByPeer(fd, deadline)) ++closed;
  }
  EXPECT_EQ(extra, closed) << "connections held beyond the bound";
  int delivered = 0;
  EXPECT_LT(TimedRaise(&delivered), 2000);
  EXPECT_EQ(1, delivered);
  EXPECT_EQ(2, deliveries.load());

  // Once the peers and the subscription are gone, so are all of its descriptors.
  for (int fd : peers) ::close(fd);
  peers.clear();
  EXPECT_TRUE(sink->Cancel());
  sink.Reset();
  // (A worker may still be closing the connection it has just answered.)
  auto released = Clock::now() + 2s;
  while (testsupport::OpenDescriptors().open != descriptorsBeforeSubscribing && Clock::now() < released) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(descriptorsBeforeSubscribing, testsupport::OpenDescriptors().open);
}

}  // namespace
