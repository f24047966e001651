// bcrypt: the system's cryptographic random source.
#pragma once

#include "declare.h"
#include "ntdef.h"
#include "windef.h"

typedef PVOID BCRYPT_ALG_HANDLE;

#define WINSTANDIN_CONST(type, name, value) constexpr type name = (type)(value);
#include "consts/bcrypt.inc"
#undef WINSTANDIN_CONST

// BCryptGenRandom takes its bytes from the Linux kernel's random source (getrandom). Only the system's
// preferred generator is offered: no algorithm handle, BCRYPT_USE_SYSTEM_PREFERRED_RNG set.
#include "signatures/bcrypt.inc"
