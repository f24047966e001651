#include "Common/WMI/wmi_sink.h"

#include <easylogging++.h>

#include <exception>

namespace qmz {

WMISink::WMISink(Callback callback) : m_callback(std::move(callback)) {}

HRESULT WMISink::QueryInterface(REFIID riid, void** ppvObject) {
  if (ppvObject == nullptr) return E_POINTER;
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IWbemObjectSink)) {
    *ppvObject = static_cast<IWbemObjectSink*>(this);
    AddRef();
    return S_OK;
  }
  *ppvObject = nullptr;
  return E_NOINTERFACE;
}

ULONG WMISink::AddRef() { return static_cast<ULONG>(++m_references); }

ULONG WMISink::Release() {
  LONG left = --m_references;
  if (left == 0) {
    Cancel();
    m_callback = nullptr;
    m_stub.Reset();
    m_services.Reset();
    delete this;
  }
  return static_cast<ULONG>(left);
}

HRESULT WMISink::Indicate(LONG lObjectCount, IWbemClassObject** apObjArray) {
  if (lObjectCount < 1) return WBEM_S_NO_MORE_DATA;
  // Nothing may cross the COM boundary back into WMI: an exception there ends the process.
  try {
    if (m_callback) m_callback(lObjectCount, apObjArray);
  } catch (const std::exception& error) {
    LOG(ERROR) << "WMI2EventSink::Indicate() exception occur:" << error.what();
  } catch (...) {
    LOG(ERROR) << "WMI2EventSink::Indicate() exception occur:unknown exception";
  }
  return WBEM_S_NO_ERROR;
}

HRESULT WMISink::SetStatus(LONG, HRESULT, BSTR, IWbemClassObject*) { return WBEM_S_NO_ERROR; }

bool WMISink::Cancel() {
  if (!m_services || !m_stub) return true;
  // Emptied before the call, so whatever the cancel releases finds nothing left to cancel here.
  ComPtr<IWbemServices> services = std::move(m_services);
  ComPtr<IWbemObjectSink> stub = std::move(m_stub);
  HRESULT hr = services->CancelAsyncCall(stub.Get());
  return SUCCEEDED(hr);
}

}  // namespace qmz
