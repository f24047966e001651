// advapi32 ConvertStringSecurityDescriptorToSecurityDescriptorW.
#include "core/accounts/security_descriptor.h"
#include "winstandin/sddl.h"
#include "winstandin/winbase.h"

BOOL WINAPI ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR StringSecurityDescriptor,
                                                                  DWORD StringSDRevision,
                                                                  PSECURITY_DESCRIPTOR* SecurityDescriptor,
                                                                  PULONG SecurityDescriptorSize) {
  if (StringSecurityDescriptor == nullptr || SecurityDescriptor == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (StringSDRevision != SDDL_REVISION_1) {
    SetLastError(ERROR_UNKNOWN_REVISION);
    return FALSE;
  }
  const auto principals = winstandin::security_descriptor::FromText(StringSecurityDescriptor);
  if (!principals) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *SecurityDescriptor = winstandin::security_descriptor::Allocate(*principals, SecurityDescriptorSize);
  if (*SecurityDescriptor == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return TRUE;
}
