// kernel32: files (attributes, writing, moving, deleting) and the Windows folder.
#pragma once

#include "declare.h"
#include "windef.h"

typedef struct _OVERLAPPED OVERLAPPED, *LPOVERLAPPED;  // asynchronous writes are not offered

#define WINSTANDIN_CONST(type, name, value) constexpr type name = (type)(value);
#include "consts/kernel32_file.inc"
#undef WINSTANDIN_CONST

// CreateFileW makes a new file for writing (GENERIC_WRITE, CREATE_NEW or CREATE_ALWAYS; FILE_ATTRIBUTE_NORMAL).
// A file made with a security descriptor (sddl.h) is readable by its owner only (mode 0600), any other
// new file by everyone (0644); an existing file that CREATE_ALWAYS empties keeps its access, as on Windows.
// MoveFileExW renames within the machine's file system; a directory is neither moved nor replaced.
// GetSystemWindowsDirectoryW gives the machine directory's "Windows" folder, which holds the stand-in's
// explorer.exe (the session shell).
#include "signatures/fileapi.inc"
