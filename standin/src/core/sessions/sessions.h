// The machine's session table and active console session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace winstandin::sessions {

constexpr uint32_t kNoConsoleSession = 0xFFFFFFFF;

// The environment variable through which a process's session passes to its children.
constexpr const char* kSessionVariable = "WINSTANDIN_SESSION";

struct Session {
  uint32_t id = 0;
  std::wstring winStationName;
  int connectState = 0;  // a WTS_CONNECTSTATE_CLASS value
  std::string user;      // the account signed in to the session; empty for session 0
  std::string display;   // the session's X display ("" when it has none)
  bool locked = false;   // the user's desktop is locked (the secure desktop shows)
};

struct Table {
  uint32_t activeConsole = kNoConsoleSession;
  uint32_t lastId = 1;  // the highest session id given so far
  std::vector<Session> sessions;

  Session* Find(uint32_t id);
  // A session id that was never given on this machine.
  uint32_t NewId();
};

// A machine that was never written to (or was shut down) has session 0 ("Services", disconnected) and the
// console session 1 ("Console") at the sign-in screen: connected, no user, on the display of $DISPLAY.
Table Load();
// Forgets the table: the machine's next start has the sessions of a fresh machine.
bool Reset();
bool Save(const Table& table);

// Whether the session's desktop is locked: from `winctl session lock` (or a user switch away from it) until
// its unlock or log-off.
bool IsLocked(uint32_t id);

// The session of a running process: its WINSTANDIN_SESSION, else the active console session (a process
// started from outside the stand-in, like a user's terminal). Nothing when the process does not exist.
std::optional<uint32_t> OfProcess(uint32_t pid);

}  // namespace winstandin::sessions
