// Processes, tokens, environment blocks and the shell's program start.
#pragma once

#include "Platform/windows_api.h"

#if defined(_WIN32)
#include <tlhelp32.h>
#include <userenv.h>
#include <sddl.h>
#include <shellapi.h>
#else
#include "winstandin/sddl.h"
#include "winstandin/shellapi.h"
#include "winstandin/tlhelp32.h"
#include "winstandin/userenv.h"
#endif
