#include "PivaloService/Source/WMI/wmi_helper.h"

#include <easylogging++.h>

#include "PivaloService/Source/WMI/wmi_values.h"
#include "PivaloService/Source/com_ptr.h"

namespace WMIHelper {

bool GetServiceObject(IWbemServices** services) {
  qmz::ComPtr<IWbemLocator> locator;
  HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                locator.ReceiveVoid());
  if (FAILED(hr)) {
    LOG(ERROR) << "Calling CoCreateInstance for IWbemLocator object failed";
    return false;
  }
  qmz::ScopedBstr nameSpace(L"root\\WMI");
  hr = locator->ConnectServer(nameSpace.Get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr, services);
  return SUCCEEDED(hr);
}

}  // namespace WMIHelper
