// Accounts and tokens: who a process runs as. A process's token passes to its children through the
// environment (with the session, sessions::kSessionVariable); a process started from outside the stand-in
// has none of these variables and is the console session's user, elevated.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace winstandin::accounts {

constexpr const char* kUserVariable = "WINSTANDIN_USER";
constexpr const char* kIntegrityVariable = "WINSTANDIN_INTEGRITY";
constexpr const char* kElevatedVariable = "WINSTANDIN_ELEVATED";

// The account that services run as.
constexpr const char* kLocalSystem = "SYSTEM";

// Mandatory integrity levels, as SID text.
constexpr const char* kSystemIntegrity = "S-1-16-16384";
constexpr const char* kHighIntegrity = "S-1-16-12288";
constexpr const char* kMediumIntegrity = "S-1-16-8192";

struct Token {
  std::string user;
  uint32_t session = 0;
  std::string integrity = kMediumIntegrity;
  bool elevated = false;

  // Only LocalSystem holds SeTcbPrivilege (needed to move a token to another session).
  bool HoldsTcbPrivilege() const { return user == kLocalSystem; }
  bool IsLocalSystem() const { return user == kLocalSystem; }
};

// The SID of an account, as text: LocalSystem's is "S-1-5-18"; each other account has one of this machine's
// domain ("S-1-5-21-...") with a relative id of its own.
std::string SidOf(const std::string& user);

// The token of LocalSystem in session 0, as the control manager gives its services.
Token LocalSystem();

// The token of a process started from outside the stand-in: the active console session's user, elevated.
Token ConsoleUser();

// The token of a running process; nothing when it does not exist.
std::optional<Token> OfProcess(uint32_t pid);
Token OfCurrentProcess();

// "NAME=value" assignments that give a child process the token (session included).
std::vector<std::string> EnvironmentOf(const Token& token);

// A copy of an environment ("NAME=value" entries) with the token's variables replaced by the token's.
std::vector<std::string> WithToken(const std::vector<std::string>& environment, const Token& token);

}  // namespace winstandin::accounts
