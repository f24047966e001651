#include "wbem/firmware_state.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/machine.h"

namespace winstandin::firmware {

namespace {

constexpr const char* kWmiDisabledFile = "wmi/disabled";
constexpr const char* kMofFile = "firmware/mof_installed";
constexpr const char* kAnswerFile = "firmware/method_answer";
constexpr const char* kCallsFile = "firmware/method_calls";

}  // namespace

bool WmiDisabled() { return std::filesystem::exists(machine::Path(kWmiDisabledFile)); }

bool SetWmiDisabled(bool disabled) {
  if (disabled) return machine::WriteFileAtomic(machine::Path(kWmiDisabledFile), "disabled\n");
  std::error_code ec;
  std::filesystem::remove(machine::Path(kWmiDisabledFile), ec);
  return !ec;
}

bool MofInstalled() { return std::filesystem::exists(machine::Path(kMofFile)); }

bool SetMofInstalled(bool installed) {
  if (installed) return machine::WriteFileAtomic(machine::Path(kMofFile), "WMI2Wireless\n");
  std::error_code ec;
  std::filesystem::remove(machine::Path(kMofFile), ec);
  return !ec;
}

uint32_t MethodAnswer() {
  auto content = machine::ReadFile(machine::Path(kAnswerFile));
  if (!content) return 0;
  try {
    return static_cast<uint32_t>(std::stoul(*content));
  } catch (const std::exception&) {
    return 0;
  }
}

bool SetMethodAnswer(uint32_t answer) {
  return machine::WriteFileAtomic(machine::Path(kAnswerFile), std::to_string(answer) + "\n");
}

bool RecordMethodCall(const std::string& line) {
  machine::Lock lock("firmware_calls");
  std::ofstream out(machine::Path(kCallsFile), std::ios::app | std::ios::binary);
  out << line << "\n";
  return static_cast<bool>(out);
}

std::vector<std::string> MethodCalls() {
  std::vector<std::string> calls;
  auto content = machine::ReadFile(machine::Path(kCallsFile));
  if (!content) return calls;
  std::istringstream lines(*content);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty()) calls.push_back(line);
  }
  return calls;
}

}  // namespace winstandin::firmware
