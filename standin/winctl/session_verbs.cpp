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

// NoSession's message, for a change that refuses.
bool Missing(uint32_t session) {
  NoSession(session);
  return false;
}

void Notify(uint32_t eventType, uint32_t session) { winstandin::scm::NotifySessionChange(eventType, session); }

// Changes the table under its lock and saves it; false (with the message) when the change refused or the
// table could not be written. The change gives the message itself when it refuses.
template <typename Change>
bool Update(Change change) {
  winstandin::machine::Lock lock("sessions");
  Table table = winstandin::sessions::Load();
  if (!change(table)) return false;
  return SaveTable(table);
}

// How the console leaves its session in a switch.
struct Leave {
  bool lock;        // a user's session is locked first (a user switch)
  bool disconnect;  // the session loses its WinStation
};

// The console passes from the session `leaving` (if any) to `arriving`, as Windows runs a switch: the
// leaving session (locked first in a user switch) leaves the console, which has no session for that moment;
// the arriving session takes the console with the WinStation "Console" (active with a user, else at the
// sign-in screen) and, when it was locked, is unlocked.
int Switch(std::optional<uint32_t> leaving, uint32_t arriving, Leave leave) {
  if (leaving && *leaving != arriving) {
    bool lock = false;
    if (!Update([&](Table& table) {
          Session* session = table.Find(*leaving);
          lock = leave.lock && session != nullptr && !session->user.empty() && !session->locked;
          if (lock) session->locked = true;
          return true;
        })) {
      return 1;
    }
    if (lock) Notify(WTS_SESSION_LOCK, *leaving);
    if (!Update([&](Table& table) {
          if (Session* session = table.Find(*leaving); session != nullptr && leave.disconnect) Disconnect(session);
          table.activeConsole = winstandin::sessions::kNoConsoleSession;
          return true;
        })) {
      return 1;
    }
    Notify(WTS_CONSOLE_DISCONNECT, *leaving);
  }
  bool unlock = false;
  if (!Update([&](Table& table) {
        Session* session = table.Find(arriving);
        if (session == nullptr) return Missing(arriving);
        session->connectState = session->user.empty() ? WTSConnected : WTSActive;
        session->winStationName = kConsoleWinStation;
        unlock = session->locked;
        session->locked = false;
        table.activeConsole = arriving;
        return true;
      })) {
    return 1;
  }
  Notify(WTS_CONSOLE_CONNECT, arriving);
  if (unlock) Notify(WTS_SESSION_UNLOCK, arriving);
  return 0;
}

// The session attached to the console now, if any.
std::optional<uint32_t> ConsoleSession() {
  const Table table = winstandin::sessions::Load();
  if (table.activeConsole == winstandin::sessions::kNoConsoleSession) return std::nullopt;
  return table.activeConsole;
}

// The display of a session; empty when it has none or does not exist.
std::string DisplayOf(std::optional<uint32_t> id) {
  Table table = winstandin::sessions::Load();
  const Session* session = id ? table.Find(*id) : nullptr;
  return session != nullptr ? session->display : std::string();
}

// A new session on the display that will show its sign-in screen once it takes the console; its id.
std::optional<uint32_t> AddSignInSession(const std::string& display) {
  std::optional<uint32_t> added;
  if (!Update([&](Table& table) {
        Session signIn;
        signIn.id = table.NewId();
        signIn.display = display;
        signIn.connectState = WTSDisconnected;
        table.sessions.push_back(signIn);
        added = signIn.id;
        return true;
      })) {
    return std::nullopt;
  }
  return added;
}

// winctl session connect ID|new: the session (`new`: a new one at the sign-in screen, whose id is printed,
// as a fast user switch to another user begins) takes the console.
int Connect(const std::string& id) {
  const std::optional<uint32_t> leaving = ConsoleSession();
  std::optional<uint32_t> arriving;
  if (id == "new") {
    arriving = AddSignInSession(DisplayOf(leaving));
    if (!arriving) return 1;
    std::cout << *arriving << "\n";
  } else {
    arriving = SessionId(id);
    if (!arriving) return winctl::Usage("bad session id");
    if (winstandin::sessions::Load().Find(*arriving) == nullptr) return NoSession(*arriving);  // nothing changed
  }
  return Switch(leaving, *arriving, Leave{true, true});
}

// winctl session console ID|none: only the table's console session changes (no session is attached with
// "none"); the session that leaves is told WTS_CONSOLE_DISCONNECT, the one that comes WTS_CONSOLE_CONNECT.
int Attach(const std::string& id) {
  std::optional<uint32_t> previous;
  std::optional<uint32_t> next;
  if (id != "none") {
    next = SessionId(id);
    if (!next) return winctl::Usage("bad session id");
  }
  if (!Update([&](Table& table) {
        if (table.activeConsole != winstandin::sessions::kNoConsoleSession) previous = table.activeConsole;
        if (next && table.Find(*next) == nullptr) return Missing(*next);
        table.activeConsole = next ? *next : winstandin::sessions::kNoConsoleSession;
        return true;
      })) {
    return 1;
  }
  if (previous && previous != next) Notify(WTS_CONSOLE_DISCONNECT, *previous);
  if (next && previous != next) Notify(WTS_CONSOLE_CONNECT, *next);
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
  Notify(WTS_SESSION_LOGON, *id);
  if (const uint32_t error = winstandin::session_shell::Start(*id, signedIn); error != 0) {
    std::cerr << "winctl: the shell of session " << *id << " did not start (error " << error << ")\n";
    return 1;
  }
  return 0;
}

// The session's processes end and the session with them (WTS_SESSION_LOGOFF). When it was the console's,
// the console then passes to the sign-in screen of a new session.
int Logoff(uint32_t id) {
  if (id == 0) return winctl::Usage("session 0 has no user");
  bool console = false;
  std::string display;
  {
    winstandin::machine::Lock lock("sessions");
    if (winstandin::sessions::Load().Find(id) == nullptr) return NoSession(id);
  }
  winstandin::session_shell::EndProcesses(id);
  if (!Update([&](Table& table) {
        const Session* session = table.Find(id);
        if (session == nullptr) return Missing(id);
        console = table.activeConsole == id;
        display = session->display;
        table.sessions.erase(std::remove_if(table.sessions.begin(), table.sessions.end(),
                                            [id](const Session& s) { return s.id == id; }),
                             table.sessions.end());
        return true;
      })) {
    return 1;
  }
  Notify(WTS_SESSION_LOGOFF, id);
  if (!console) return 0;
  const auto signIn = AddSignInSession(display);
  return signIn ? Switch(id, *signIn, Leave{false, false}) : 1;
}

// winctl session lock|unlock ID: a session with a user locks its desktop, or a locked one is unlocked.
int LockChange(uint32_t id, bool lock) {
  if (!Update([&](Table& table) {
        Session* session = table.Find(id);
        if (session == nullptr) return Missing(id);
        if (session->user.empty()) {
          std::cerr << "winctl: no user is signed in to session " << id << "\n";
          return false;
        }
        if (session->locked == lock) {
          std::cerr << "winctl: session " << id << (lock ? " is locked already\n" : " is not locked\n");
          return false;
        }
        session->locked = lock;
        return true;
      })) {
    return 1;
  }
  Notify(lock ? WTS_SESSION_LOCK : WTS_SESSION_UNLOCK, id);
  return 0;
}

// winctl session state ID STATE: the session's connect state alone changes; nothing is told.
int State(uint32_t id, int state) {
  return Update([&](Table& table) {
           Session* session = table.Find(id);
           if (session == nullptr) return Missing(id);
           session->connectState = state;
           return true;
         })
             ? 0
             : 1;
}

// The session loses its client, and stays signed in without a WinStation. A remote session is told
// WTS_REMOTE_DISCONNECT; the console's session leaves the console to the sign-in screen of a new session.
int DisconnectVerb(uint32_t id) {
  bool console = false;
  if (!Update([&](Table& table) {
        Session* session = table.Find(id);
        if (session == nullptr) return Missing(id);
        console = table.activeConsole == id;
        if (!console) Disconnect(session);
        return true;
      })) {
    return 1;
  }
  if (!console) {
    Notify(WTS_REMOTE_DISCONNECT, id);
    return 0;
  }
  const auto signIn = AddSignInSession(DisplayOf(id));
  return signIn ? Switch(id, *signIn, Leave{false, true}) : 1;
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
  if (args.size() == 2 && args[0] == "console") return Attach(args[1]);
  if (!args.empty() && args[0] == "logon") return Logon(args);
  if (args.size() == 2 && args[0] == "connect" && args[1] == "new") return Connect(args[1]);
  const auto id = args.size() >= 2 ? SessionId(args[1]) : std::nullopt;
  if (args.size() == 2 && id) {
    if (args[0] == "logoff") return Logoff(*id);
    if (args[0] == "lock") return LockChange(*id, true);
    if (args[0] == "unlock") return LockChange(*id, false);
    if (args[0] == "connect") return Connect(args[1]);
    if (args[0] == "disconnect") return DisconnectVerb(*id);
  }
  if (args.size() == 3 && args[0] == "state" && id) {
    const auto state = StateOf(args[2]);
    if (!state) return winctl::Usage("bad session state");
    return State(*id, *state);
  }
  return winctl::Usage("bad session command");
}

winctl::VerbRegistration g_session("session",
                                   "session list | logon ID [--display :N] [--user NAME] | logoff ID | lock ID | "
                                   "unlock ID | connect ID|new | disconnect ID | state ID STATE | console ID|none",
                                   Session);

}  // namespace
