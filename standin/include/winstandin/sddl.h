// advapi32: SIDs from their text form. The SID that ConvertStringSidToSidW returns is freed with LocalFree.
#pragma once

#include "securitybaseapi.h"
