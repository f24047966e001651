// The WMI sink and the event subscription on the stand-in's WMI, with deliveries raised from this
// process and from winctl.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <new>
#include <stdexcept>
#include <memory>
#include <mutex>
#include <thread>

#include "PivaloService/Source/WMI/wmi_event_subscriber.h"
#include "PivaloService/Source/WMI/wmi_exception.h"
#include "PivaloService/Source/WMI/wmi_sink.h"
#include "PivaloService/Source/com_ptr.h"
#include "support/wmi_test_support.h"

namespace {

using qmz::ComPtr;
using qmz::WMISink;
using wmitest::MakeReport;

// Namespace and query shared by the subscriptions in these tests; only the rejected-query test
// uses other queries.
constexpr const wchar_t* kNamespace = L"root\\WMI";
constexpr const wchar_t* kQuery = L"SELECT * FROM WMI2Event";

// What a sink's callback saw: the counts of the deliveries and the first byte of each first report.
struct Seen {
  // Guards both vectors, because callbacks write to them from delivery threads while the test
  // reads them.
  std::mutex mutex;
  std::vector<LONG> counts;
  std::vector<int> firstBytes;

  // Reads only objects[0]'s EventDetail and records -1 when that is not a non-empty byte array.
  // The lambda captures `this`, so the Seen must outlive every delivery to the sink.
  WMISink::Callback Callback() {
    return [this](LONG count, IWbemClassObject** objects) {
      int first = -1;
      VARIANT detail;
      VariantInit(&detail);
      if (SUCCEEDED(objects[0]->Get(L"EventDetail", 0, &detail, nullptr, nullptr)) &&
          detail.vt == (VT_ARRAY | VT_UI1) && detail.parray->rgsabound[0].cElements > 0) {
        first = static_cast<const uint8_t*>(detail.parray->pvData)[0];
      }
      // Frees the copy that Get placed in `detail`, whether or not the first byte was read.
      VariantClear(&detail);
      std::lock_guard<std::mutex> lock(mutex);
      counts.push_back(count);
      firstBytes.push_back(first);
    };
  }
  size_t Deliveries() {
    std::lock_guard<std::mutex> lock(mutex);
    return counts.size();
  }
};

// The returned pointer holds the sink's only reference, as the count of 1 checked in the
// QueryInterface test shows.
ComPtr<WMISink> MakeSink(WMISink::Callback callback) {
  return ComPtr<WMISink>::Share(new WMISink(std::move(callback)));
}

class WMISinkTest : public wmitest::ComTest {};

// For its own interfaces QueryInterface hands out the IWbemObjectSink pointer and adds one
// reference. For any other interface it returns E_NOINTERFACE and sets `out` to null.
TEST_F(WMISinkTest, QueryInterfaceAnswersOnlyItsOwnInterfaces) {
  struct Case {
    const IID* iid;
    HRESULT result;
  };
  const Case cases[] = {{&IID_IUnknown, S_OK},
                        {&IID_IWbemObjectSink, S_OK},
                        {&IID_IWbemServices, E_NOINTERFACE},
                        {&IID_IWbemClassObject, E_NOINTERFACE},
                        {&IID_IWbemLocator, E_NOINTERFACE}};
  ComPtr<WMISink> sink = MakeSink(nullptr);
  for (const Case& c : cases) {
    // The non-null start value catches a QueryInterface that fails but leaves `out` unchanged.
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(c.result, sink->QueryInterface(*c.iid, &out));
    if (c.result == S_OK) {
      EXPECT_EQ(static_cast<IWbemObjectSink*>(sink.Get()), out);
      // One reference from MakeSink, one from QueryInterface and this AddRef make 3. The two
      // releases bring the count back to 1.
      EXPECT_EQ(3u, sink->AddRef()) << "QueryInterface added one reference";
      sink->Release();
      sink->Release();
    } else {
      EXPECT_EQ(nullptr, out);
    }
  }
  // Returning 2 and then 1 shows that no reference leaked across the loop.
  EXPECT_EQ(2u, sink->AddRef());
  EXPECT_EQ(1u, sink->Release());
}

// Counts of 0 or -1 return WBEM_S_NO_MORE_DATA without a call. Counts of 1 or 2 call once with the
// full count. A null callback still returns WBEM_S_NO_ERROR.
TEST_F(WMISinkTest, IndicateCallsTheCallbackOnlyForAtLeastOneObject) {
  struct Case {
    LONG count;
    bool withCallback;
    HRESULT result;
    size_t calls;
  };
  const Case cases[] = {{0, true, WBEM_S_NO_MORE_DATA, 0},
                        {-1, true, WBEM_S_NO_MORE_DATA, 0},
                        {1, true, WBEM_S_NO_ERROR, 1},
                        {2, true, WBEM_S_NO_ERROR, 1},
                        {1, false, WBEM_S_NO_ERROR, 0}};
  // The two reports differ in their first byte, so `firstBytes` shows that the callback read the
  // first object.
  wmitest::ObjectRef first(winstandin::testing::MakeFirmwareEventObject(MakeReport(52)));
  wmitest::ObjectRef second(winstandin::testing::MakeFirmwareEventObject(MakeReport(48)));
  IWbemClassObject* objects[] = {first.Get(), second.Get()};
  for (const Case& c : cases) {
    Seen seen;
    ComPtr<WMISink> sink = MakeSink(c.withCallback ? seen.Callback() : nullptr);
    EXPECT_EQ(c.result, sink->Indicate(c.count, objects)) << c.count;
    ASSERT_EQ(c.calls, seen.Deliveries()) << c.count;
    if (c.calls > 0) {
      EXPECT_EQ(c.count, seen.counts[0]);
      EXPECT_EQ(52, seen.firstBytes[0]);
    }
  }
}

// Every thrown type is caught inside Indicate, which still returns WBEM_S_NO_ERROR. std exceptions
// are logged with what(); every other type is logged as "unknown exception".
TEST_F(WMISinkTest, NoExceptionOfTheCallbackLeavesIndicate) {
  struct NotAStandardException {};
  struct Case {
    const char* name;
    std::function<void()> raise;
    const char* line;
  };
  const Case cases[] = {
      {"runtime_error", [] { throw std::runtime_error("broken"); }, "WMI2EventSink::Indicate() exception occur:broken"},
      {"logic_error", [] { throw std::logic_error("wrong"); }, "WMI2EventSink::Indicate() exception occur:wrong"},
      {"bad_alloc", [] { throw std::bad_alloc(); }, "WMI2EventSink::Indicate() exception occur:std::bad_alloc"},
      {"int", [] { throw 7; }, "WMI2EventSink::Indicate() exception occur:unknown exception"},
      {"other type", [] { throw NotAStandardException(); },
       "WMI2EventSink::Indicate() exception occur:unknown exception"},
  };
  wmitest::ObjectRef event(winstandin::testing::MakeFirmwareEventObject(MakeReport(52)));
  for (const Case& c : cases) {
    int calls = 0;
    ComPtr<WMISink> sink = MakeSink([&](LONG, IWbemClassObject**) {
      ++calls;
      c.raise();
    });
    wmitest::CapturedLog::Take();
    // Starts at E_FAIL, so an Indicate that never assigned a result would fail the check.
    HRESULT result = E_FAIL;
    EXPECT_NO_THROW(result = sink->Indicate(1, event.Array())) << c.name;
    EXPECT_EQ(WBEM_S_NO_ERROR, result) << c.name;
    EXPECT_EQ(1, calls) << c.name;
    EXPECT_EQ(std::vector<std::string>{c.line}, wmitest::CapturedLog::TakeErrors()) << c.name;
  }
}

// DetachCallback, called while the callback runs on another thread, must return only after that
// call has left, which puts "left" before "detached".
TEST_F(WMISinkTest, DetachWaitsForRunningCallbacksAndNoLaterDeliveryCallsOne) {
  wmitest::ObjectRef event(winstandin::testing::MakeFirmwareEventObject(MakeReport(52)));
  wmitest::CallLog order;
  std::mutex mutex;
  std::condition_variable changed;
  bool detached = false;
  ComPtr<WMISink> sink = MakeSink([&](LONG, IWbemClassObject**) {
    order.Record("entered");
    // Held until the detach has returned, or for a bound: a detach that waits ends the hold by the bound.
    std::unique_lock<std::mutex> lock(mutex);
    // `detached` is set only after DetachCallback returns, so a detach that waits ends this hold
    // through the 300 ms bound.
    changed.wait_for(lock, std::chrono::milliseconds(300), [&] { return detached; });
    order.Record("left");
  });
  std::thread delivery([&] { sink->Indicate(1, event.Array()); });
  ASSERT_EQ(std::vector<std::string>{"entered"}, order.WaitFor(1));
  sink->DetachCallback();
  {
    std::lock_guard<std::mutex> lock(mutex);
    detached = true;
  }
  changed.notify_all();
  order.Record("detached");
  delivery.join();
  EXPECT_EQ((std::vector<std::string>{"entered", "left", "detached"}), order.Calls());
  // After the detach, Indicate still succeeds but calls nothing, so the log keeps its three
  // entries.
  EXPECT_EQ(WBEM_S_NO_ERROR, sink->Indicate(1, event.Array()));
  EXPECT_EQ(3u, order.Calls().size()) << "a delivery after the detach called the callback";

  // From inside its own callback the detach does not wait for that call.
  int calls = 0;
  // Assigned after MakeSink, because the callback needs the sink's own pointer. A detach from
  // inside its own callback must not wait for that call, and the second Indicate then calls
  // nothing.
  WMISink* self = nullptr;
  ComPtr<WMISink> selfDetaching = MakeSink([&](LONG, IWbemClassObject**) {
    ++calls;
    self->DetachCallback();
  });
  self = selfDetaching.Get();
  EXPECT_EQ(WBEM_S_NO_ERROR, selfDetaching->Indicate(1, event.Array()));
  EXPECT_EQ(WBEM_S_NO_ERROR, selfDetaching->Indicate(1, event.Array()));
  EXPECT_EQ(1, calls);
}

// SetStatus with a failure code returns no error and leaves the subscription in place, so a later
// raise is still delivered.
TEST_F(WMISinkTest, SetStatusWithAFailureChangesNothing) {
  Seen seen;
  ComPtr<WMISink> sink = MakeSink(seen.Callback());
  ASSERT_TRUE(qmz::WMIEventSubscriber(kNamespace, kQuery).Subscribe(sink));
  EXPECT_EQ(WBEM_S_NO_ERROR, sink->SetStatus(0, WBEM_E_FAILED, nullptr, nullptr));
  EXPECT_EQ(1, winstandin::testing::RaiseFirmwareReport(MakeReport(52)));
  EXPECT_EQ(1u, seen.Deliveries());
  EXPECT_TRUE(sink->Cancel());
}

// After `alive.reset()` the callback holds the last copy of the shared_ptr. `watch` therefore
// expires only when the last release deletes the sink together with its callback.
TEST_F(WMISinkTest, CancelOfANeverSubscribedSinkSucceedsAndTheLastReleaseDeletesIt) {
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  ComPtr<WMISink> sink = MakeSink([alive](LONG, IWbemClassObject**) {});
  alive.reset();
  EXPECT_TRUE(sink->Cancel());
  EXPECT_FALSE(watch.expired());
  sink.Reset();
  EXPECT_TRUE(watch.expired()) << "the callback outlived the last reference";
}

// Subscribe stores the services and stub on the sink. Unsubscribe clears both, after which a raise
// reaches 0 subscribers.
TEST_F(WMISinkTest, SubscriptionDeliversUntilCancelled) {
  Seen seen;
  ComPtr<WMISink> sink = MakeSink(seen.Callback());
  ASSERT_TRUE(qmz::WMIEventSubscriber(kNamespace, kQuery).Subscribe(sink));
  EXPECT_NE(nullptr, sink->GetServices());
  EXPECT_NE(nullptr, sink->GetStub());

  EXPECT_EQ(1, winstandin::testing::RaiseFirmwareReport(MakeReport(48, {{30, 1}})));
  // A three-object delivery calls the callback once, with a count of 3 and the first byte of the
  // first object.
  EXPECT_EQ(1, winstandin::testing::RaiseFirmwareObjects({MakeReport(57), MakeReport(52), MakeReport(13)}));
  {
    // Read under Seen's mutex, because the callbacks wrote these vectors from delivery threads.
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_EQ((std::vector<LONG>{1, 3}), seen.counts);
    EXPECT_EQ((std::vector<int>{48, 57}), seen.firstBytes);
  }

  EXPECT_TRUE(qmz::WMIEventSubscriber().Unsubscribe(sink));
  EXPECT_EQ(nullptr, sink->GetServices());
  EXPECT_EQ(nullptr, sink->GetStub());
  EXPECT_EQ(0, winstandin::testing::RaiseFirmwareReport(MakeReport(52)));
  EXPECT_EQ(2u, seen.Deliveries());
  EXPECT_TRUE(sink->Cancel()) << "a second cancel has nothing to end";
}

// An empty object list still counts as delivered to 1 subscriber, but with a count of 0 Indicate
// does not call the callback.
TEST_F(WMISinkTest, EmptyDeliveryNeverReachesTheCallback) {
  Seen seen;
  ComPtr<WMISink> sink = MakeSink(seen.Callback());
  ASSERT_TRUE(qmz::WMIEventSubscriber(kNamespace, kQuery).Subscribe(sink));
  EXPECT_EQ(1, winstandin::testing::RaiseFirmwareObjects({}));
  EXPECT_EQ(0u, seen.Deliveries());
  EXPECT_TRUE(sink->Cancel());
}

// A raw hex report from winctl reaches the sink, and its first byte is checked. After Cancel,
// winctl finds no subscriber.
TEST_F(WMISinkTest, DeliveryRaisedByWinctlReachesTheSink) {
  Seen seen;
  ComPtr<WMISink> sink = MakeSink(seen.Callback());
  ASSERT_TRUE(qmz::WMIEventSubscriber(kNamespace, kQuery).Subscribe(sink));
  EXPECT_EQ("delivered to 1 of 1 subscribers\n", Winctl("firmware raise 3300000000000000000000000000000000000000000000000000000000010000"));
  ASSERT_EQ(1u, seen.Deliveries());
  EXPECT_EQ(51, seen.firstBytes[0]);
  EXPECT_TRUE(sink->Cancel());
  EXPECT_EQ("delivered to 0 of 0 subscribers\n", Winctl("firmware raise mic"));
}

// For an unknown namespace, Subscribe throws WMIException carrying the HRESULT, and the sink gets
// neither services nor stub.
TEST_F(WMISinkTest, UnknownNamespaceRaisesWMIExceptionAndStoresNothing) {
  ComPtr<WMISink> sink = MakeSink(nullptr);
  try {
    qmz::WMIEventSubscriber(L"root\\NoSuchNamespace", kQuery).Subscribe(sink);
    FAIL() << "no exception";
  } catch (const qmz::WMIException& error) {
    EXPECT_STREQ("ConnectServer() failed", error.what());
    EXPECT_EQ(WBEM_E_INVALID_NAMESPACE, error.GetResultCode());
  }
  EXPECT_EQ(nullptr, sink->GetServices());
  EXPECT_EQ(nullptr, sink->GetStub());
}

// For each rejected query, including the empty one, Subscribe returns false but leaves services
// and stub on the sink. Cancel returns false because no call is running, yet it still clears both.
TEST_F(WMISinkTest, RejectedQueryKeepsWhatWasMadeAndAFailedCancelStillReleasesIt) {
  for (const wchar_t* query : {L"SELECT * FROM NoSuchEvent", L"SELECT Name FROM WMI2Event", L""}) {
    ComPtr<WMISink> sink = MakeSink(nullptr);
    EXPECT_FALSE(qmz::WMIEventSubscriber(kNamespace, query).Subscribe(sink));
    EXPECT_NE(nullptr, sink->GetServices());
    EXPECT_NE(nullptr, sink->GetStub());
    EXPECT_FALSE(sink->Cancel()) << "WMI runs no call to cancel";
    EXPECT_EQ(nullptr, sink->GetServices());
    EXPECT_EQ(nullptr, sink->GetStub());
  }
}

// The thread has no COM initialised, so Subscribe returns false and stores no services.
TEST_F(WMISinkTest, SubscribeOutsideAnApartmentFailsAndStoresNothing) {
  ComPtr<WMISink> sink = MakeSink(nullptr);
  bool subscribed = true;
  std::thread outside([&] { subscribed = qmz::WMIEventSubscriber(kNamespace, kQuery).Subscribe(sink); });
  outside.join();
  EXPECT_FALSE(subscribed);
  EXPECT_EQ(nullptr, sink->GetServices());
}

TEST_F(WMISinkTest, LastReleaseOfASubscribedSinkCancelsTheCall) {
  // The sink under test holds a running call whose stub forwards to a second sink, so that its own
  // reference count can reach zero while it is subscribed.
  Seen seen;
  ComPtr<WMISink> target = MakeSink(seen.Callback());
  ComPtr<IWbemLocator> locator;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                   locator.ReceiveVoid()));
  ComPtr<IWbemServices> services = qmz::ConnectNamespace(locator.Get(), kNamespace);
  ComPtr<IUnsecuredApartment> apartment;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_UnsecuredApartment, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnsecuredApartment,
                                   apartment.ReceiveVoid()));
  ComPtr<IUnknown> stubObject;
  // The stub wraps `target`, so deliveries through the call reach target's Seen.
  ASSERT_EQ(S_OK, apartment->CreateObjectStub(target.Get(), stubObject.Receive()));
  ComPtr<IWbemObjectSink> stub;
  ASSERT_EQ(S_OK, stubObject.As(IID_IWbemObjectSink, &stub));
  // These strings stay owned by this test and are freed once the call has returned.
  BSTR language = SysAllocString(L"WQL");
  BSTR query = SysAllocString(kQuery);
  ASSERT_EQ(WBEM_S_NO_ERROR, services->ExecNotificationQueryAsync(language, query, WBEM_FLAG_SEND_STATUS, nullptr,
                                                                  stub.Get()));
  SysFreeString(language);
  SysFreeString(query);

  ComPtr<WMISink> sink = MakeSink(nullptr);
  sink->SetServices(std::move(services));
  sink->SetStub(std::move(stub));
  // Dropping these local references leaves `sink` as the only holder of the services and the stub.
  stubObject.Reset();
  apartment.Reset();
  locator.Reset();
  EXPECT_EQ(1, winstandin::testing::RaiseFirmwareReport(MakeReport(52)));

  // The last release must cancel the call: the next raise reaches no subscriber, and `target` saw
  // only the first delivery.
  sink.Reset();
  EXPECT_EQ(0, winstandin::testing::RaiseFirmwareReport(MakeReport(52))) << "the call still runs";
  EXPECT_EQ(1u, seen.Deliveries());
}

// Each callback counts itself in and waits up to 5 s for the other. A `mostInside` of 2 shows that
// the two deliveries overlapped inside the one sink.
TEST_F(WMISinkTest, TwoDeliveriesRunAtOnce) {
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  int mostInside = 0;
  ComPtr<WMISink> sink = MakeSink([&](LONG, IWbemClassObject**) {
    std::unique_lock<std::mutex> lock(mutex);
    mostInside = std::max(mostInside, ++inside);
    changed.notify_all();
    // Holds the first delivery until the second has arrived (or the deadline passes).
    changed.wait_for(lock, std::chrono::seconds(5), [&] { return mostInside >= 2; });
    --inside;
  });
  ASSERT_TRUE(qmz::WMIEventSubscriber(kNamespace, kQuery).Subscribe(sink));
  int delivered[2] = {0, 0};
  std::thread first([&] { delivered[0] = winstandin::testing::RaiseFirmwareReport(MakeReport(52)); });
  std::thread second([&] { delivered[1] = winstandin::testing::RaiseFirmwareReport(MakeReport(48)); });
  first.join();
  second.join();
  EXPECT_EQ(1, delivered[0]);
  EXPECT_EQ(1, delivered[1]);
  EXPECT_EQ(2, mostInside);
  EXPECT_TRUE(sink->Cancel());
}

// A socket file is left in the subscribers folder with no process listening. The raise counts only
// the live sink, "1 of 1", and removes the stale file.
TEST_F(WMISinkTest, StaleSocketOfAGoneSubscriberIsRemoved) {
  std::filesystem::path folder = machine.Root() / "firmware" / "subscribers";
  std::filesystem::create_directories(folder);
  std::filesystem::path stale = folder / "999999-0.sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copying at most size - 1 bytes keeps the zero-initialised last byte as the terminator.
  std::strncpy(address.sun_path, stale.c_str(), sizeof(address.sun_path) - 1);
  // Binding creates the socket file on disk, and it stays there after the close below.
  ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
  ASSERT_EQ(0, ::listen(fd, 1));
  ::close(fd);  // the listener has gone; its socket file stays behind
  ASSERT_TRUE(std::filesystem::exists(stale));

  Seen seen;
  ComPtr<WMISink> sink = MakeSink(seen.Callback());
  ASSERT_TRUE(qmz::WMIEventSubscriber(kNamespace, kQuery).Subscribe(sink));
  EXPECT_EQ("delivered to 1 of 1 subscribers\n", Winctl("firmware raise mic"));
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_EQ(1u, seen.Deliveries());
  EXPECT_TRUE(sink->Cancel());
}

}  // namespace
