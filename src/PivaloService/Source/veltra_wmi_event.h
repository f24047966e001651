// The service's source of firmware hotkey events: WMI2Event reports decoded and handed to listeners.
#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>

#include "Common/channel_message.h"
#include "PivaloService/Source/com_ptr.h"
#include "Platform/wmi_api.h"

namespace qmz {

class WMISink;


// Called on COM worker threads, so implementations return quickly.
struct IVeltraWMIEventListener {
  virtual void OnFanStatusChanged(bool fanMax) = 0;
  virtual void OnTouchpadLocked(bool locked) = 0;
  virtual void OnFnLockChanged(bool on) = 0;
  virtual void OnMicrophoneKeyPressed() = 0;
  virtual void OnUsageModeChanged(UsageMode mode) = 0;
  virtual void OnCameraStatusChanged(bool on) = 0;

 protected:
  ~IVeltraWMIEventListener() = default;  // never deleted through the interface
};

// Byte 0 of a report. Ids without an operation (1 to 5, 27, 49, 50, 58) are decoded and traced only.
enum class WMI2EventID : uint8_t {
  TouchpadLock = 13,
  FanStatus = 48,
  FnLock = 51,
  MicrophoneKey = 52,
  UsageMode = 53,
  CameraStatus = 57,
  Invalid = 0xFF,
};

// A byte position inside a report; None when an id has no data byte.
enum class WMI2EventDataIndex : uint8_t {
  Byte10 = 10,
  Byte11 = 11,
  Byte12 = 12,
  Byte13 = 13,
  Byte23 = 23,
  Byte25 = 25,
  Byte27 = 27,
  Byte28 = 28,
  Byte29 = 29,
  Byte30 = 30,
  Byte31 = 31,
  None = 0xFF,
};

// The number of bytes of a WMI2Event report ("EventDetail").
constexpr LONG kWMI2EventReportSize = 32;

// Reads one report while its array data is locked. Throws std::runtime_error when the data cannot be locked.
class WMI2EventDataParser {
 public:
  explicit WMI2EventDataParser(SAFEARRAY* report);
  ~WMI2EventDataParser();
  WMI2EventDataParser(const WMI2EventDataParser&) = delete;
  WMI2EventDataParser& operator=(const WMI2EventDataParser&) = delete;

  WMI2EventID GetEventID() const;
  WMI2EventDataIndex GetDataIndex() const;
  // The data byte of the event; 255 (with an error line) when its id has no data position.
  uint8_t GetData() const;

 private:
  SAFEARRAY* m_report;
  const uint8_t* m_data;
};

// Subscribes to the firmware's WMI2Event in root\WMI and dispatches each report to the listeners.
// Order of use: construct, AddListener for each listener, Start; later Stop, then destroy.
class VeltraWMIEvent {
 public:
  VeltraWMIEvent();
  // Waits for deliveries still running in this object; none reaches it afterwards.
  ~VeltraWMIEvent();
  VeltraWMIEvent(const VeltraWMIEvent&) = delete;
  VeltraWMIEvent& operator=(const VeltraWMIEvent&) = delete;

  // Null and listeners already added are ignored. Listeners are not owned; add them before Start.
  void AddListener(IVeltraWMIEventListener* listener);

  // True when the subscription runs or was started before (also after a failed attempt, until Stop).
  bool Start();
  // Cancels the subscription when started and returns once no delivery runs in this object any more
  // (a Stop from inside a delivery does not wait for that one); nothing when not started.
  void Stop();

  // One delivery of WMI2Event objects, as IWbemObjectSink::Indicate receives it; decodes the first.
  void OnEvent(LONG count, IWbemClassObject** objects);

 private:
  std::atomic<bool> m_started{false};
  ComPtr<WMISink> m_sink;
  juce::ListenerList<IVeltraWMIEventListener> m_listeners;
};

}  // namespace qmz
