// The firmware event source's subscription: Start and Stop on the stand-in's WMI, with events raised by
// winctl from another process.
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/wmi_test_support.h"

namespace {

using wmitest::CallLog;
using wmitest::CapturedLog;
using wmitest::MakeReport;
using wmitest::RecordingListener;

class VeltraSubscriptionTest : public wmitest::ComTest {
 protected:
  // The base SetUp runs first so that COM is set up on this thread before the event source is
  // built and its listener is attached.
  void SetUp() override {
    wmitest::ComTest::SetUp();
    events = std::make_unique<qmz::VeltraWMIEvent>();
    events->AddListener(&listener);
  }
  // Stop comes before the reset and before the base TearDown, so a subscription that a test left
  // running is ended while COM is still set up on this thread.
  void TearDown() override {
    events->Stop();
    events.reset();
    wmitest::ComTest::TearDown();
  }

  // Raises with winctl and returns its report line.
  std::string Raise(const std::string& form) { return Winctl("firmware raise " + form); }

  // Holds the listener's calls in arrival order. Tests read it with Calls() when nothing more may
  // arrive, and with WaitFor(n) when a delivery may still be on its way from another thread.
  CallLog log;
  // Declared after `log`, so the log already exists when the listener is built with its address.
  // Every call it records is prefixed with "L:".
  RecordingListener listener{"L", &log};
  std::unique_ptr<qmz::VeltraWMIEvent> events;
};

// Each form is raised in turn and must add exactly one call to the log, and that call must be the
// expected one. The running count `expected` makes a missing or extra delivery fail at the form
// that caused it.
TEST_F(VeltraSubscriptionTest, FriendlyFormsOfWinctlReachTheListenerOperations) {
  ASSERT_TRUE(events->Start());
  struct Case {
    const char* form;
    const char* call;
  };
  // The last case raises a raw hex report instead of a friendly word, and it must still reach the
  // same camera operation as "camera on".
  const Case cases[] = {
      {"fan max", "L:Fan(1)"},          {"fan normal", "L:Fan(0)"},
      {"touchpad locked", "L:Touchpad(1)"}, {"touchpad unlocked", "L:Touchpad(0)"},
      {"fnlock on", "L:FnLock(1)"},     {"fnlock off", "L:FnLock(0)"},
      {"mic", "L:Mic"},                 {"mode turbo", "L:Mode(0)"},
      {"mode game", "L:Mode(1)"},       {"mode normal", "L:Mode(2)"},
      {"camera on", "L:Camera(1)"},     {"camera off", "L:Camera(0)"},
      {"3900000000000000000000000000000000000000000000000001000000000000", "L:Camera(1)"},
  };
  size_t expected = 0;
  for (const Case& c : cases) {
    // winctl counts the live subscribers, so "1 of 1" shows that the fixture's source is the only
    // subscriber.
    EXPECT_EQ("delivered to 1 of 1 subscribers\n", Raise(c.form)) << c.form;
    auto calls = log.WaitFor(++expected);
    ASSERT_EQ(expected, calls.size()) << c.form;
    EXPECT_EQ(c.call, calls.back()) << c.form;
  }
}

// A second Start returns true but adds no subscription, as the subscriber count of one after the
// raise shows.
TEST_F(VeltraSubscriptionTest, SecondStartSubscribesNothing) {
  ASSERT_TRUE(events->Start());
  EXPECT_TRUE(events->Start());
  EXPECT_EQ("delivered to 1 of 1 subscribers\n", Raise("mic"));
  EXPECT_EQ(std::vector<std::string>{"L:Mic"}, log.WaitFor(1));
}

// After Stop, winctl finds no subscriber at all, so the subscription is removed rather than muted.
// A second Stop changes nothing.
TEST_F(VeltraSubscriptionTest, StopEndsTheSubscriptionAndNoLaterEventArrives) {
  ASSERT_TRUE(events->Start());
  EXPECT_EQ("delivered to 1 of 1 subscribers\n", Raise("fan max"));
  events->Stop();
  EXPECT_EQ("delivered to 0 of 0 subscribers\n", Raise("fan normal"));
  events->Stop();
  // Calls() is used here instead of WaitFor, because no further delivery may arrive after the
  // Stop.
  EXPECT_EQ(std::vector<std::string>{"L:Fan(1)"}, log.Calls());

  // Started again: a new sink and a new subscription.
  ASSERT_TRUE(events->Start());
  // The restarted source counts as one subscriber again, and its call is appended after the one
  // from the first subscription.
  EXPECT_EQ("delivered to 1 of 1 subscribers\n", Raise("mode game"));
  EXPECT_EQ((std::vector<std::string>{"L:Fan(1)", "L:Mode(1)"}), log.WaitFor(2));
}

// Stop with no earlier Start subscribes nothing, unsubscribes nothing and logs no error.
TEST_F(VeltraSubscriptionTest, StopWithoutStartDoesNothing) {
  events->Stop();
  events->Stop();
  EXPECT_EQ("delivered to 0 of 0 subscribers\n", Raise("mic"));
  EXPECT_TRUE(CapturedLog::TakeErrors().empty());
}

// Two sources subscribe separately, and one raise reaches both. Each listener hears the event only
// through its own source. `second` is stopped explicitly; the fixture's source is stopped by
// TearDown.
TEST_F(VeltraSubscriptionTest, TwoSubscribersEachGetTheEvent) {
  CallLog otherLog;
  RecordingListener other("M", &otherLog);
  qmz::VeltraWMIEvent second;
  second.AddListener(&other);
  ASSERT_TRUE(events->Start());
  ASSERT_TRUE(second.Start());
  EXPECT_EQ("delivered to 2 of 2 subscribers\n", Raise("camera on"));
  EXPECT_EQ(std::vector<std::string>{"L:Camera(1)"}, log.Calls());
  EXPECT_EQ(std::vector<std::string>{"M:Camera(1)"}, otherLog.Calls());
  second.Stop();
}

// Reports of 31 and 33 bytes, raised from this process, still count as delivered to the one
// subscriber. The source logs a size error for each and calls no listener.
TEST_F(VeltraSubscriptionTest, ReportsOfTheWrongSizeArriveAndAreDropped) {
  ASSERT_TRUE(events->Start());
  // Take() discards earlier log lines, so only the errors from these two raises are compared.
  CapturedLog::Take();
  for (size_t size : {31u, 33u}) {
    EXPECT_EQ(1, winstandin::testing::RaiseFirmwareReport(MakeReport(48, {{30, 1}}, size)));
  }
  EXPECT_EQ((std::vector<std::string>{"Invalid WMI event received, the report data size is wrong: 31",
                                      "Invalid WMI event received, the report data size is wrong: 33"}),
            CapturedLog::TakeErrors());
  EXPECT_TRUE(log.Calls().empty());
}

// Both calls run on a new thread where COM was not initialised. The first fails, and the second
// returns true even though nothing was subscribed, as the raise with 0 subscribers shows.
TEST_F(VeltraSubscriptionTest, FailedStartReturnsFalseAndStaysStarted) {
  // COM is not initialised on this thread, so the locator cannot be made.
  bool first = true;
  bool second = false;
  std::thread outside([&] {
    first = events->Start();
    second = events->Start();
  });
  outside.join();
  EXPECT_FALSE(first);
  EXPECT_TRUE(second);
  EXPECT_EQ("delivered to 0 of 0 subscribers\n", Raise("mic"));
  events->Stop();
  EXPECT_TRUE(log.Calls().empty());
}

// With WMI disabled through winctl, ConnectServer fails and Start logs its HRESULT in 0x%08X form.
// The expected line is built with the same format.
TEST_F(VeltraSubscriptionTest, RefusedConnectionIsLoggedByStart) {
  Winctl("wmi disable");
  CapturedLog::Take();
  EXPECT_FALSE(events->Start());
  char code[16];
  std::snprintf(code, sizeof(code), "0x%08X", static_cast<unsigned>(HRESULT_FROM_WIN32(ERROR_SERVICE_DISABLED)));
  EXPECT_EQ(std::vector<std::string>{std::string("qmz::VeltraWMIEvent::Start() ConnectServer() failed, result code: ") +
                                     code},
            CapturedLog::TakeErrors());
  EXPECT_TRUE(events->Start()) << "the flag stays set after a failed attempt";
  Winctl("wmi enable");
  // Enabling WMI again does not subscribe the source. Only the Stop below clears the started
  // state, so that the next Start connects anew.
  EXPECT_EQ("delivered to 0 of 0 subscribers\n", Raise("mic"));
  events->Stop();
  EXPECT_TRUE(events->Start()) << "a start after stop subscribes afresh";
  EXPECT_EQ("delivered to 1 of 1 subscribers\n", Raise("mic"));
  EXPECT_EQ(std::vector<std::string>{"L:Mic"}, log.WaitFor(1));
}

// Holds the delivery that reaches it until the event source is gone or a bound has passed, recording
// "entered" and "left" in `order`; with `stopInside` it stops the source from inside the delivery first.
// A cancelled WMI call does not wait for deliveries in progress, so the source's Stop and destruction
// must: with them waiting the hold ends by its bound, without them the rest of the delivery (the walk on
// to the next listener) runs on a destroyed source, which AddressSanitizer reports.
class HoldingListener : public RecordingListener {
 public:
  // `stopInside` is chosen per run, so one class covers both ways a delivery can be held while the
  // source is stopped.
  HoldingListener(CallLog* order, bool stopInside) : RecordingListener("H", order), m_stopInside(stopInside) {}
  void SetEvents(qmz::VeltraWMIEvent* events) { m_events = events; }
  // Called by the test after the source is destroyed. It sets the flag under the mutex and
  // notifies, so a waiting delivery sees the change.
  void SourceGone() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_gone = true;
    m_changed.notify_all();
  }

 protected:
  // Runs inside the delivery thread. With `stopInside` it first calls Stop from there, then
  // records "entered" and waits for SourceGone or 300 ms.
  void Record(const std::string&) override {
    if (m_stopInside) m_events->Stop();
    m_log->Record("entered");
    std::unique_lock<std::mutex> lock(m_mutex);
    // If Stop or destruction waits for this delivery, SourceGone only runs after they return, so
    // the wait ends by the 300 ms bound and "left" is recorded before "stopped" and "destroyed".
    m_changed.wait_for(lock, std::chrono::milliseconds(300), [this] { return m_gone; });
    m_log->Record("left");
  }

 private:
  bool m_stopInside;
  // Set by SetEvents before Start, and read only when `m_stopInside` is true.
  qmz::VeltraWMIEvent* m_events = nullptr;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  // Guarded by `m_mutex`; the condition variable's predicate reads it under that lock.
  bool m_gone = false;
};

// The expected order entered, left, [stopped], destroyed shows that Stop and destruction return
// only after the held delivery has left the holder and gone on to `next`.
TEST_F(VeltraSubscriptionTest, StopAndDestructionWaitForADeliveryInProgress) {
  for (bool stopInside : {false, true}) {
    SCOPED_TRACE(stopInside ? "stopped by the delivery, then destroyed" : "stopped and destroyed from outside");
    CallLog order;
    CallLog after;
    RecordingListener next("N", &after);
    HoldingListener holder(&order, stopInside);
    auto own = std::make_unique<qmz::VeltraWMIEvent>();
    holder.SetEvents(own.get());
    own->AddListener(&next);
    own->AddListener(&holder);  // called first, then the walk goes on to `next`
    ASSERT_TRUE(own->Start());
    int delivered = -1;
    // The raise runs on its own thread because the delivery it starts is held. `delivered` is read
    // only after the join.
    std::thread raiser([&] { delivered = winstandin::testing::RaiseFirmwareReport(MakeReport(52)); });
    ASSERT_EQ(std::vector<std::string>{"entered"}, order.WaitFor(1));
    if (!stopInside) {
      own->Stop();
      order.Record("stopped");
    }
    // When `stopInside` is true the delivery already stopped the source, so here destruction alone
    // must wait for the delivery.
    own.reset();
    order.Record("destroyed");
    holder.SourceGone();
    raiser.join();
    EXPECT_EQ(1, delivered);
    std::vector<std::string> expected{"entered", "left"};
    if (!stopInside) expected.push_back("stopped");
    expected.push_back("destroyed");
    EXPECT_EQ(expected, order.Calls());
    EXPECT_EQ(std::vector<std::string>{"N:Mic"}, after.Calls()) << "the delivery went on to the next listener";
  }
  // After both runs no subscription is left behind; the fixture's own source was never started.
  EXPECT_EQ("delivered to 0 of 0 subscribers\n", Raise("mic"));
}

// Thrower throws a std exception for Mic and an int for Fan(1). Each raise still counts as
// delivered, and the later camera event still reaches the listener.
TEST_F(VeltraSubscriptionTest, ListenerThatThrowsAnyExceptionLosesOnlyThatEvent) {
  // Thrown from a COM worker thread of the delivery: nothing may reach WMI, the process goes on.
  struct Thrower : RecordingListener {
    using RecordingListener::RecordingListener;
    void Record(const std::string& call) override {
      // The base Record runs first, so the call is logged before anything is thrown.
      RecordingListener::Record(call);
      if (call == "Mic") throw std::logic_error("listener failed");
      if (call == "Fan(1)") throw 42;
    }
  };
  CallLog thrownLog;
  Thrower thrower("T", &thrownLog);
  qmz::VeltraWMIEvent own;
  own.AddListener(&thrower);
  ASSERT_TRUE(own.Start());
  CapturedLog::Take();
  EXPECT_EQ("delivered to 1 of 1 subscribers\n", Raise("mic"));
  EXPECT_EQ("delivered to 1 of 1 subscribers\n", Raise("fan max"));
  EXPECT_EQ("delivered to 1 of 1 subscribers\n", Raise("camera on"));
  EXPECT_EQ((std::vector<std::string>{"T:Mic", "T:Fan(1)", "T:Camera(1)"}), thrownLog.WaitFor(3));
  // Error lines are compared in order. A std exception is logged with its message, and the int is
  // logged as "unknown exception".
  EXPECT_EQ((std::vector<std::string>{"qmz::WMI2EventDataParser::GetData() Unknown data index!",
                                      "WMI2EventSink::Indicate() exception occur:listener failed",
                                      "WMI2EventSink::Indicate() exception occur:unknown exception"}),
            CapturedLog::TakeErrors());
  own.Stop();
}

// Stop called from inside a listener ends the subscription for the next raise: the first mic is
// delivered, and the second finds no subscriber.
TEST_F(VeltraSubscriptionTest, ListenerThatStopsFromAnEventEndsTheSubscription) {
  struct Stopper : RecordingListener {
    Stopper(CallLog* log, qmz::VeltraWMIEvent* events) : RecordingListener("S", log), m_events(events) {}
    void Record(const std::string& call) override {
      RecordingListener::Record(call);
      m_events->Stop();
    }
    qmz::VeltraWMIEvent* m_events;
  };
  qmz::VeltraWMIEvent own;
  Stopper stopper(&log, &own);
  own.AddListener(&stopper);
  ASSERT_TRUE(own.Start());
  EXPECT_EQ("delivered to 1 of 1 subscribers\n", Raise("mic"));
  EXPECT_EQ("delivered to 0 of 0 subscribers\n", Raise("mic"));
  EXPECT_EQ(std::vector<std::string>{"S:Mic"}, log.Calls());
}

}  // namespace
