#include "wbem/firmware_state.h"

#include <filesystem>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include "core/machine/machine.h"
#include "core/base/text.h"

namespace winstandin::firmware {

namespace {

// Paths relative to the machine directory, resolved with machine::Path; only the existence of the
// first two matters, the last two hold text.
constexpr const char* kWmiDisabledFile = "wmi/disabled";
constexpr const char* kMofFile = "firmware/mof_installed";
constexpr const char* kAnswerFile = "firmware/method_answer";
constexpr const char* kCallsFile = "firmware/method_calls";

}  // namespace

bool WmiDisabled() { return std::filesystem::exists(machine::Path(kWmiDisabledFile)); }

bool SetWmiDisabled(bool disabled) {
  // Enabling removes the file; std::filesystem::remove sets no error when the file is already
  // absent, so enabling twice still succeeds.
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

// Only the first line counts; no content, or an empty first line, reads as the default "0".
std::string MethodAnswer() {
  auto content = machine::ReadFile(machine::Path(kAnswerFile));
  if (!content) return "0";
  std::string answer = content->substr(0, content->find('\n'));
  return answer.empty() ? "0" : answer;
}

bool SetMethodAnswer(const std::string& answer) {
  VARIANT value;
  // The text is parsed here only as a check and the built VARIANT is cleared at once, so every
  // stored answer parses again later; a newline is refused because MethodAnswer would keep only
  // the part before it.
  if (answer.find('\n') != std::string::npos || !MethodAnswerValue(answer, &value)) return false;
  VariantClear(&value);
  return machine::WriteFileAtomic(machine::Path(kAnswerFile), answer + "\n");
}

bool MethodAnswerValue(const std::string& answer, VARIANT* value) {
  VariantInit(value);
  // VariantInit has already left the value as VT_EMPTY, which is what "empty" means.
  if (answer == "empty") return true;
  if (answer == "null") {
    value->vt = VT_NULL;
    return true;
  }
  // Without a colon the type is "" and the whole text is the number: "5" gives type "" and text
  // "5", "ui2:7" gives "ui2" and "7".
  auto colon = answer.find(':');
  std::string type = colon == std::string::npos ? "" : answer.substr(0, colon);
  std::string text = colon == std::string::npos ? answer : answer.substr(colon + 1);
  if (type == "bstr") {
    value->vt = VT_BSTR;
    value->bstrVal = SysAllocString(text::FromUtf8(text).c_str());
    return value->bstrVal != nullptr;
  }
  struct Range {
    VARTYPE vt;
    long long lowest;
    long long highest;
  };
  // A plain number is the firmware's own answer: an unsigned 32-bit value, returned as WMI returns a uint32.
  static const std::map<std::string, Range> ranges = {
      {"", {VT_I4, 0, 0xFFFFFFFFll}},          {"i1", {VT_I1, -128, 127}},
      {"i2", {VT_I2, -32768, 32767}},          {"i4", {VT_I4, -0x80000000ll, 0x7FFFFFFFll}},
      {"ui1", {VT_UI1, 0, 255}},               {"ui2", {VT_UI2, 0, 65535}},
      {"ui4", {VT_UI4, 0, 0xFFFFFFFFll}},      {"i8", {VT_I8, INT64_MIN, INT64_MAX}},
      {"bool", {VT_BOOL, 0, 1}},
  };
  // An unknown type or an empty number is refused, e.g. "i1:" or "x:3".
  auto range = ranges.find(type);
  if (range == ranges.end() || text.empty()) return false;
  long long number = 0;
  try {
    size_t used = 0;
    // Base 0 takes decimal, "0x" hex and leading-zero octal ("0x10" is 16); text left over
    // ("12abc") fails the size check, and no digits or a value outside long long throws.
    number = std::stoll(text, &used, 0);
    if (used != text.size()) return false;
  } catch (const std::exception&) {
    return false;
  }
  // Each type's own range: "ui1:256" fails, while a plain "4294967295" passes.
  if (number < range->second.lowest || number > range->second.highest) return false;
  value->vt = range->second.vt;
  switch (value->vt) {
    case VT_I1: value->cVal = static_cast<CHAR>(number); break;
    case VT_I2: value->iVal = static_cast<SHORT>(number); break;
    // Plain numbers and "i4" share VT_I4; going through uint32_t keeps the low 32 bits, so a plain
    // 4294967295 is stored as -1, the same bits a uint32 has.
    case VT_I4: value->lVal = static_cast<LONG>(static_cast<uint32_t>(number)); break;
    case VT_UI1: value->bVal = static_cast<BYTE>(number); break;
    case VT_UI2: value->uiVal = static_cast<USHORT>(number); break;
    case VT_UI4: value->ulVal = static_cast<ULONG>(number); break;
    case VT_I8: value->llVal = number; break;
    // Only VT_BOOL reaches here; 1 becomes VARIANT_TRUE and 0 VARIANT_FALSE.
    default: value->boolVal = number != 0 ? VARIANT_TRUE : VARIANT_FALSE; break;
  }
  return true;
}

bool RecordMethodCall(const std::string& line) {
  // Writers that take the same named lock append one at a time, so their lines do not interleave.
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
    // Blank lines are skipped.
    if (!line.empty()) calls.push_back(line);
  }
  return calls;
}

}  // namespace winstandin::firmware
