#include "PivaloService/Source/WMI/wmi_sink.h"

#include <easylogging++.h>

#include <exception>
#include <utility>

namespace qmz {

namespace {

// The sink whose callback this thread is running, if any.
thread_local const WMISink* t_runningSink = nullptr;

}  // namespace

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
  {
    std::lock_guard<std::mutex> lock(m_callbackMutex);
    if (m_detached || !m_callback) return WBEM_S_NO_ERROR;
    ++m_callbacksRunning;
  }
  const WMISink* outer = std::exchange(t_runningSink, this);
  // Nothing may cross the COM boundary back into WMI: an exception there ends the process.
  try {
    m_callback(lObjectCount, apObjArray);
  } catch (const std::exception& error) {
    LOG(ERROR) << "WMI2EventSink::Indicate() exception occur:" << error.what();
  } catch (...) {
    LOG(ERROR) << "WMI2EventSink::Indicate() exception occur:unknown exception";
  }
  t_runningSink = outer;
  std::lock_guard<std::mutex> lock(m_callbackMutex);
  --m_callbacksRunning;
  m_callbackIdle.notify_all();
  return WBEM_S_NO_ERROR;
}

HRESULT WMISink::SetStatus(LONG, HRESULT, BSTR, IWbemClassObject*) { return WBEM_S_NO_ERROR; }

void WMISink::DetachCallback() {
  std::unique_lock<std::mutex> lock(m_callbackMutex);
  m_detached = true;
  const int own = t_runningSink == this ? 1 : 0;
  m_callbackIdle.wait(lock, [this, own] { return m_callbacksRunning <= own; });
}

bool WMISink::Cancel() {
  if (!m_services || !m_stub) return true;
  // Emptied before the call, so whatever the cancel releases finds nothing left to cancel here.
  ComPtr<IWbemServices> services = std::move(m_services);
  ComPtr<IWbemObjectSink> stub = std::move(m_stub);
  HRESULT hr = services->CancelAsyncCall(stub.Get());
  return SUCCEEDED(hr);
}

}  // namespace qmz
