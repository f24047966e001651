// advapi32: tokens and SIDs.
#pragma once

#include "declare.h"
#include "windef.h"

#define WINSTANDIN_CONST(type, name, value) constexpr type name = (type)(value);
#include "consts/advapi32_token.inc"
#include "consts/advapi32_security.inc"
#undef WINSTANDIN_CONST

typedef PVOID PSID;
typedef PVOID PSECURITY_DESCRIPTOR;
typedef DWORD SECURITY_INFORMATION;

typedef enum _TOKEN_TYPE { TokenPrimary = 1, TokenImpersonation } TOKEN_TYPE;

typedef enum _SECURITY_IMPERSONATION_LEVEL {
  SecurityAnonymous,
  SecurityIdentification,
  SecurityImpersonation,
  SecurityDelegation
} SECURITY_IMPERSONATION_LEVEL;

// The classes the stand-in knows; GetTokenInformation supports TokenUser and TokenSessionId,
// SetTokenInformation TokenSessionId and TokenIntegrityLevel.
typedef enum _TOKEN_INFORMATION_CLASS {
  TokenUser = 1,
  TokenSessionId = 12,
  TokenIntegrityLevel = 25,
} TOKEN_INFORMATION_CLASS;

typedef struct _SID_AND_ATTRIBUTES {
  PSID Sid;
  DWORD Attributes;
} SID_AND_ATTRIBUTES, *PSID_AND_ATTRIBUTES;

typedef struct _TOKEN_USER {
  SID_AND_ATTRIBUTES User;
} TOKEN_USER, *PTOKEN_USER;

typedef struct _TOKEN_MANDATORY_LABEL {
  SID_AND_ATTRIBUTES Label;
} TOKEN_MANDATORY_LABEL, *PTOKEN_MANDATORY_LABEL;

// A token holds a user, a session, an integrity level and the elevation. Moving a token to another
// session (TokenSessionId) and raising its integrity level need SeTcbPrivilege, which LocalSystem alone
// holds; others get ERROR_PRIVILEGE_NOT_HELD. EqualSid compares two well-formed SIDs.
#include "signatures/securitybaseapi.inc"
