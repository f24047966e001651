#include "PivaloService/Source/veltra_wmi_event.h"

#include <easylogging++.h>

#include <cstdio>
#include <map>
#include <stdexcept>

#include "PivaloService/Source/WMI/wmi_event_subscriber.h"
#include "PivaloService/Source/WMI/wmi_exception.h"
#include "PivaloService/Source/WMI/wmi_sink.h"
#include "PivaloService/Source/WMI/wmi_values.h"

namespace qmz {

namespace {

constexpr const wchar_t* kEventNamespace = L"root\\WMI";
constexpr const wchar_t* kEventQuery = L"SELECT * FROM WMI2Event";
constexpr const wchar_t* kReportProperty = L"EventDetail";
constexpr uint8_t kNoData = 255;

using ListenerList = juce::ListenerList<IVeltraWMIEventListener>;

// Event id -> position of its data byte. Built on first use; a function-local static is initialised
// once even when the first two events arrive on two threads at once.
const std::map<uint8_t, WMI2EventDataIndex>& DataIndexMap() {
  static const std::map<uint8_t, WMI2EventDataIndex> map = {
      {1, WMI2EventDataIndex::Byte13},  {2, WMI2EventDataIndex::Byte12},  {3, WMI2EventDataIndex::Byte28},
      {4, WMI2EventDataIndex::Byte11},  {5, WMI2EventDataIndex::Byte11},  {13, WMI2EventDataIndex::Byte29},
      {27, WMI2EventDataIndex::Byte31}, {48, WMI2EventDataIndex::Byte30}, {49, WMI2EventDataIndex::Byte31},
      {50, WMI2EventDataIndex::Byte23}, {51, WMI2EventDataIndex::Byte27}, {53, WMI2EventDataIndex::Byte28},
      {57, WMI2EventDataIndex::Byte25}, {58, WMI2EventDataIndex::Byte10},
  };
  return map;
}

UsageMode UsageModeFromData(uint8_t data) {
  if (data == 1) return UsageMode::Game;
  if (data == 2) return UsageMode::Normal;
  return UsageMode::Turbo;
}

// From the most recently added listener to the first. A plain iterator only reads the list, so two
// deliveries may walk it at once; one that leaves the list is stepped over.
template <typename Call>
void CallListeners(const ListenerList& listeners, Call call) {
  for (ListenerList::Iterator it(listeners); it.next();) call(*it.getListener());
}

void Dispatch(const ListenerList& listeners, WMI2EventID id, uint8_t data) {
  bool on = data != 0;
  switch (id) {
    case WMI2EventID::TouchpadLock:
      CallListeners(listeners, [on](IVeltraWMIEventListener& l) { l.OnTouchpadLocked(on); });
      break;
    case WMI2EventID::FanStatus:
      CallListeners(listeners, [on](IVeltraWMIEventListener& l) { l.OnFanStatusChanged(on); });
      break;
    case WMI2EventID::FnLock:
      CallListeners(listeners, [on](IVeltraWMIEventListener& l) { l.OnFnLockChanged(on); });
      break;
    case WMI2EventID::MicrophoneKey:
      CallListeners(listeners, [](IVeltraWMIEventListener& l) { l.OnMicrophoneKeyPressed(); });
      break;
    case WMI2EventID::UsageMode: {
      UsageMode mode = UsageModeFromData(data);
      CallListeners(listeners, [mode](IVeltraWMIEventListener& l) { l.OnUsageModeChanged(mode); });
      break;
    }
    case WMI2EventID::CameraStatus:
      CallListeners(listeners, [on](IVeltraWMIEventListener& l) { l.OnCameraStatusChanged(on); });
      break;
    case WMI2EventID::Invalid:
    default:
      break;
  }
}

// The element count of a one-dimensional array (bounds anywhere in the LONG range); -1 for any other value.
LONGLONG ReportSize(SAFEARRAY* report) {
  LONG lower = 0;
  LONG upper = -1;
  if (SafeArrayGetDim(report) != 1 || FAILED(SafeArrayGetLBound(report, 1, &lower)) ||
      FAILED(SafeArrayGetUBound(report, 1, &upper))) {
    return -1;
  }
  return static_cast<LONGLONG>(upper) - lower + 1;
}

std::string ResultCodeText(HRESULT code) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(code));
  return text;
}

}  // namespace

WMI2EventDataParser::WMI2EventDataParser(SAFEARRAY* report) : m_report(report), m_data(nullptr) {
  void* data = nullptr;
  if (FAILED(SafeArrayAccessData(report, &data))) {
    throw std::runtime_error("WMI2EventDataParser() extract data from event failed");
  }
  m_data = static_cast<const uint8_t*>(data);
}

WMI2EventDataParser::~WMI2EventDataParser() {
  if (m_report != nullptr) SafeArrayUnaccessData(m_report);
}

WMI2EventID WMI2EventDataParser::GetEventID() const { return static_cast<WMI2EventID>(m_data[0]); }

WMI2EventDataIndex WMI2EventDataParser::GetDataIndex() const {
  const auto& map = DataIndexMap();
  auto entry = map.find(m_data[0]);
  return entry == map.end() ? WMI2EventDataIndex::None : entry->second;
}

uint8_t WMI2EventDataParser::GetData() const {
  WMI2EventDataIndex index = GetDataIndex();
  VLOG(5) << "qmz::WMI2EventDataParser::GetData() data index: " << static_cast<unsigned>(index);
  if (index == WMI2EventDataIndex::None) {
    LOG(ERROR) << "qmz::WMI2EventDataParser::GetData() Unknown data index!";
    return kNoData;
  }
  return m_data[static_cast<uint8_t>(index)];
}

VeltraWMIEvent::VeltraWMIEvent() = default;

VeltraWMIEvent::~VeltraWMIEvent() {
  // The sink's callback refers to this object, and a call left running still delivers.
  if (m_sink) m_sink->DetachCallback();
  m_listeners.clear();
  m_sink.Reset();
}

void VeltraWMIEvent::AddListener(IVeltraWMIEventListener* listener) {
  if (listener != nullptr) m_listeners.add(listener);
}

bool VeltraWMIEvent::Start() {
  if (m_started.exchange(true)) return true;
  m_sink = ComPtr<WMISink>::Share(new WMISink([this](LONG count, IWbemClassObject** objects) {
    OnEvent(count, objects);
  }));
  try {
    return WMIEventSubscriber(kEventNamespace, kEventQuery).Subscribe(m_sink);
  } catch (const WMIException& error) {
    LOG(ERROR) << "qmz::VeltraWMIEvent::Start() " << error.what() << ", result code: "
               << ResultCodeText(error.GetResultCode());
    return false;
  }
}

void VeltraWMIEvent::Stop() {
  if (!m_started.exchange(false)) return;
  WMIEventSubscriber().Unsubscribe(m_sink);
  // The cancel does not wait for deliveries under way; the detach does, and stops any later one.
  m_sink->DetachCallback();
}

void VeltraWMIEvent::OnEvent(LONG count, IWbemClassObject** objects) {
  VLOG(5) << "qmz::VeltraWMIEvent::OnEvent() object_count: " << count;
  if (count < 1 || objects == nullptr || objects[0] == nullptr) return;

  ScopedVariant detail;
  if (FAILED(objects[0]->Get(kReportProperty, 0, detail.Receive(), nullptr, nullptr))) {
    LOG(ERROR) << "qmz::VeltraWMIEvent::OnEvent() Failed to retrieve EventDetail";
    return;
  }
  if (detail.Get().vt != (VT_ARRAY | VT_UI1) || detail.Get().parray == nullptr) {
    LOG(ERROR) << "qmz::VeltraWMIEvent::OnEvent() EventDetail holds no byte array";
    return;
  }
  SAFEARRAY* report = detail.Get().parray;
  const LONGLONG size = ReportSize(report);
  if (size != kWMI2EventReportSize) {
    LOG(ERROR) << "Invalid WMI event received, the report data size is wrong: " << size;
    return;
  }

  // The parser unlocks the array when it ends, before the property value is cleared.
  try {
    WMI2EventDataParser parser(report);
    WMI2EventID id = parser.GetEventID();
    if (id == WMI2EventID::Invalid) {
      LOG(ERROR) << "qmz::VeltraWMIEvent::OnEvent() Incorrect event id: " << static_cast<unsigned>(id);
      return;
    }
    uint8_t data = parser.GetData();
    VLOG(5) << "qmz::VeltraWMIEvent::OnEvent() Veltra WMI event received:\n"
            << "\tEvent ID  : " << static_cast<unsigned>(id) << "\n"
            << "\tEvent Data: " << static_cast<unsigned>(data);
    Dispatch(m_listeners, id, data);
  } catch (const std::runtime_error& error) {
    LOG(ERROR) << "WMI2EventSink::Indicate() exception occur:" << error.what();
  }
}

}  // namespace qmz
