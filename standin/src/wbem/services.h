// The namespace root\WMI of the stand-in: the firmware's event class WMI2Event and, once its MOF is
// installed, the method class WMI2Wireless.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "ole32/ref_counted.h"
#include "wbem/event_delivery.h"
#include "winstandin/wbemcli.h"

namespace winstandin::wbem {

// The namespace object that the locator's ConnectServer hands out. Only QueryInterface, GetObject,
// ExecMethod, ExecNotificationQueryAsync and CancelAsyncCall do work; every other method returns
// WBEM_E_NOT_SUPPORTED.
class Services : public com::RefCounted<IWbemServices> {
 public:
  // Starts with no subscriptions.
  Services() = default;

  // Answers through QueryOwn for IID_IWbemServices.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) override;
  HRESULT STDMETHODCALLTYPE OpenNamespace(const BSTR strNamespace, LONG lFlags, IWbemContext* pCtx,
                                          IWbemServices** ppWorkingNamespace, IWbemCallResult** ppResult) override;
  // Removes and cancels the first subscription whose handler is this exact sink pointer, or
  // returns WBEM_E_NOT_FOUND. It does not wait for deliveries in progress.
  HRESULT STDMETHODCALLTYPE CancelAsyncCall(IWbemObjectSink* pSink) override;
  HRESULT STDMETHODCALLTYPE QueryObjectSink(LONG lFlags, IWbemObjectSink** ppResponseHandler) override;
  // Takes a bare class name in any case and returns a newly built class definition; the call
  // result, when given, is set to null and never filled.
  HRESULT STDMETHODCALLTYPE GetObject(const BSTR strObjectPath, LONG lFlags, IWbemContext* pCtx,
                                      IWbemClassObject** ppObject, IWbemCallResult** ppCallResult) override;
  HRESULT STDMETHODCALLTYPE GetObjectAsync(const BSTR strObjectPath, LONG lFlags, IWbemContext* pCtx,
                                           IWbemObjectSink* pResponseHandler) override;
  HRESULT STDMETHODCALLTYPE PutClass(IWbemClassObject* pObject, LONG lFlags, IWbemContext* pCtx,
                                     IWbemCallResult** ppCallResult) override;
  HRESULT STDMETHODCALLTYPE PutClassAsync(IWbemClassObject* pObject, LONG lFlags, IWbemContext* pCtx,
                                          IWbemObjectSink* pResponseHandler) override;
  HRESULT STDMETHODCALLTYPE DeleteClass(const BSTR strClass, LONG lFlags, IWbemContext* pCtx,
                                        IWbemCallResult** ppCallResult) override;
  HRESULT STDMETHODCALLTYPE DeleteClassAsync(const BSTR strClass, LONG lFlags, IWbemContext* pCtx,
                                             IWbemObjectSink* pResponseHandler) override;
  HRESULT STDMETHODCALLTYPE CreateClassEnum(const BSTR strSuperclass, LONG lFlags, IWbemContext* pCtx,
                                            IEnumWbemClassObject** ppEnum) override;
  HRESULT STDMETHODCALLTYPE CreateClassEnumAsync(const BSTR strSuperclass, LONG lFlags, IWbemContext* pCtx,
                                                 IWbemObjectSink* pResponseHandler) override;
  HRESULT STDMETHODCALLTYPE PutInstance(IWbemClassObject* pInst, LONG lFlags, IWbemContext* pCtx,
                                        IWbemCallResult** ppCallResult) override;
  HRESULT STDMETHODCALLTYPE PutInstanceAsync(IWbemClassObject* pInst, LONG lFlags, IWbemContext* pCtx,
                                             IWbemObjectSink* pResponseHandler) override;
  HRESULT STDMETHODCALLTYPE DeleteInstance(const BSTR strObjectPath, LONG lFlags, IWbemContext* pCtx,
                                           IWbemCallResult** ppCallResult) override;
  HRESULT STDMETHODCALLTYPE DeleteInstanceAsync(const BSTR strObjectPath, LONG lFlags, IWbemContext* pCtx,
                                                IWbemObjectSink* pResponseHandler) override;
  HRESULT STDMETHODCALLTYPE CreateInstanceEnum(const BSTR strFilter, LONG lFlags, IWbemContext* pCtx,
                                               IEnumWbemClassObject** ppEnum) override;
  HRESULT STDMETHODCALLTYPE CreateInstanceEnumAsync(const BSTR strFilter, LONG lFlags, IWbemContext* pCtx,
                                                    IWbemObjectSink* pResponseHandler) override;
  HRESULT STDMETHODCALLTYPE ExecQuery(const BSTR strQueryLanguage, const BSTR strQuery, LONG lFlags,
                                      IWbemContext* pCtx, IEnumWbemClassObject** ppEnum) override;
  HRESULT STDMETHODCALLTYPE ExecQueryAsync(const BSTR strQueryLanguage, const BSTR strQuery, LONG lFlags,
                                           IWbemContext* pCtx, IWbemObjectSink* pResponseHandler) override;
  HRESULT STDMETHODCALLTYPE ExecNotificationQuery(const BSTR strQueryLanguage, const BSTR strQuery, LONG lFlags,
                                                  IWbemContext* pCtx, IEnumWbemClassObject** ppEnum) override;
  // Accepts only WQL "SELECT * FROM WMI2Event", in any case. It refuses other text with
  // WBEM_E_INVALID_QUERY_TYPE, WBEM_E_INVALID_QUERY or WBEM_E_INVALID_CLASS, and a subscription
  // that fails to start with WBEM_E_FAILED. Each successful call adds a new subscription, even for
  // a sink already subscribed.
  HRESULT STDMETHODCALLTYPE ExecNotificationQueryAsync(const BSTR strQueryLanguage, const BSTR strQuery,
                                                       LONG lFlags, IWbemContext* pCtx,
                                                       IWbemObjectSink* pResponseHandler) override;
  // Runs Set_Method only on the path "WMI2Wireless.InstanceName='ACPI\PNP0C14\CBWMI_0'". It needs
  // a non-null "uiInput" and returns the stored answer in "uiOutput". Each call that gets this far
  // is appended to the firmware's call record.
  HRESULT STDMETHODCALLTYPE ExecMethod(const BSTR strObjectPath, const BSTR strMethodName, LONG lFlags,
                                       IWbemContext* pCtx, IWbemClassObject* pInParams,
                                       IWbemClassObject** ppOutParams, IWbemCallResult** ppCallResult) override;
  HRESULT STDMETHODCALLTYPE ExecMethodAsync(const BSTR strObjectPath, const BSTR strMethodName, LONG lFlags,
                                            IWbemContext* pCtx, IWbemClassObject* pInParams,
                                            IWbemObjectSink* pResponseHandler) override;

 private:
  // Private, so no outside code can delete the object or create it on the stack; destroying it
  // cancels every subscription still listed.
  ~Services() override;

  // Guards m_subscriptions; it is held only while the list changes, never during Start or Cancel.
  std::mutex m_mutex;
  // Oldest first; shared_ptr lets CancelAsyncCall keep a subscription alive after taking it out of
  // the list, while it cancels it.
  std::vector<std::shared_ptr<firmware::EventSubscription>> m_subscriptions;
};

}  // namespace winstandin::wbem
