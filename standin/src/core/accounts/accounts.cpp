#include "core/accounts/accounts.h"

#include <unistd.h>

#include <sstream>

#include "core/machine/machine.h"
#include "core/processes/process_environment.h"
#include "core/sessions/sessions.h"

namespace winstandin::accounts {

namespace {

bool IsTokenVariable(const std::string& entry) {
  for (const char* name : {kUserVariable, kIntegrityVariable, kElevatedVariable, sessions::kSessionVariable}) {
    const std::string prefix = std::string(name) + "=";
    if (entry.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

Token FromEnvironment(const std::vector<std::string>& environment, uint32_t session) {
  auto user = process_environment::Value(environment, kUserVariable);
  if (!user) {
    Token token = ConsoleUser();
    token.session = session;
    return token;
  }
  Token token;
  token.user = *user;
  token.session = session;
  token.integrity = process_environment::Value(environment, kIntegrityVariable).value_or(kMediumIntegrity);
  token.elevated = process_environment::Value(environment, kElevatedVariable).value_or("0") == "1";
  return token;
}

}  // namespace

std::string SidOf(const std::string& user) {
  if (user == kLocalSystem) return "S-1-5-18";
  // A relative id from the name (FNV-1a), above the ids that Windows keeps for its own accounts.
  uint32_t hash = 2166136261u;
  for (unsigned char c : user) hash = (hash ^ c) * 16777619u;
  return "S-1-5-21-3623811015-3361044348-30300820-" + std::to_string(1000 + hash % 1000000000u);
}

Token LocalSystem() {
  Token token;
  token.user = kLocalSystem;
  token.session = 0;
  token.integrity = kSystemIntegrity;
  token.elevated = true;
  return token;
}

Token ConsoleUser() {
  auto table = sessions::Load();
  Token token;
  token.session = table.activeConsole;
  const auto* session = table.Find(table.activeConsole);
  token.user = session != nullptr ? session->user : std::string();
  token.integrity = kHighIntegrity;
  token.elevated = true;
  return token;
}

std::optional<Token> OfProcess(uint32_t pid) {
  auto environment = process_environment::Of(pid);
  auto session = sessions::OfProcess(pid);
  if (!environment || !session) return std::nullopt;
  return FromEnvironment(*environment, *session);
}

// The process's own environment as it stands now (a test may have changed it since the start).
Token OfCurrentProcess() {
  const std::vector<std::string> environment = process_environment::Current();
  uint32_t session = sessions::Load().activeConsole;
  if (auto value = process_environment::Value(environment, sessions::kSessionVariable)) {
    try {
      session = static_cast<uint32_t>(std::stoul(*value));
    } catch (...) {
    }
  }
  return FromEnvironment(environment, session);
}

std::vector<std::string> EnvironmentOf(const Token& token) {
  return {std::string(kUserVariable) + "=" + token.user,
          std::string(kIntegrityVariable) + "=" + token.integrity,
          std::string(kElevatedVariable) + "=" + (token.elevated ? "1" : "0"),
          std::string(sessions::kSessionVariable) + "=" + std::to_string(token.session)};
}

std::vector<std::string> WithToken(const std::vector<std::string>& environment, const Token& token) {
  std::vector<std::string> result;
  for (const auto& entry : environment) {
    if (!IsTokenVariable(entry)) result.push_back(entry);
  }
  for (auto& entry : EnvironmentOf(token)) result.push_back(std::move(entry));
  return result;
}

}  // namespace winstandin::accounts
