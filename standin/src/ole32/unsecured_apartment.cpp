// The unsecured apartment: object stubs through which another process calls back into a sink.
#include "ole32/ref_counted.h"
#include "winstandin/wbemcli.h"

namespace {

using winstandin::com::RefCounted;

// Forwards the sink calls to the wrapped object and holds a reference to it while the stub lives.
class ObjectStub : public RefCounted<IWbemObjectSink> {
 public:
  // Takes over the caller's reference on the sink.
  explicit ObjectStub(IWbemObjectSink* sink) : m_sink(sink) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) override {
    return QueryOwn(riid, IID_IWbemObjectSink, ppvObject);
  }
  HRESULT STDMETHODCALLTYPE Indicate(LONG lObjectCount, IWbemClassObject** apObjArray) override {
    return m_sink->Indicate(lObjectCount, apObjArray);
  }
  HRESULT STDMETHODCALLTYPE SetStatus(LONG lFlags, HRESULT hResult, BSTR strParam,
                                      IWbemClassObject* pObjParam) override {
    return m_sink->SetStatus(lFlags, hResult, strParam, pObjParam);
  }

 private:
  ~ObjectStub() override { m_sink->Release(); }

  IWbemObjectSink* m_sink;
};

class UnsecuredApartment : public RefCounted<IUnsecuredApartment> {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) override {
    return QueryOwn(riid, IID_IUnsecuredApartment, ppvObject);
  }

  HRESULT STDMETHODCALLTYPE CreateObjectStub(IUnknown* pObject, IUnknown** ppStub) override {
    if (ppStub == nullptr) return E_POINTER;
    *ppStub = nullptr;
    if (pObject == nullptr) return E_INVALIDARG;
    IWbemObjectSink* sink = nullptr;
    HRESULT hr = pObject->QueryInterface(IID_IWbemObjectSink, reinterpret_cast<void**>(&sink));
    if (FAILED(hr) || sink == nullptr) return E_NOINTERFACE;
    *ppStub = new ObjectStub(sink);
    return S_OK;
  }

 private:
  ~UnsecuredApartment() override = default;
};

const bool g_registered = [] {
  winstandin::com::RegisterClass(CLSID_UnsecuredApartment, CLSCTX_LOCAL_SERVER,
                                 winstandin::com::CreateAndQuery<UnsecuredApartment>);
  return true;
}();

}  // namespace
