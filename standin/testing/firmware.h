// Test API: the notebook firmware of the stand-in machine, driven from a test.
#pragma once

#include <cstdint>
#include <vector>

#include "winstandin/wbemcli.h"

namespace winstandin::testing {

// Delivers one WMI2Event whose "EventDetail" holds the bytes (any length) to every subscriber of the
// machine; returns once each has handled it, with the number of subscribers whose sink was called.
int RaiseFirmwareReport(const std::vector<uint8_t>& report);

// One delivery of several WMI2Event objects (none for an empty list), as above.
int RaiseFirmwareObjects(const std::vector<std::vector<uint8_t>>& reports);

// A WMI2Event object of this process whose "EventDetail" holds the bytes; one reference, the caller's.
IWbemClassObject* MakeFirmwareEventObject(const std::vector<uint8_t>& report);

// The number of the stand-in's COM objects alive in this process.
long LiveComObjects();

}  // namespace winstandin::testing
