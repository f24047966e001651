// winctl firmware raise|mof|calls|answer: the notebook firmware behind WMI; winctl wmi: the WMI service.
#include <iostream>
#include <map>
#include <string>

#include "core/registry/registry_store.h"
#include "verbs.h"
#include "winstandin/winreg.h"
#include "wbem/event_delivery.h"
#include "wbem/firmware_state.h"

namespace {

using winstandin::firmware::Report;

constexpr size_t kReportSize = 32;
// The touchpad lock's event id and the position of its data byte (1: locked).
constexpr uint8_t kTouchpadEvent = 13;
constexpr size_t kTouchpadData = 29;

// The console user's touchpad setting, which Windows keeps in step with the touchpad lock.
bool SetTouchpadEnabled(bool enabled) {
  namespace reg = winstandin::registry;
  const std::wstring key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\PrecisionTouchPad\\Status";
  reg::Value value;
  value.type = REG_DWORD;
  value.data = {static_cast<uint8_t>(enabled ? 1 : 0), 0, 0, 0};
  return reg::CreateKey(reg::Hive::CurrentUser, key) && reg::SetValue(reg::Hive::CurrentUser, key, L"Enabled", value);
}

bool ParseHexReport(const std::string& hex, Report* report) {
  if (hex.size() != kReportSize * 2) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    std::string pair = hex.substr(i, 2);
    if (pair.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
    report->push_back(static_cast<uint8_t>(std::stoul(pair, nullptr, 16)));
  }
  return true;
}

// A report with the event id in byte 0 and, when the event has one, its data byte.
Report MakeReport(uint8_t id, int dataPosition = -1, uint8_t data = 0) {
  Report report(kReportSize, 0);
  report[0] = id;
  if (dataPosition >= 0) report[static_cast<size_t>(dataPosition)] = data;
  return report;
}

// The friendly forms: one event of the firmware's tables.
bool ParseFriendly(const winctl::Args& words, Report* report) {
  struct Form {
    uint8_t id;
    int position;
    std::map<std::string, uint8_t> values;
  };
  static const std::map<std::string, Form> forms = {
      {"fan", {48, 30, {{"max", 1}, {"normal", 0}}}},
      {"touchpad", {kTouchpadEvent, kTouchpadData, {{"locked", 1}, {"unlocked", 0}}}},
      {"fnlock", {51, 27, {{"on", 1}, {"off", 0}}}},
      {"mode", {53, 28, {{"turbo", 0}, {"game", 1}, {"normal", 2}}}},
      {"camera", {57, 25, {{"on", 1}, {"off", 0}}}},
  };
  if (words.size() == 1 && words[0] == "mic") {
    *report = MakeReport(52);
    return true;
  }
  if (words.size() != 2) return false;
  auto form = forms.find(words[0]);
  if (form == forms.end()) return false;
  auto value = form->second.values.find(words[1]);
  if (value == form->second.values.end()) return false;
  *report = MakeReport(form->second.id, form->second.position, value->second);
  return true;
}

int Raise(const winctl::Args& words) {
  Report report;
  bool parsed = words.size() == 1 && words[0] != "mic" ? ParseHexReport(words[0], &report)
                                                       : ParseFriendly(words, &report);
  if (!parsed) return winctl::Usage("firmware raise needs 64 hex digits or a friendly form");
  if (report[0] == kTouchpadEvent && !SetTouchpadEnabled(report[kTouchpadData] == 0)) {
    std::cerr << "winctl: cannot write the touchpad setting\n";
    return 1;
  }
  auto result = winstandin::firmware::RaiseEvent({report});
  std::cout << "delivered to " << result.delivered << " of " << result.subscribers << " subscribers\n";
  return 0;
}

int Mof(const winctl::Args& words) {
  if (words.size() != 1) return winctl::Usage("firmware mof needs install, uninstall or status");
  if (words[0] == "status") {
    std::cout << (winstandin::firmware::MofInstalled() ? "installed" : "not installed") << "\n";
    return 0;
  }
  if (words[0] != "install" && words[0] != "uninstall") return winctl::Usage("bad firmware mof command");
  // Silent on success: the install script runs with its output unread.
  if (!winstandin::firmware::SetMofInstalled(words[0] == "install")) {
    std::cerr << "winctl: cannot change the MOF registration\n";
    return 1;
  }
  return 0;
}

int Firmware(const winctl::Args& args) {
  if (args.empty()) return winctl::Usage("firmware needs an action");
  winctl::Args rest(args.begin() + 1, args.end());
  const std::string& action = args[0];
  if (action == "raise") return Raise(rest);
  if (action == "mof") return Mof(rest);
  if (action == "calls" && rest.empty()) {
    for (const auto& line : winstandin::firmware::MethodCalls()) std::cout << line << "\n";
    return 0;
  }
  if (action == "answer" && rest.size() == 1) {
    VARIANT value;
    if (!winstandin::firmware::MethodAnswerValue(rest[0], &value)) {
      return winctl::Usage("the answer is a 32-bit number, null, empty or TYPE:VALUE");
    }
    VariantClear(&value);
    return winstandin::firmware::SetMethodAnswer(rest[0]) ? 0 : 1;
  }
  Report report;
  if (ParseFriendly(args, &report)) return Raise(args);
  return winctl::Usage("bad firmware command");
}

int Wmi(const winctl::Args& args) {
  if (args.size() != 1) return winctl::Usage("wmi needs enable, disable or status");
  if (args[0] == "status") {
    std::cout << (winstandin::firmware::WmiDisabled() ? "disabled" : "enabled") << "\n";
    return 0;
  }
  if (args[0] != "enable" && args[0] != "disable") return winctl::Usage("bad wmi command");
  return winstandin::firmware::SetWmiDisabled(args[0] == "disable") ? 0 : 1;
}

winctl::VerbRegistration g_wmi("wmi", "wmi enable|disable|status", Wmi);

winctl::VerbRegistration g_firmware(
    "firmware",
    "firmware raise HEX32 | firmware [raise] fan max|normal | touchpad locked|unlocked | fnlock on|off | mic | "
    "mode turbo|game|normal | camera on|off | firmware mof install|uninstall|status | firmware calls | "
    "firmware answer N|null|empty|TYPE:VALUE",
    Firmware);

}  // namespace
