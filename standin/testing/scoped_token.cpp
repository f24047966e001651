#include "scoped_token.h"

#include <cstdlib>

namespace winstandin::testing {

ScopedToken::ScopedToken(const accounts::Token& token) {
  for (const std::string& assignment : accounts::EnvironmentOf(token)) {
    const auto equals = assignment.find('=');
    const std::string name = assignment.substr(0, equals);
    const char* previous = std::getenv(name.c_str());
    m_previous.emplace_back(name, previous != nullptr ? std::optional<std::string>(previous) : std::nullopt);
    ::setenv(name.c_str(), assignment.substr(equals + 1).c_str(), 1);
  }
}

ScopedToken::~ScopedToken() {
  for (const auto& [name, value] : m_previous) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

accounts::Token ScopedToken::StandardUser(uint32_t session) {
  accounts::Token token;
  token.user = "standard";
  token.session = session;
  token.integrity = accounts::kMediumIntegrity;
  token.elevated = false;
  return token;
}

accounts::Token ScopedToken::ElevatedAdministrator(uint32_t session) {
  accounts::Token token = StandardUser(session);
  token.user = "admin";
  token.integrity = accounts::kHighIntegrity;
  token.elevated = true;
  return token;
}

}  // namespace winstandin::testing
