// The WMI locator: connections to the machine's namespaces (root\WMI only).
#include "core/base/text.h"
#include "ole32/ref_counted.h"
#include "wbem/firmware_state.h"
#include "wbem/services.h"
#include "winstandin/wbemcli.h"
#include "winstandin/winsvc.h"

namespace {

using winstandin::com::RefCounted;

// "root\WMI", also given with the local machine in front ("\\.\root\WMI"), in any case.
bool IsFirmwareNamespace(const wchar_t* name) {
  // Lowercased first, so the prefixes and the name both match in any case: "\\LOCALHOST\ROOT\Wmi"
  // ends up as "root\wmi".
  std::wstring wanted = winstandin::text::ToLower(name);
  for (const wchar_t* prefix : {L"\\\\.\\", L"\\\\localhost\\"}) {
    std::wstring start(prefix);
    if (wanted.compare(0, start.size(), start) == 0) wanted.erase(0, start.size());
  }
  return wanted == L"root\\wmi";
}

class Locator : public RefCounted<IWbemLocator> {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) override {
    return QueryOwn(riid, IID_IWbemLocator, ppvObject);
  }

  HRESULT STDMETHODCALLTYPE ConnectServer(const BSTR strNetworkResource, const BSTR, const BSTR, const BSTR, LONG,
                                          const BSTR, IWbemContext*, IWbemServices** ppNamespace) override {
    if (ppNamespace == nullptr) return WBEM_E_INVALID_PARAMETER;
    *ppNamespace = nullptr;
    // Checked before the name, so a disabled service reports that error even for a wrong
    // namespace.
    if (winstandin::firmware::WmiDisabled()) return HRESULT_FROM_WIN32(ERROR_SERVICE_DISABLED);
    if (strNetworkResource == nullptr || !IsFirmwareNamespace(strNetworkResource)) return WBEM_E_INVALID_NAMESPACE;
    *ppNamespace = new winstandin::wbem::Services();
    return WBEM_S_NO_ERROR;
  }

 private:
  ~Locator() override = default;
};

const bool g_registered = [] {
  // Runs once during static initialization, so CLSID_WbemLocator is registered before any code can
  // ask for it.
  winstandin::com::RegisterClass(CLSID_WbemLocator, CLSCTX_INPROC_SERVER, winstandin::com::CreateAndQuery<Locator>);
  return true;
}();

}  // namespace
