#include "core/machine/event_log.h"

#include <fstream>

#include "core/machine/machine.h"

namespace winstandin::event_log {

void Record(uint32_t eventId, const std::string& source, const std::string& message) {
  machine::Lock lock("eventlog");
  std::ofstream(machine::Path("eventlog/System"), std::ios::app)
      << eventId << " " << source << ": " << message << "\n";
}

std::vector<std::string> Entries() {
  std::vector<std::string> entries;
  std::ifstream in(machine::Path("eventlog/System"));
  std::string line;
  while (std::getline(in, line)) entries.push_back(line);
  return entries;
}

}  // namespace winstandin::event_log
