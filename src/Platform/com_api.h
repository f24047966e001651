// COM: apartments, object creation, IUnknown.
#pragma once

#include "Platform/windows_api.h"

#if defined(_WIN32)
#include <objbase.h>
#else
#include "winstandin/objbase.h"
#endif
