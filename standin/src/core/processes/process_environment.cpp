/*
 * Reads process environments as lists of "NAME=value" strings. Another process's list comes from
 * its /proc environ file, split at null bytes; the caller's comes from the live environ array.
 */
#include "core/processes/process_environment.h"

#include <sstream>

#include "core/machine/machine.h"

extern char** environ;

namespace winstandin::process_environment {

std::optional<std::vector<std::string>> Of(uint32_t pid) {
  auto content = machine::ReadFile("/proc/" + std::to_string(pid) + "/environ");
  if (!content) return std::nullopt;
  std::vector<std::string> entries;
  std::istringstream in(*content);
  std::string entry;
  while (std::getline(in, entry, '\0')) entries.push_back(entry);
  return entries;
}

std::optional<std::string> Value(const std::vector<std::string>& environment, const std::string& name) {
  const std::string prefix = name + "=";
  for (const auto& entry : environment) {
    // The first matching entry wins, and names are compared case-sensitively.
    if (entry.compare(0, prefix.size(), prefix) == 0) return entry.substr(prefix.size());
  }
  return std::nullopt;
}

std::optional<std::string> ValueOf(uint32_t pid, const std::string& name) {
  auto environment = Of(pid);
  if (!environment) return std::nullopt;
  return Value(*environment, name);
}

std::vector<std::string> Current() {
  std::vector<std::string> entries;
  // environ is checked for null as well as its terminating null entry.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

}  // namespace winstandin::process_environment
