// The Windows API of the system: the real SDK on Windows, the stand-in elsewhere.
#pragma once

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <windows.h>
#include <winternl.h>
#else
#include "winstandin/ntdef.h"
#include "winstandin/windows.h"
#endif
