// advapi32: SIDs and security descriptors from their text form. What ConvertStringSidToSidW and
// ConvertStringSecurityDescriptorToSecurityDescriptorW return is freed with LocalFree.
// The stand-in reads only the descriptors it can hold: a protected DACL ("D:P") of allow entries that give
// full access (KA, FA or GA, any inheritance flags) to LocalSystem (SY, S-1-5-18) or Administrators
// (BA, S-1-5-32-544). Any other text fails with ERROR_INVALID_PARAMETER, also where Windows would take it.
#pragma once

#include "securitybaseapi.h"
