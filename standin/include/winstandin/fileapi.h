// kernel32: file attributes and the Windows folder.
#pragma once

#include "declare.h"
#include "windef.h"

#define WINSTANDIN_CONST(type, name, value) constexpr type name = (type)(value);
#include "consts/kernel32_file.inc"
#undef WINSTANDIN_CONST

// GetSystemWindowsDirectoryW gives the machine directory's "Windows" folder, which holds the stand-in's
// explorer.exe (the session shell).
#include "signatures/fileapi.inc"
