// The system's cryptographic random source: BCryptGenRandom.
#pragma once

#include "Platform/windows_api.h"

#if defined(_WIN32)
#include <bcrypt.h>
#else
#include "winstandin/bcrypt.h"
#endif
