// WMI client and OLE Automation (BSTR, VARIANT, SAFEARRAY).
#pragma once

#include "Platform/com_api.h"

#if defined(_WIN32)
#include <oleauto.h>
#include <wbemidl.h>
#else
#include "winstandin/oleauto.h"
#include "winstandin/wbemidl.h"
#endif
