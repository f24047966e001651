// Test API: this process, and the processes it starts, run with another token while the object lives.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/accounts/accounts.h"

namespace winstandin::testing {

class ScopedToken {
 public:
  // Sets the token's variables in the environment; the destructor puts back what was there.
  explicit ScopedToken(const accounts::Token& token);
  ~ScopedToken();
  ScopedToken(const ScopedToken&) = delete;
  ScopedToken& operator=(const ScopedToken&) = delete;

  // A standard user, and the same user as an elevated administrator, in the session.
  static accounts::Token StandardUser(uint32_t session = 1);
  static accounts::Token ElevatedAdministrator(uint32_t session = 1);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> m_previous;
};

}  // namespace winstandin::testing
