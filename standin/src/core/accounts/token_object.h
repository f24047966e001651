// Token handles: a copy of a process's token (core/accounts/accounts.h) with the handle's access and kind.
#pragma once

#include "core/accounts/accounts.h"
#include "core/objects/handles.h"
#include "winstandin/securitybaseapi.h"

namespace winstandin::tokens {

class TokenObject : public handles::KernelObject {
 public:
  TokenObject(accounts::Token token, ACCESS_MASK access, TOKEN_TYPE type)
      : m_token(std::move(token)), m_access(access), m_type(type) {}

  accounts::Token& Token() { return m_token; }
  ACCESS_MASK Access() const { return m_access; }
  TOKEN_TYPE Type() const { return m_type; }

 private:
  accounts::Token m_token;
  ACCESS_MASK m_access;
  TOKEN_TYPE m_type;
};

}  // namespace winstandin::tokens
