#include "PivaloService/Source/WMI/com_security.h"

#include "Platform/com_api.h"

namespace qmz {

bool InitialWMICOMRunTimeSecurity() {
  HRESULT hr = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                    RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
  return SUCCEEDED(hr);
}

}  // namespace qmz
