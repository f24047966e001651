// Decoding and dispatch of firmware reports: VeltraWMIEvent::OnEvent with WMI2Event objects of the
// stand-in, and the report parser.
#include <atomic>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

#include "support/wmi_test_support.h"

namespace {

using wmitest::CallLog;
using wmitest::Contains;
using wmitest::CapturedLog;
using wmitest::MakeReport;
using wmitest::ObjectRef;
using wmitest::RecordingListener;

class VeltraDecodeTest : public wmitest::ComTest {
 protected:
  // Delivers one object holding the report to OnEvent, as the sink's callback does.
  void Deliver(const std::vector<uint8_t>& report) {
    ObjectRef event(winstandin::testing::MakeFirmwareEventObject(report));
    events.OnEvent(1, event.Array());
  }

  // The class object of root\WMI with that name, as the stand-in's WMI gives it; null on failure.
  IWbemClassObject* ClassObject(const wchar_t* name) {
    IWbemLocator* locator = nullptr;
    EXPECT_EQ(S_OK, CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                     reinterpret_cast<void**>(&locator)));
    if (locator == nullptr) return nullptr;
    BSTR nameSpace = SysAllocString(L"root\\WMI");
    BSTR className = SysAllocString(name);
    IWbemServices* services = nullptr;
    IWbemClassObject* object = nullptr;
    EXPECT_EQ(S_OK, locator->ConnectServer(nameSpace, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services));
    if (services != nullptr) {
      EXPECT_EQ(S_OK, services->GetObject(className, 0, nullptr, &object, nullptr));
      services->Release();
    }
    SysFreeString(nameSpace);
    SysFreeString(className);
    locator->Release();
    return object;
  }

  CallLog log;
  RecordingListener listenerA{"A", &log};
  RecordingListener listenerB{"B", &log};
  qmz::VeltraWMIEvent events;
};

struct DispatchCase {
  const char* name;
  std::vector<uint8_t> report;
  std::string call;  // the operation and argument each listener gets; empty when none is called
  unsigned index;    // the data position traced
  unsigned data;     // the data value traced
};

void PrintTo(const DispatchCase& c, std::ostream* os) { *os << c.name; }

class VeltraDispatchTest : public VeltraDecodeTest, public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(VeltraDispatchTest, CallsTheListenersLastAddedFirstAndTracesTheEvent) {
  const DispatchCase& c = GetParam();
  events.AddListener(&listenerA);
  events.AddListener(&listenerB);
  CapturedLog::Take();

  Deliver(c.report);

  std::vector<std::string> expected;
  if (!c.call.empty()) expected = {"B:" + c.call, "A:" + c.call};
  EXPECT_EQ(expected, log.Calls());
  std::vector<std::string> lines = CapturedLog::TakeMessages();
  unsigned id = c.report[0];
  std::vector<std::string> traces = {
      "qmz::VeltraWMIEvent::OnEvent() object_count: 1",
      "qmz::WMI2EventDataParser::GetData() data index: " + std::to_string(c.index),
      "qmz::VeltraWMIEvent::OnEvent() Veltra WMI event received:\n\tEvent ID  : " + std::to_string(id) +
          "\n\tEvent Data: " + std::to_string(c.data)};
  if (c.index == 255) traces.insert(traces.begin() + 2, "qmz::WMI2EventDataParser::GetData() Unknown data index!");
  EXPECT_EQ(traces, lines);
}

INSTANTIATE_TEST_SUITE_P(
    Table, VeltraDispatchTest,
    ::testing::Values(
        DispatchCase{"FanOff", MakeReport(48, {{30, 0}, {29, 1}, {31, 1}}), "Fan(0)", 30, 0},
        DispatchCase{"FanMax", MakeReport(48, {{30, 1}}), "Fan(1)", 30, 1},
        DispatchCase{"FanTwo", MakeReport(48, {{30, 2}}), "Fan(1)", 30, 2},
        DispatchCase{"TouchpadUnlocked", MakeReport(13, {{29, 0}, {30, 1}}), "Touchpad(0)", 29, 0},
        DispatchCase{"TouchpadLocked", MakeReport(13, {{29, 1}}), "Touchpad(1)", 29, 1},
        DispatchCase{"FnLockOff", MakeReport(51, {{27, 0}, {28, 1}}), "FnLock(0)", 27, 0},
        DispatchCase{"FnLockOn", MakeReport(51, {{27, 7}}), "FnLock(1)", 27, 7},
        DispatchCase{"Microphone", MakeReport(52, {{10, 1}, {31, 1}}), "Mic", 255, 255},
        DispatchCase{"ModeZeroTurbo", MakeReport(53, {{28, 0}}), "Mode(0)", 28, 0},
        DispatchCase{"ModeOneGame", MakeReport(53, {{28, 1}}), "Mode(1)", 28, 1},
        DispatchCase{"ModeTwoNormal", MakeReport(53, {{28, 2}}), "Mode(2)", 28, 2},
        DispatchCase{"ModeThreeTurbo", MakeReport(53, {{28, 3}}), "Mode(0)", 28, 3},
        DispatchCase{"ModeMaxTurbo", MakeReport(53, {{28, 255}, {27, 1}}), "Mode(0)", 28, 255},
        DispatchCase{"CameraOff", MakeReport(57, {{25, 0}, {26, 1}}), "Camera(0)", 25, 0},
        DispatchCase{"CameraOn", MakeReport(57, {{25, 1}}), "Camera(1)", 25, 1},
        DispatchCase{"Id49ReadsByte31Only", MakeReport(49, {{31, 9}}), "", 31, 9},
        DispatchCase{"Id1ReadsByte13", MakeReport(1, {{13, 4}}), "", 13, 4},
        DispatchCase{"Id58ReadsByte10", MakeReport(58, {{10, 6}}), "", 10, 6},
        DispatchCase{"Id14UnknownIndex", MakeReport(14, {{29, 1}}), "", 255, 255},
        DispatchCase{"Id0UnknownIndex", MakeReport(0), "", 255, 255}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(VeltraDecodeTest, ParserMapsEveryIdToItsDataPosition) {
  const std::map<int, int> positions = {{1, 13},  {2, 12},  {3, 28},  {4, 11},  {5, 11},  {13, 29}, {27, 31},
                                        {48, 30}, {49, 31}, {50, 23}, {51, 27}, {53, 28}, {57, 25}, {58, 10}};
  for (int id = 0; id < 256; ++id) {
    std::vector<uint8_t> report = MakeReport(static_cast<uint8_t>(id));
    for (size_t i = 1; i < report.size(); ++i) report[i] = static_cast<uint8_t>(100 + i);
    SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, 32);
    std::memcpy(array->pvData, report.data(), report.size());
    {
      qmz::WMI2EventDataParser parser(array);
      auto found = positions.find(id);
      int position = found == positions.end() ? 255 : found->second;
      EXPECT_EQ(id, static_cast<int>(parser.GetEventID()));
      EXPECT_EQ(position, static_cast<int>(parser.GetDataIndex())) << "id " << id;
      EXPECT_EQ(position == 255 ? 255 : 100 + position, parser.GetData()) << "id " << id;
    }
    EXPECT_EQ(S_OK, SafeArrayDestroy(array)) << "the parser left the array locked";
  }
  CapturedLog::Take();
}

TEST_F(VeltraDecodeTest, ParserHoldsTheArrayLockedWhileItLives) {
  SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, 32);
  {
    qmz::WMI2EventDataParser parser(array);
    EXPECT_EQ(DISP_E_ARRAYISLOCKED, SafeArrayDestroy(array));
  }
  EXPECT_EQ(S_OK, SafeArrayDestroy(array));
}

TEST_F(VeltraDecodeTest, ParserThatCannotLockRaisesARuntimeError) {
  try {
    qmz::WMI2EventDataParser parser(nullptr);
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ("WMI2EventDataParser() extract data from event failed", error.what());
  }
}

struct RejectCase {
  const char* name;
  std::vector<uint8_t> report;
  std::vector<std::string> errors;
};

void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }

class VeltraRejectTest : public VeltraDecodeTest, public ::testing::WithParamInterface<RejectCase> {};

TEST_P(VeltraRejectTest, WritesTheErrorAndCallsNoListener) {
  events.AddListener(&listenerA);
  CapturedLog::Take();
  Deliver(GetParam().report);
  EXPECT_TRUE(log.Calls().empty());
  EXPECT_EQ(GetParam().errors, CapturedLog::TakeErrors());
}

INSTANTIATE_TEST_SUITE_P(
    Table, VeltraRejectTest,
    ::testing::Values(
        RejectCase{"Size31", MakeReport(48, {{30, 1}}, 31),
                   {"Invalid WMI event received, the report data size is wrong: 31"}},
        RejectCase{"Size33", MakeReport(48, {{30, 1}}, 33),
                   {"Invalid WMI event received, the report data size is wrong: 33"}},
        RejectCase{"Empty", {}, {"Invalid WMI event received, the report data size is wrong: 0"}},
        RejectCase{"IdFF", MakeReport(0xFF, {{30, 1}}), {"qmz::VeltraWMIEvent::OnEvent() Incorrect event id: 255"}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(VeltraDecodeTest, IncorrectIdIsNotLookedUp) {
  Deliver(MakeReport(0xFF));
  for (const auto& line : CapturedLog::TakeMessages()) EXPECT_EQ(std::string::npos, line.find("GetData")) << line;
}

TEST_F(VeltraDecodeTest, EmptyDeliveryWritesOnlyTheCountTrace) {
  events.AddListener(&listenerA);
  CapturedLog::Take();
  events.OnEvent(0, nullptr);
  EXPECT_EQ(std::vector<std::string>{"qmz::VeltraWMIEvent::OnEvent() object_count: 0"}, CapturedLog::TakeMessages());
  EXPECT_TRUE(log.Calls().empty());
}

TEST_F(VeltraDecodeTest, DeliveryOfThreeObjectsDecodesTheFirstOnly) {
  events.AddListener(&listenerA);
  ObjectRef first(winstandin::testing::MakeFirmwareEventObject(MakeReport(48, {{30, 1}})));
  ObjectRef second(winstandin::testing::MakeFirmwareEventObject(MakeReport(52)));
  ObjectRef third(winstandin::testing::MakeFirmwareEventObject(MakeReport(57, {{25, 1}})));
  IWbemClassObject* objects[] = {first.Get(), second.Get(), third.Get()};
  CapturedLog::Take();
  events.OnEvent(3, objects);
  EXPECT_EQ(std::vector<std::string>{"A:Fan(1)"}, log.Calls());
  auto lines = CapturedLog::TakeMessages();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ("qmz::VeltraWMIEvent::OnEvent() object_count: 3", lines.front());
}

TEST_F(VeltraDecodeTest, ObjectWithoutEventDetailIsDropped) {
  Winctl("firmware mof install");
  IWbemClassObject* wireless = ClassObject(L"WMI2Wireless");
  ASSERT_NE(nullptr, wireless);

  events.AddListener(&listenerA);
  CapturedLog::Take();
  ObjectRef object(wireless);
  events.OnEvent(1, object.Array());
  EXPECT_EQ(std::vector<std::string>{"qmz::VeltraWMIEvent::OnEvent() Failed to retrieve EventDetail"},
            CapturedLog::TakeErrors());
  EXPECT_TRUE(log.Calls().empty());
}

TEST_F(VeltraDecodeTest, EventDetailWithoutByteArrayIsDropped) {
  // The class object of WMI2Event declares "EventDetail" but holds no value in it.
  IWbemClassObject* eventClass = ClassObject(L"WMI2Event");
  ASSERT_NE(nullptr, eventClass);

  events.AddListener(&listenerA);
  CapturedLog::Take();
  ObjectRef object(eventClass);
  events.OnEvent(1, object.Array());
  EXPECT_EQ(std::vector<std::string>{"qmz::VeltraWMIEvent::OnEvent() EventDetail holds no byte array"},
            CapturedLog::TakeErrors());
  EXPECT_TRUE(log.Calls().empty());
}

TEST_F(VeltraDecodeTest, AddingAListenerTwiceOrNullChangesNothing) {
  events.AddListener(&listenerA);
  events.AddListener(&listenerB);
  events.AddListener(&listenerA);
  events.AddListener(nullptr);
  Deliver(MakeReport(52));
  EXPECT_EQ((std::vector<std::string>{"B:Mic", "A:Mic"}), log.Calls());
}

// Throws a runtime error (of a derived type) from every operation, after recording the call.
class ThrowingListener : public RecordingListener {
 public:
  using RecordingListener::RecordingListener;

 protected:
  void Record(const std::string& call) override {
    RecordingListener::Record(call);
    if (m_throwing) throw std::range_error("listener " + m_name + " failed");
  }

 public:
  bool m_throwing = true;
};

TEST_F(VeltraDecodeTest, ListenerThatThrowsStopsThisEventOnly) {
  ThrowingListener thrower("T", &log);
  events.AddListener(&listenerA);
  events.AddListener(&thrower);
  events.AddListener(&listenerB);
  CapturedLog::Take();

  Deliver(MakeReport(48, {{30, 1}}));
  EXPECT_EQ((std::vector<std::string>{"B:Fan(1)", "T:Fan(1)"}), log.Calls());
  EXPECT_EQ(std::vector<std::string>{"WMI2EventSink::Indicate() exception occur:listener T failed"},
            CapturedLog::TakeErrors());

  thrower.m_throwing = false;
  Deliver(MakeReport(52));
  EXPECT_EQ((std::vector<std::string>{"B:Fan(1)", "T:Fan(1)", "B:Mic", "T:Mic", "A:Mic"}), log.Calls());
}

TEST_F(VeltraDecodeTest, TwoThreadsDecodeAtOnce) {
  std::atomic<int> fan{0};
  std::atomic<int> mic{0};
  struct Counter : qmz::IVeltraWMIEventListener {
    std::atomic<int>* fan;
    std::atomic<int>* mic;
    void OnFanStatusChanged(bool) override { ++*fan; }
    void OnTouchpadLocked(bool) override {}
    void OnFnLockChanged(bool) override {}
    void OnMicrophoneKeyPressed() override { ++*mic; }
    void OnUsageModeChanged(qmz::UsageMode) override {}
    void OnCameraStatusChanged(bool) override {}
  } counter;
  counter.fan = &fan;
  counter.mic = &mic;
  events.AddListener(&counter);
  el::Loggers::setVerboseLevel(0);

  constexpr int kEvents = 300;
  auto run = [this](std::vector<uint8_t> report) {
    ObjectRef event(winstandin::testing::MakeFirmwareEventObject(report));
    for (int i = 0; i < kEvents; ++i) events.OnEvent(1, event.Array());
  };
  std::thread first(run, MakeReport(48, {{30, 1}}));
  std::thread second(run, MakeReport(52));
  first.join();
  second.join();
  EXPECT_EQ(kEvents, fan.load());
  EXPECT_EQ(kEvents, mic.load());
  CapturedLog::Take();
}

}  // namespace
