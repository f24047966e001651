// COM security: the process-wide settings (once per process) and proxy blankets.
#include <atomic>

#include "core/objects/com_classes.h"

namespace {

std::atomic<bool> g_securityInitialised{false};

}  // namespace

HRESULT WINAPI CoInitializeSecurity(PSECURITY_DESCRIPTOR, LONG cAuthSvc, SOLE_AUTHENTICATION_SERVICE* asAuthSvc,
                                    void*, DWORD dwAuthnLevel, DWORD dwImpLevel, void*, DWORD, void*) {
  if (!winstandin::com::ThreadInApartment()) return CO_E_NOTINITIALIZED;
  if (cAuthSvc < -1 || (cAuthSvc > 0 && asAuthSvc == nullptr)) return E_INVALIDARG;
  if (dwAuthnLevel > RPC_C_AUTHN_LEVEL_PKT_PRIVACY || dwImpLevel > RPC_C_IMP_LEVEL_DELEGATE) return E_INVALIDARG;
  if (g_securityInitialised.exchange(true)) return RPC_E_TOO_LATE;
  return S_OK;
}

HRESULT WINAPI CoSetProxyBlanket(IUnknown* pProxy, DWORD, DWORD, OLECHAR*, DWORD dwAuthnLevel, DWORD dwImpLevel,
                                 RPC_AUTH_IDENTITY_HANDLE, DWORD) {
  if (pProxy == nullptr) return E_INVALIDARG;
  if (dwAuthnLevel > RPC_C_AUTHN_LEVEL_PKT_PRIVACY || dwImpLevel > RPC_C_IMP_LEVEL_DELEGATE) return E_INVALIDARG;
  return S_OK;
}
