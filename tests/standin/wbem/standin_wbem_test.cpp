// The stand-in's WMI beneath the firmware code: namespaces, classes, the unsecured apartment's stub,
// COM security calls and the winctl firmware verbs.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "PivaloService/Source/com_ptr.h"
#include "support/wmi_test_support.h"

namespace {

using qmz::ComPtr;

class StandinWbemTest : public wmitest::ComTest {
 protected:
  // Creates an in-process locator and connects to the namespace with no user, password, locale or
  // context. The ConnectServer result goes to *result, and the services pointer is returned as
  // received, so each caller checks both.
  ComPtr<IWbemServices> Connect(const wchar_t* nameSpace, HRESULT* result) {
    ComPtr<IWbemLocator> locator;
    EXPECT_EQ(S_OK, CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                     locator.ReceiveVoid()));
    ComPtr<IWbemServices> services;
    // ConnectServer takes a BSTR, so a copy of the wide string is made and freed right after the
    // call, as COM leaves input strings owned by the caller.
    BSTR resource = SysAllocString(nameSpace);
    *result = locator->ConnectServer(resource, nullptr, nullptr, nullptr, 0, nullptr, nullptr, services.Receive());
    SysFreeString(resource);
    return services;
  }
  // Returns the GetObject HRESULT unchanged so tests can compare it with WBEM codes directly; the
  // class object is written through the ComPtr's receive slot.
  HRESULT GetObject(IWbemServices* services, const wchar_t* path, ComPtr<IWbemClassObject>* object) {
    BSTR text = SysAllocString(path);
    HRESULT hr = services->GetObject(text, 0, nullptr, object->Receive(), nullptr);
    SysFreeString(text);
    return hr;
  }
};

// Namespace matching ignores case and accepts the local-machine prefix. Every other name,
// including the parent "root" and the empty string, gives WBEM_E_INVALID_NAMESPACE.
TEST_F(StandinWbemTest, OnlyRootWmiExists) {
  struct Case {
    const wchar_t* nameSpace;
    HRESULT result;
  };
  const Case cases[] = {{L"root\\WMI", WBEM_S_NO_ERROR},      {L"ROOT\\wmi", WBEM_S_NO_ERROR},
                        {L"\\\\.\\root\\WMI", WBEM_S_NO_ERROR}, {L"root\\cimv3", WBEM_E_INVALID_NAMESPACE},
                        {L"root", WBEM_E_INVALID_NAMESPACE},    {L"", WBEM_E_INVALID_NAMESPACE}};
  for (const Case& c : cases) {
    HRESULT result = S_OK;
    ComPtr<IWbemServices> services = Connect(c.nameSpace, &result);
    EXPECT_EQ(c.result, result);
    // A services pointer must be set exactly when the call succeeded: "root" yields
    // WBEM_E_INVALID_NAMESPACE and an empty pointer.
    EXPECT_EQ(c.result == WBEM_S_NO_ERROR, static_cast<bool>(services));
  }
}

// WMI2Event can be looked up before any install, while WMI2Wireless is found only between
// "firmware mof install" and "firmware mof uninstall".
TEST_F(StandinWbemTest, MethodClassExistsOnlyWhileTheMofIsInstalled) {
  HRESULT result = S_OK;
  ComPtr<IWbemServices> services = Connect(L"root\\WMI", &result);
  ASSERT_TRUE(services);
  ComPtr<IWbemClassObject> object;
  EXPECT_EQ("not installed\n", Winctl("firmware mof status"));
  EXPECT_EQ(WBEM_E_NOT_FOUND, GetObject(services.Get(), L"WMI2Wireless", &object));
  EXPECT_FALSE(object);
  EXPECT_EQ(WBEM_S_NO_ERROR, GetObject(services.Get(), L"WMI2Event", &object));

  // The same connection sees the installed class afterwards, so the class is looked up on each
  // GetObject rather than fixed when connecting.
  Winctl("firmware mof install");
  EXPECT_EQ("installed\n", Winctl("firmware mof status"));
  ASSERT_EQ(WBEM_S_NO_ERROR, GetObject(services.Get(), L"WMI2Wireless", &object));
  ComPtr<IWbemClassObject> input;
  ComPtr<IWbemClassObject> output;
  // Checks the method's signatures: uiInput must be typed CIM_UINT32, and uiOutput need only
  // exist.
  EXPECT_EQ(WBEM_S_NO_ERROR, object->GetMethod(L"Set_Method", 0, input.Receive(), output.Receive()));
  CIMTYPE type = 0;
  VARIANT value;
  EXPECT_EQ(WBEM_S_NO_ERROR, input->Get(L"uiInput", 0, &value, &type, nullptr));
  EXPECT_EQ(CIM_UINT32, type);
  // Releases whatever Get stored in the VARIANT before it is filled again.
  VariantClear(&value);
  EXPECT_EQ(WBEM_S_NO_ERROR, output->Get(L"uiOutput", 0, &value, &type, nullptr));
  VariantClear(&value);
  // An unknown method name gives WBEM_E_NOT_FOUND even with a null out-signature pointer.
  EXPECT_EQ(WBEM_E_NOT_FOUND, object->GetMethod(L"Other_Method", 0, input.Receive(), nullptr));

  Winctl("firmware mof uninstall");
  EXPECT_EQ(WBEM_E_NOT_FOUND, GetObject(services.Get(), L"WMI2Wireless", &object));
}

// Language, class and syntax are each rejected synchronously with their own code. WQL and the
// class name match in any case, and only WMI2Event is accepted as an event class.
TEST_F(StandinWbemTest, NotificationQueryIsCheckedBeforeItRuns) {
  HRESULT result = S_OK;
  ComPtr<IWbemServices> services = Connect(L"root\\WMI", &result);
  // The sink lives on the stack, so Release never deletes it. The count starts at 1 for the test's
  // own reference, which makes 2 mean that the running call holds it.
  struct Recorder : IWbemObjectSink {
    std::atomic<ULONG> references{1};
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
    ULONG STDMETHODCALLTYPE Release() override { return --references; }
    HRESULT STDMETHODCALLTYPE Indicate(LONG, IWbemClassObject**) override { return WBEM_S_NO_ERROR; }
    HRESULT STDMETHODCALLTYPE SetStatus(LONG, HRESULT, BSTR, IWbemClassObject*) override { return WBEM_S_NO_ERROR; }
  } recorder;
  struct Case {
    const wchar_t* language;
    const wchar_t* query;
    HRESULT result;
  };
  const Case cases[] = {{L"WQL", L"SELECT * FROM WMI2Event", WBEM_S_NO_ERROR},
                        {L"wql", L"select * from wmi2event", WBEM_S_NO_ERROR},
                        {L"SQL", L"SELECT * FROM WMI2Event", WBEM_E_INVALID_QUERY_TYPE},
                        {L"WQL", L"SELECT * FROM WMI2Wireless", WBEM_E_INVALID_CLASS},
                        {L"WQL", L"SELECT * WMI2Event", WBEM_E_INVALID_QUERY}};
  for (const Case& c : cases) {
    BSTR language = SysAllocString(c.language);
    BSTR query = SysAllocString(c.query);
    EXPECT_EQ(c.result, services->ExecNotificationQueryAsync(language, query, 0, nullptr, &recorder)) << c.query;
    SysFreeString(language);
    SysFreeString(query);
    if (c.result == WBEM_S_NO_ERROR) {
      EXPECT_EQ(2u, recorder.references.load()) << "the running call holds the sink";
      EXPECT_EQ(WBEM_S_NO_ERROR, services->CancelAsyncCall(&recorder));
    }
    EXPECT_EQ(1u, recorder.references.load());
  }
  // Once every query has been cancelled, cancelling again finds no call and gives
  // WBEM_E_NOT_FOUND.
  EXPECT_EQ(WBEM_E_NOT_FOUND, services->CancelAsyncCall(&recorder));
}

// Records what reaches it through the stub.
struct RecordingSink : IWbemObjectSink {
  // Starts at 1 for the owner. Release only decrements, because instances live on the stack.
  std::atomic<ULONG> references{1};
  std::vector<LONG> counts;
  std::vector<HRESULT> statuses;
  // Hands out itself for IUnknown and IWbemObjectSink and takes a reference, as COM requires of a
  // successful QueryInterface; any other interface gets a null pointer.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IWbemObjectSink)) {
      *out = this;
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
  ULONG STDMETHODCALLTYPE Release() override { return --references; }
  // Records one entry per call, holding the object count passed in.
  HRESULT STDMETHODCALLTYPE Indicate(LONG count, IWbemClassObject**) override {
    counts.push_back(count);
    return WBEM_S_NO_ERROR;
  }
  HRESULT STDMETHODCALLTYPE SetStatus(LONG, HRESULT result, BSTR, IWbemClassObject*) override {
    statuses.push_back(result);
    return WBEM_S_NO_ERROR;
  }
};

TEST_F(StandinWbemTest, StubForwardsToTheSinkAndHoldsItWhileItLives) {
  RecordingSink sink;
  ComPtr<IUnsecuredApartment> apartment;
  // The unsecured apartment cannot be created in-process (REGDB_E_CLASSNOTREG); only the
  // local-server context yields it.
  ASSERT_EQ(REGDB_E_CLASSNOTREG, CoCreateInstance(CLSID_UnsecuredApartment, nullptr, CLSCTX_INPROC_SERVER,
                                                  IID_IUnsecuredApartment, apartment.ReceiveVoid()));
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_UnsecuredApartment, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnsecuredApartment,
                                   apartment.ReceiveVoid()));
  ComPtr<IUnknown> stubObject;
  ASSERT_EQ(S_OK, apartment->CreateObjectStub(&sink, stubObject.Receive()));
  // Creating the stub takes one reference on the sink, raising the count from 1 to 2.
  EXPECT_EQ(2u, sink.references.load());
  ComPtr<IWbemObjectSink> stub;
  ASSERT_EQ(S_OK, stubObject.As(IID_IWbemObjectSink, &stub));
  ComPtr<IWbemServices> notServices;
  // The stub exposes the sink interface but not IWbemServices.
  EXPECT_EQ(E_NOINTERFACE, stubObject.As(IID_IWbemServices, &notServices));

  // Both calls pass straight through to the sink: it records a count of 4 and the status
  // WBEM_E_FAILED.
  EXPECT_EQ(WBEM_S_NO_ERROR, stub->Indicate(4, nullptr));
  EXPECT_EQ(WBEM_S_NO_ERROR, stub->SetStatus(0, WBEM_E_FAILED, nullptr, nullptr));
  EXPECT_EQ(std::vector<LONG>{4}, sink.counts);
  EXPECT_EQ(std::vector<HRESULT>{WBEM_E_FAILED}, sink.statuses);

  // Dropping the pointer obtained by As leaves the count at 2, because stubObject still holds the
  // stub. Only the stub's last release gives the sink's reference back.
  stub.Reset();
  EXPECT_EQ(2u, sink.references.load());
  stubObject.Reset();
  EXPECT_EQ(1u, sink.references.load());
  // A null sink is refused with E_INVALIDARG.
  EXPECT_EQ(E_INVALIDARG, apartment->CreateObjectStub(nullptr, stubObject.Receive()));
}

// With WBEM_FLAG_SEND_STATUS, cancelling ends the call with one SetStatus carrying
// WBEM_E_CALL_CANCELLED, after the single Indicate from the raised report.
TEST_F(StandinWbemTest, CancelledCallWithStatusReportsTheCancel) {
  HRESULT result = S_OK;
  ComPtr<IWbemServices> services = Connect(L"root\\WMI", &result);
  RecordingSink sink;
  BSTR language = SysAllocString(L"WQL");
  BSTR query = SysAllocString(L"SELECT * FROM WMI2Event");
  ASSERT_EQ(WBEM_S_NO_ERROR,
            services->ExecNotificationQueryAsync(language, query, WBEM_FLAG_SEND_STATUS, nullptr, &sink));
  SysFreeString(language);
  SysFreeString(query);
  // The single subscription makes the raise report one delivery, which reaches the sink as an
  // Indicate of one object.
  EXPECT_EQ(1, winstandin::testing::RaiseFirmwareReport(wmitest::MakeReport(52)));
  EXPECT_EQ(WBEM_S_NO_ERROR, services->CancelAsyncCall(&sink));
  EXPECT_EQ(std::vector<LONG>{1}, sink.counts);
  EXPECT_EQ(std::vector<HRESULT>{WBEM_E_CALL_CANCELLED}, sink.statuses);
  EXPECT_EQ(1u, sink.references.load());
}

TEST_F(StandinWbemTest, CancelDoesNotWaitForADeliveryInProgress) {
  // As on Windows: the delivery under way goes on after CancelAsyncCall has returned, holding the sink.
  HRESULT result = S_OK;
  ComPtr<IWbemServices> services = Connect(L"root\\WMI", &result);
  // Indicate records its entry and then blocks until the test sets release, keeping a delivery in
  // progress while the test cancels. The 5 s bound stops a failing test from hanging.
  struct HeldSink : RecordingSink {
    wmitest::CallLog* order = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    HRESULT STDMETHODCALLTYPE Indicate(LONG, IWbemClassObject**) override {
      order->Record("entered");
      std::unique_lock<std::mutex> lock(mutex);
      // The predicate covers spurious wakeups and a notify that arrives before the wait begins.
      changed.wait_for(lock, std::chrono::seconds(5), [this] { return release; });
      order->Record("left");
      return WBEM_S_NO_ERROR;
    }
  } sink;
  wmitest::CallLog order;
  sink.order = &order;
  BSTR language = SysAllocString(L"WQL");
  BSTR query = SysAllocString(L"SELECT * FROM WMI2Event");
  ASSERT_EQ(WBEM_S_NO_ERROR, services->ExecNotificationQueryAsync(language, query, 0, nullptr, &sink));
  SysFreeString(language);
  SysFreeString(query);
  int delivered = -1;
  // The raise runs on its own thread because it does not return until Indicate does, and Indicate
  // is held.
  std::thread raiser([&] { delivered = winstandin::testing::RaiseFirmwareReport(wmitest::MakeReport(52)); });
  // Waiting for "entered" ensures the cancel below lands while Indicate is running.
  ASSERT_EQ(std::vector<std::string>{"entered"}, order.WaitFor(1));
  EXPECT_EQ(WBEM_S_NO_ERROR, services->CancelAsyncCall(&sink));
  order.Record("cancelled");
  // A count of 2 after CancelAsyncCall returns shows the cancel did not wait for the delivery to
  // end.
  EXPECT_EQ(2u, sink.references.load()) << "the delivery under way holds the sink";
  {
    // Release is set under the mutex so the waiting Indicate cannot miss it between its check and
    // its wait.
    std::lock_guard<std::mutex> lock(sink.mutex);
    sink.release = true;
  }
  sink.changed.notify_all();
  raiser.join();
  EXPECT_EQ(1, delivered);
  // The recorded order "entered", "cancelled", "left" proves the cancel returned while Indicate
  // was still running.
  EXPECT_EQ((std::vector<std::string>{"entered", "cancelled", "left"}), order.Calls());
  EXPECT_EQ(1u, sink.references.load()) << "released once the delivery has returned";
}

// CoSetProxyBlanket accepts the services pointer with S_OK and rejects a null proxy with
// E_INVALIDARG.
TEST_F(StandinWbemTest, ProxyBlanketNeedsAProxy) {
  HRESULT result = S_OK;
  ComPtr<IWbemServices> services = Connect(L"root\\WMI", &result);
  EXPECT_EQ(S_OK, CoSetProxyBlanket(services.Get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                                    RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE));
  EXPECT_EQ(E_INVALIDARG, CoSetProxyBlanket(nullptr, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                                            RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE));
}

TEST_F(StandinWbemTest, WinctlRejectsMalformedFirmwareCommands) {
  // Covers hex payloads of the wrong length or with non-hex digits, unknown raise words,
  // incomplete verbs, and answers that are not numbers or are out of their type's range. For
  // example, i2:40000 exceeds the 16-bit maximum of 32767, and 4294967296 is one beyond the 32-bit
  // unsigned range.
  const std::string bad[] = {"firmware raise 00",
                             "firmware raise " + std::string(63, '0'),
                             "firmware raise " + std::string(62, '0') + "zz",
                             "firmware raise fan",
                             "firmware raise mode sport",
                             "firmware mof",
                             "firmware answer many",
                             "firmware answer 4294967296",
                             "firmware answer i2:40000",
                             "firmware answer r8:1.5",
                             "firmware answer ui1:",
                             "firmware answer i4:7x",
                             "firmware",
                             "firmware camera maybe"};
  for (const std::string& words : bad) {
    std::string output;
    // Every malformed command must exit with status 2.
    EXPECT_EQ(2, machine.Winctl(words, &output)) << words;
  }
  // No rejected command may reach the firmware, so "firmware calls" prints nothing afterwards.
  EXPECT_EQ("", Winctl("firmware calls"));
}

}  // namespace
