// winctl session list | session console ID|none
#include <iostream>
#include <string>

#include "core/machine.h"
#include "core/sessions.h"
#include "core/text.h"
#include "verbs.h"

namespace {

const char* StateName(int state) {
  static const char* names[] = {"active",       "connected", "connectquery", "shadow", "disconnected",
                                "idle",         "listen",    "reset",        "down",   "init"};
  return state >= 0 && state < 10 ? names[state] : "unknown";
}

// Attaches a session of the table to the console ("none": no session is attached), as a switch of the
// console's user does; the sessions' own states stay as they are.
int SetConsole(const std::string& id) {
  winstandin::machine::Lock lock("sessions");
  auto table = winstandin::sessions::Load();
  if (id == "none") {
    table.activeConsole = winstandin::sessions::kNoConsoleSession;
  } else {
    if (id.empty() || id.size() > 10 || id.find_first_not_of("0123456789") != std::string::npos) {
      return winctl::Usage("bad session id");
    }
    const unsigned long long number = std::stoull(id);
    if (number > 0xFFFFFFFFull) return winctl::Usage("bad session id");
    const auto session = static_cast<uint32_t>(number);
    if (table.Find(session) == nullptr) {
      std::cerr << "winctl: no session " << session << "\n";
      return 1;
    }
    table.activeConsole = session;
  }
  if (!winstandin::sessions::Save(table)) {
    std::cerr << "winctl: cannot write the session table\n";
    return 1;
  }
  return 0;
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
  if (args.size() == 2 && args[0] == "console") return SetConsole(args[1]);
  return winctl::Usage("bad session command");
}

winctl::VerbRegistration g_session("session", "session list | session console ID|none", Session);

}  // namespace
