// The stand-in's windows.h: the families that <windows.h> brings on Windows.
#pragma once

#include "windef.h"
#include "winbase.h"
#include "fileapi.h"
#include "processthreadsapi.h"
#include "securitybaseapi.h"
#include "winreg.h"
#include "winsvc.h"
#include "winuser.h"
