// winctl session list | logon | logoff | lock | unlock | connect | disconnect | state | console
#include <algorithm>
#include <iostream>
#include <optional>
#include <string>

#include "core/machine/machine.h"
#include "core/services/service_notify.h"
#include "core/sessions/session_shell.h"
#include "core/sessions/sessions.h"
#include "core/base/text.h"
#include "verbs.h"
#include "winstandin/wtsapi32.h"

namespace {

using winstandin::sessions::Session;
using winstandin::sessions::Table;

const char* const kStateNames[] = {"active", "connected", "connectquery", "shadow", "disconnected",
                                   "idle",   "listen",    "reset",        "down",   "init"};

const char* StateName(int state) { return state >= 0 && state < 10 ? kStateNames[state] : "unknown"; }

std::optional<int> StateOf(const std::string& name) {
  for (int state = 0; state < 10; ++state) {
    if (name == kStateNames[state]) return state;
  }
  return std::nullopt;
}

std::optional<uint32_t> SessionId(const std::string& id) {
  if (id.empty() || id.size() > 10 || id.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const unsigned long long number = std::stoull(id);
  if (number > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<uint32_t>(number);
}

// The WinStation of the session attached to the console; a disconnected session has none, as Windows
// lists them.
const wchar_t* const kConsoleWinStation = L"Console";

void Disconnect(Session* session) {
  session->connectState = WTSDisconnected;
  session->winStationName.clear();
}

int NoSession(uint32_t session) {
  std::cerr << "winctl: no session " << session << "\n";
  return 1;
}

bool SaveTable(const Table& table) {
  if (winstandin::sessions::Save(table)) return true;
  std::cerr << "winctl: cannot write the session table\n";
  return false;
}

bool SaveLocked(uint32_t id, bool locked) {
  if (winstandin::sessions::SetLocked(id, locked)) return true;
  std::cerr << "winctl: cannot write the sessions' lock state\n";
  return false;
}

// Attaches a session to the console ("none": no session is attached). The session that leaves the
// console is told WTS_CONSOLE_DISCONNECT, the one that comes WTS_CONSOLE_CONNECT; with `connect` the
// session also gets the WinStation "Console" (active with a user, else at the sign-in screen) and the one
// that leaves is disconnected. `connect new` is a fast user switch: the console attaches to a new session
// at the sign-in screen, whose id is printed.
int Attach(const std::string& id, bool connect) {
  std::optional<uint32_t> previous;
  std::optional<uint32_t> next;
  {
    winstandin::machine::Lock lock("sessions");
    Table table = winstandin::sessions::Load();
    if (table.activeConsole != winstandin::sessions::kNoConsoleSession) previous = table.activeConsole;
    if (id == "none" && !connect) {
      table.activeConsole = winstandin::sessions::kNoConsoleSession;
    } else {
      if (id == "new" && connect) {
        Session added;
        added.id = table.NewId();
        const Session* console = previous ? table.Find(*previous) : nullptr;
        added.display = console != nullptr ? console->display : std::string();
        table.sessions.push_back(added);
        next = added.id;
        std::cout << added.id << "\n";
      } else {
        next = SessionId(id);
      }
      if (!next) return winctl::Usage("bad session id");
      Session* session = table.Find(*next);
      if (session == nullptr) return NoSession(*next);
      if (connect) {
        session->connectState = session->user.empty() ? WTSConnected : WTSActive;
        session->winStationName = kConsoleWinStation;
        if (previous && *previous != *next) {
          if (Session* leaving = table.Find(*previous)) Disconnect(leaving);
        }
      }
      table.activeConsole = *next;
    }
    if (!SaveTable(table)) return 1;
  }
  if (previous && previous != next) winstandin::scm::NotifySessionChange(WTS_CONSOLE_DISCONNECT, *previous);
  if (next && (previous != next || connect)) winstandin::scm::NotifySessionChange(WTS_CONSOLE_CONNECT, *next);
  return 0;
}

// winctl session logon ID [--display :N] [--user NAME]: the user signs in to the session (a remote session
// is made when the table has none of that id), which becomes active; services are told, then the session's
// shell starts.
int Logon(const winctl::Args& args) {
  auto id = args.size() >= 2 ? SessionId(args[1]) : std::nullopt;
  if (!id || *id == 0) return winctl::Usage("bad session id");
  std::optional<std::string> display;
  std::optional<std::string> user;
  for (size_t i = 2; i < args.size(); i += 2) {
    if (i + 1 >= args.size() || args[i + 1].empty() || args[i + 1].find_first_of(" \t\n") != std::string::npos) {
      return winctl::Usage("bad logon option");
    }
    if (args[i] == "--display") {
      display = args[i + 1];
    } else if (args[i] == "--user") {
      user = args[i + 1];
    } else {
      return winctl::Usage("bad logon option");
    }
  }
  std::string signedIn;
  {
    winstandin::machine::Lock lock("sessions");
    Table table = winstandin::sessions::Load();
    Session* session = table.Find(*id);
    if (session == nullptr) {
      Session added;
      added.id = *id;
      added.winStationName = L"RDP-Tcp#" + std::to_wstring(*id);
      table.lastId = std::max(table.lastId, *id);
      table.sessions.push_back(added);
      session = &table.sessions.back();
    } else if (!session->user.empty()) {
      std::cerr << "winctl: a user is signed in to session " << *id << "\n";
      return 1;
    }
    session->connectState = WTSActive;
    if (user) session->user = *user;
    if (session->user.empty()) session->user = "user" + std::to_string(*id);
    if (display) session->display = *display;
    signedIn = session->user;
    if (!SaveTable(table)) return 1;
  }
  winstandin::scm::NotifySessionChange(WTS_SESSION_LOGON, *id);
  if (const uint32_t error = winstandin::session_shell::Start(*id, signedIn); error != 0) {
    std::cerr << "winctl: the shell of session " << *id << " did not start (error " << error << ")\n";
    return 1;
  }
  return 0;
}

// The session's processes end and the session with them. When it was the console's, the console shows
// the sign-in screen of a new session.
int Logoff(uint32_t id) {
  std::optional<uint32_t> console;
  {
    winstandin::machine::Lock lock("sessions");
    Table table = winstandin::sessions::Load();
    if (id == 0) return winctl::Usage("session 0 has no user");
    const Session* session = table.Find(id);
    if (session == nullptr) return NoSession(id);
    if (table.activeConsole == id) {
      Session signIn;
      signIn.id = table.NewId();
      signIn.winStationName = kConsoleWinStation;
      signIn.connectState = WTSConnected;
      signIn.display = session->display;
      table.activeConsole = signIn.id;
      console = signIn.id;
      table.sessions.push_back(signIn);
    }
    table.sessions.erase(std::remove_if(table.sessions.begin(), table.sessions.end(),
                                        [id](const Session& s) { return s.id == id; }),
                         table.sessions.end());
    if (!SaveTable(table) || !SaveLocked(id, false)) return 1;
  }
  winstandin::session_shell::EndProcesses(id);
  winstandin::scm::NotifySessionChange(WTS_SESSION_LOGOFF, id);
  if (console) winstandin::scm::NotifySessionChange(WTS_CONSOLE_CONNECT, *console);
  return 0;
}

// A change of the session's state alone, or of its lock, followed by the notification.
int Change(uint32_t id, std::optional<int> state, std::optional<uint32_t> eventType) {
  {
    winstandin::machine::Lock lock("sessions");
    Table table = winstandin::sessions::Load();
    Session* session = table.Find(id);
    if (session == nullptr) return NoSession(id);
    if ((eventType == WTS_SESSION_LOCK || eventType == WTS_SESSION_UNLOCK) &&
        !SaveLocked(id, eventType == WTS_SESSION_LOCK)) {
      return 1;
    }
    if (state) {
      session->connectState = *state;
      if (*state == WTSDisconnected && table.activeConsole == id) {
        table.activeConsole = winstandin::sessions::kNoConsoleSession;
      }
      if (!SaveTable(table)) return 1;
    }
  }
  if (eventType) winstandin::scm::NotifySessionChange(*eventType, id);
  return 0;
}

// The session loses its client: the console's (WTS_CONSOLE_DISCONNECT) or a remote one's
// (WTS_REMOTE_DISCONNECT). It stays signed in, without a WinStation.
int DisconnectVerb(uint32_t id) {
  uint32_t eventType = WTS_REMOTE_DISCONNECT;
  {
    winstandin::machine::Lock lock("sessions");
    Table table = winstandin::sessions::Load();
    Session* session = table.Find(id);
    if (session == nullptr) return NoSession(id);
    if (table.activeConsole == id) {
      eventType = WTS_CONSOLE_DISCONNECT;
      table.activeConsole = winstandin::sessions::kNoConsoleSession;
    }
    Disconnect(session);
    if (!SaveTable(table)) return 1;
  }
  winstandin::scm::NotifySessionChange(eventType, id);
  return 0;
}

int List() {
  Table table = winstandin::sessions::Load();
  std::cout << "console " << table.activeConsole << "\n";
  for (const auto& s : table.sessions) {
    std::cout << s.id << " " << winstandin::text::ToUtf8(s.winStationName) << " " << StateName(s.connectState) << " "
              << (s.user.empty() ? "-" : s.user) << " " << (s.display.empty() ? "-" : s.display) << "\n";
    for (const auto& process : winstandin::session_shell::ProcessesOf(s.id)) {
      const auto slash = process.executable.find_last_of('/');
      std::cout << "  " << process.pid << " " << process.executable.substr(slash + 1) << "\n";
    }
  }
  return 0;
}

int Session(const winctl::Args& args) {
  if (args.size() == 1 && args[0] == "list") return List();
  if (args.size() == 2 && args[0] == "console") return Attach(args[1], false);
  if (!args.empty() && args[0] == "logon") return Logon(args);
  if (args.size() == 2 && args[0] == "connect" && args[1] == "new") return Attach(args[1], true);
  const auto id = args.size() >= 2 ? SessionId(args[1]) : std::nullopt;
  if (args.size() == 2 && id) {
    if (args[0] == "logoff") return Logoff(*id);
    if (args[0] == "lock") return Change(*id, std::nullopt, WTS_SESSION_LOCK);
    if (args[0] == "unlock") return Change(*id, std::nullopt, WTS_SESSION_UNLOCK);
    if (args[0] == "connect") return Attach(args[1], true);
    if (args[0] == "disconnect") return DisconnectVerb(*id);
  }
  if (args.size() == 3 && args[0] == "state" && id) {
    const auto state = StateOf(args[2]);
    if (!state) return winctl::Usage("bad session state");
    return Change(*id, state, std::nullopt);
  }
  return winctl::Usage("bad session command");
}

winctl::VerbRegistration g_session("session",
                                   "session list | logon ID [--display :N] [--user NAME] | logoff ID | lock ID | "
                                   "unlock ID | connect ID|new | disconnect ID | state ID STATE | console ID|none",
                                   Session);

}  // namespace
