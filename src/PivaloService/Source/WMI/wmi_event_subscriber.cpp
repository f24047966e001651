#include "PivaloService/Source/WMI/wmi_event_subscriber.h"

#include "PivaloService/Source/WMI/wmi_exception.h"
#include "PivaloService/Source/WMI/wmi_values.h"

namespace qmz {

ComPtr<IWbemServices> ConnectNamespace(IWbemLocator* locator, const std::wstring& nameSpace) {
  ScopedBstr resource(nameSpace.c_str());
  ComPtr<IWbemServices> services;
  HRESULT hr = locator->ConnectServer(resource.Get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                      services.Receive());
  if (FAILED(hr)) throw WMIException("ConnectServer() failed", hr);
  hr = CoSetProxyBlanket(services.Get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                         RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
  if (FAILED(hr)) throw WMIException("CoSetProxyBlanket() failed", hr);
  return services;
}

WMIEventSubscriber::WMIEventSubscriber(std::wstring nameSpace, std::wstring query)
    : m_namespace(std::move(nameSpace)), m_query(std::move(query)) {}

bool WMIEventSubscriber::Subscribe(const ComPtr<WMISink>& sink) {
  ComPtr<IWbemLocator> locator;
  if (FAILED(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                              locator.ReceiveVoid()))) {
    return false;
  }
  sink->SetServices(ConnectNamespace(locator.Get(), m_namespace));

  ComPtr<IUnsecuredApartment> apartment;
  if (CoCreateInstance(CLSID_UnsecuredApartment, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnsecuredApartment,
                       apartment.ReceiveVoid()) != S_OK) {
    return false;
  }
  ComPtr<IUnknown> stubObject;
  if (apartment->CreateObjectStub(sink.Get(), stubObject.Receive()) != S_OK) return false;
  ComPtr<IWbemObjectSink> stub;
  if (stubObject.As(IID_IWbemObjectSink, &stub) != S_OK) return false;
  sink->SetStub(stub);

  ScopedBstr language(L"WQL");
  ScopedBstr query(m_query.c_str());
  HRESULT hr = sink->GetServices()->ExecNotificationQueryAsync(language.Get(), query.Get(), WBEM_FLAG_SEND_STATUS,
                                                               nullptr, sink->GetStub());
  return SUCCEEDED(hr);
}

bool WMIEventSubscriber::Unsubscribe(const ComPtr<WMISink>& sink) { return sink ? sink->Cancel() : true; }

}  // namespace qmz
