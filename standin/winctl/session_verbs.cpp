// winctl session list
#include <iostream>

#include "core/sessions.h"
#include "core/text.h"
#include "verbs.h"

namespace {

const char* StateName(int state) {
  static const char* names[] = {"active",       "connected", "connectquery", "shadow", "disconnected",
                                "idle",         "listen",    "reset",        "down",   "init"};
  return state >= 0 && state < 10 ? names[state] : "unknown";
}

int Session(const winctl::Args& args) {
  if (args.size() == 1 && args[0] == "list") {
    auto table = winstandin::sessions::Load();
    std::cout << "console " << table.activeConsole << "\n";
    for (const auto& s : table.sessions) {
      std::cout << s.id << " " << winstandin::text::ToUtf8(s.winStationName) << " " << StateName(s.connectState)
                << "\n";
    }
    return 0;
  }
  return winctl::Usage("bad session command");
}

winctl::VerbRegistration g_session("session", "session list", Session);

}  // namespace
