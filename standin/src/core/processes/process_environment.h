// The environment of a running process, as it was given to the process at its start (/proc/PID/environ).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace winstandin::process_environment {

// "NAME=value" entries; nothing when the process does not exist or cannot be read.
std::optional<std::vector<std::string>> Of(uint32_t pid);

// The value of a variable in "NAME=value" entries.
std::optional<std::string> Value(const std::vector<std::string>& environment, const std::string& name);

// The value of a variable of a running process.
std::optional<std::string> ValueOf(uint32_t pid, const std::string& name);

// The entries of the calling process's environment as it stands now.
std::vector<std::string> Current();

}  // namespace winstandin::process_environment
