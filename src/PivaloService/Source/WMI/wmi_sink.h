// The sink of one asynchronous WMI call: a reference-counted IWbemObjectSink that hands every delivery
// of objects to a callback. It holds the services the call runs on and the unsecured-apartment stub
// that WMI calls; Cancel ends the call and lets go of both, breaking the cycle sink -> stub -> sink.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "PivaloService/Source/com_ptr.h"
#include "Platform/wmi_api.h"

namespace qmz {

class WMISink final : public IWbemObjectSink {
 public:
  using Callback = std::function<void(LONG count, IWbemClassObject** objects)>;

  // Starts with no reference: the creator takes the first one.
  explicit WMISink(Callback callback);

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  // The last reference cancels the call and deletes the sink.
  ULONG STDMETHODCALLTYPE Release() override;
  // Runs on the threads WMI calls in on, possibly several at once. No exception of the callback leaves it:
  // each is logged.
  HRESULT STDMETHODCALLTYPE Indicate(LONG lObjectCount, IWbemClassObject** apObjArray) override;
  HRESULT STDMETHODCALLTYPE SetStatus(LONG lFlags, HRESULT hResult, BSTR strParam,
                                      IWbemClassObject* pObjParam) override;

  // Ends the call when both the services and the stub are held, and releases them; true when there was
  // nothing to end or the cancel succeeded. Deliveries already under way may still arrive afterwards.
  bool Cancel();

  // No later delivery calls the callback; returns once the deliveries running it have returned (when
  // called from inside one of them, it does not wait for that one).
  void DetachCallback();

  // Written by the subscriber on the owner's thread.
  void SetServices(ComPtr<IWbemServices> services) { m_services = std::move(services); }
  void SetStub(ComPtr<IWbemObjectSink> stub) { m_stub = std::move(stub); }
  IWbemServices* GetServices() const { return m_services.Get(); }
  IWbemObjectSink* GetStub() const { return m_stub.Get(); }

 private:
  ~WMISink() = default;

  ComPtr<IWbemServices> m_services;
  ComPtr<IWbemObjectSink> m_stub;
  std::atomic<LONG> m_references{0};
  Callback m_callback;
  std::mutex m_callbackMutex;
  std::condition_variable m_callbackIdle;
  int m_callbacksRunning = 0;
  bool m_detached = false;
};

}  // namespace qmz
