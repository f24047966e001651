#include "testing/firmware.h"

#include "core/objects/com_classes.h"
#include "wbem/event_delivery.h"

namespace winstandin::testing {

int RaiseFirmwareReport(const std::vector<uint8_t>& report) { return RaiseFirmwareObjects({report}); }

int RaiseFirmwareObjects(const std::vector<std::vector<uint8_t>>& reports) {
  return firmware::RaiseEvent(reports).delivered;
}

IWbemClassObject* MakeFirmwareEventObject(const std::vector<uint8_t>& report) {
  return firmware::MakeEventObject(report);
}

long LiveComObjects() { return com::LiveObject::Count(); }

}  // namespace winstandin::testing
