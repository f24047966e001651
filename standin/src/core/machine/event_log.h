// The machine's System event log: what the control manager records (a handler that did not answer in
// time), one entry a line in "eventlog/System" of the machine directory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace winstandin::event_log {

// Appends "ID SOURCE: MESSAGE".
void Record(uint32_t eventId, const std::string& source, const std::string& message);

// The entries in the order they were recorded.
std::vector<std::string> Entries();

}  // namespace winstandin::event_log
