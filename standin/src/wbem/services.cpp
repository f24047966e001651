/*
 * Implements the root\WMI namespace object. GetObject builds class definitions for WMI2Event and,
 * once the MOF is installed, WMI2Wireless. ExecMethod runs Set_Method against the stored answer
 * and records each call. ExecNotificationQueryAsync turns "SELECT * FROM WMI2Event" into an
 * EventSubscription, which stays listed until CancelAsyncCall finds its sink or the object is
 * destroyed. The list is guarded by m_mutex, and subscriptions are started and cancelled outside
 * that lock.
 */
#include "wbem/services.h"

#include <sstream>

#include "core/base/text.h"
#include "wbem/class_object.h"
#include "wbem/firmware_state.h"

namespace winstandin::wbem {

namespace {

constexpr const wchar_t* kEventClass = L"WMI2Event";
constexpr const wchar_t* kMethodClass = L"WMI2Wireless";
constexpr const wchar_t* kMethodName = L"Set_Method";
// Compared, in any case, with all of the path after its first dot; in the path the backslashes are
// single, as the C++ literal makes them.
constexpr const wchar_t* kInstanceKey = L"InstanceName='ACPI\\PNP0C14\\CBWMI_0'";

// A null on either side never matches, so a null query language is refused as the wrong query
// type.
bool SameText(const wchar_t* a, const wchar_t* b) {
  return a != nullptr && b != nullptr && text::ToLower(a) == text::ToLower(b);
}

// Each call builds a new class object, and the caller receives it.
ClassObject* MakeEventClass() {
  auto* event = new ClassObject(kEventClass, ClassObject::Kind::Class);
  event->AddProperty(L"InstanceName", CIM_STRING);
  event->AddProperty(L"EventDetail", CIM_UINT8 | CIM_FLAG_ARRAY);
  return event;
}

// The method's input and output parameter classes are attached to it: Set_Method takes "uiInput"
// and gives "uiOutput", both uint32.
ClassObject* MakeMethodClass() {
  auto* in = new ClassObject(L"__PARAMETERS", ClassObject::Kind::Class);
  in->AddProperty(L"uiInput", CIM_UINT32);
  auto* out = new ClassObject(L"__PARAMETERS", ClassObject::Kind::Class);
  out->AddProperty(L"uiOutput", CIM_UINT32);
  auto* wireless = new ClassObject(kMethodClass, ClassObject::Kind::Class);
  wireless->AddProperty(L"InstanceName", CIM_STRING);
  wireless->AddMethod(kMethodName, in, out);
  return wireless;
}

// "SELECT * FROM <class>", words in any case.
bool ParseEventQuery(const wchar_t* query, std::wstring* className) {
  // Split on whitespace into exactly four words; a fifth word such as "WHERE" fails, and "SELECT
  // *FROM X" fails because "*FROM" is one word and no name is left. The class name is passed on as
  // typed, and the caller compares it.
  std::wistringstream words(query);
  std::wstring select, star, from, name, extra;
  if (!(words >> select >> star >> from >> name) || (words >> extra)) return false;
  if (text::ToLower(select) != L"select" || star != L"*" || text::ToLower(from) != L"from") return false;
  *className = name;
  return true;
}

// The recorded form of the method's input value: its variant type and text.
std::string DescribeInput(const VARIANT& value) {
  // A null BSTR is recorded as "bstr:"; types not listed are recorded by number, e.g. VT_UI4 as
  // "vt19".
  if (value.vt == VT_BSTR) return "bstr:" + text::ToUtf8(value.bstrVal != nullptr ? value.bstrVal : L"");
  if (value.vt == VT_I4) return "i4:" + std::to_string(value.lVal);
  if (value.vt == VT_UI1) return "ui1:" + std::to_string(value.bVal);
  if (value.vt == VT_I2) return "i2:" + std::to_string(value.iVal);
  return "vt" + std::to_string(value.vt);
}

// Cleared first, so every return leaves the call result null.
void ClearCallResult(IWbemCallResult** ppCallResult) {
  if (ppCallResult != nullptr) *ppCallResult = nullptr;
}

}  // namespace

Services::~Services() {
  // Cancels each subscription still listed; deliveries already running may still call their
  // handler afterwards.
  for (auto& subscription : m_subscriptions) subscription->Cancel();
}

HRESULT Services::QueryInterface(REFIID riid, void** ppvObject) {
  return QueryOwn(riid, IID_IWbemServices, ppvObject);
}

HRESULT Services::ExecNotificationQueryAsync(const BSTR strQueryLanguage, const BSTR strQuery, LONG lFlags,
                                             IWbemContext*, IWbemObjectSink* pResponseHandler) {
  if (pResponseHandler == nullptr || strQuery == nullptr) return WBEM_E_INVALID_PARAMETER;
  // Both the query language and the class name are compared without regard to case.
  if (!SameText(strQueryLanguage, L"WQL")) return WBEM_E_INVALID_QUERY_TYPE;
  std::wstring className;
  if (!ParseEventQuery(strQuery, &className)) return WBEM_E_INVALID_QUERY;
  if (!SameText(className.c_str(), kEventClass)) return WBEM_E_INVALID_CLASS;
  auto subscription =
      firmware::EventSubscription::Start(pResponseHandler, (lFlags & WBEM_FLAG_SEND_STATUS) != 0);
  if (!subscription) return WBEM_E_FAILED;
  // Only the push is locked; Start runs before the lock is taken.
  std::lock_guard<std::mutex> lock(m_mutex);
  m_subscriptions.push_back(std::move(subscription));
  return WBEM_S_NO_ERROR;
}

HRESULT Services::CancelAsyncCall(IWbemObjectSink* pSink) {
  if (pSink == nullptr) return WBEM_E_INVALID_PARAMETER;
  std::shared_ptr<firmware::EventSubscription> found;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_subscriptions.begin(); it != m_subscriptions.end(); ++it) {
      // Matched by sink pointer, and only the first match is removed, so a sink subscribed twice
      // needs two cancels.
      if ((*it)->Handler() == pSink) {
        found = *it;
        m_subscriptions.erase(it);
        break;
      }
    }
  }
  // An unknown sink, or one already cancelled, is not found.
  if (!found) return WBEM_E_NOT_FOUND;
  // Cancel may call the sink with the final status, so it runs after the lock is released.
  found->Cancel();
  return WBEM_S_NO_ERROR;
}

HRESULT Services::GetObject(const BSTR strObjectPath, LONG, IWbemContext*, IWbemClassObject** ppObject,
                            IWbemCallResult** ppCallResult) {
  ClearCallResult(ppCallResult);
  if (ppObject == nullptr || strObjectPath == nullptr) return WBEM_E_INVALID_PARAMETER;
  *ppObject = nullptr;
  // The path must be a bare class name; WMI2Event is always there, while WMI2Wireless is reported
  // not found until the MOF is installed.
  if (SameText(strObjectPath, kEventClass)) {
    *ppObject = MakeEventClass();
    return WBEM_S_NO_ERROR;
  }
  if (SameText(strObjectPath, kMethodClass) && firmware::MofInstalled()) {
    *ppObject = MakeMethodClass();
    return WBEM_S_NO_ERROR;
  }
  return WBEM_E_NOT_FOUND;
}

HRESULT Services::ExecMethod(const BSTR strObjectPath, const BSTR strMethodName, LONG, IWbemContext*,
                             IWbemClassObject* pInParams, IWbemClassObject** ppOutParams,
                             IWbemCallResult** ppCallResult) {
  ClearCallResult(ppCallResult);
  // Cleared before any check, so every failure leaves the output null.
  if (ppOutParams != nullptr) *ppOutParams = nullptr;
  if (strObjectPath == nullptr || strMethodName == nullptr) return WBEM_E_INVALID_PARAMETER;
  std::wstring path = strObjectPath;
  // Split at the first dot: the class name is before it and the instance key after it. A bare
  // class name has no dot and is an invalid path.
  auto dot = path.find(L'.');
  if (dot == std::wstring::npos) return WBEM_E_INVALID_OBJECT_PATH;
  // An uninstalled MOF gets the same error as a wrong class name.
  if (!SameText(path.substr(0, dot).c_str(), kMethodClass) || !firmware::MofInstalled()) {
    return WBEM_E_INVALID_CLASS;
  }
  if (!SameText(path.substr(dot + 1).c_str(), kInstanceKey)) return WBEM_E_NOT_FOUND;
  if (!SameText(strMethodName, kMethodName)) return WBEM_E_INVALID_METHOD;
  if (pInParams == nullptr) return WBEM_E_INVALID_PARAMETER;

  VARIANT input;
  CIMTYPE inputType = CIM_EMPTY;
  // Fails when the input object has no "uiInput" to give.
  if (FAILED(pInParams->Get(L"uiInput", 0, &input, &inputType, nullptr))) return WBEM_E_INVALID_PARAMETER;
  // Described before VariantClear, which frees the BSTR that this reads.
  std::string described = DescribeInput(input);
  bool hasValue = input.vt != VT_NULL && input.vt != VT_EMPTY;
  VariantClear(&input);
  // A present but null or empty value is refused, and no call is recorded.
  if (!hasValue) return WBEM_E_INVALID_PARAMETER;

  // Read on each call, so a new answer applies to the next call; stored text that does not parse
  // fails the call unrecorded.
  std::string answer = firmware::MethodAnswer();
  VARIANT output;
  if (!firmware::MethodAnswerValue(answer, &output)) return WBEM_E_FAILED;
  // E.g. an input of VT_I4 1 with the default answer gives "Set_Method path=... uiInput=i4:1
  // cimtype=N uiOutput=0", where N is the CIMTYPE that Get reported.
  firmware::RecordMethodCall("Set_Method path=" + text::ToUtf8(path) + " uiInput=" + described +
                             " cimtype=" + std::to_string(inputType) + " uiOutput=" + answer);
  // The call is recorded and succeeds even when no output was asked for.
  if (ppOutParams != nullptr) {
    auto* out = new ClassObject(L"__PARAMETERS", ClassObject::Kind::Instance);
    // Declared as CIM_UINT32 whatever variant type the answer has, so an answer like "bstr:x"
    // reaches the caller as a uint32 property holding a string.
    out->SetProperty(L"uiOutput", CIM_UINT32, output);
    *ppOutParams = out;
  }
  // Cleared whether or not an output object was built.
  VariantClear(&output);
  return WBEM_S_NO_ERROR;
}

// Not used by the system.
HRESULT Services::OpenNamespace(const BSTR, LONG, IWbemContext*, IWbemServices**, IWbemCallResult**) {
  return WBEM_E_NOT_SUPPORTED;
}
HRESULT Services::QueryObjectSink(LONG, IWbemObjectSink**) { return WBEM_E_NOT_SUPPORTED; }
HRESULT Services::GetObjectAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) { return WBEM_E_NOT_SUPPORTED; }
HRESULT Services::PutClass(IWbemClassObject*, LONG, IWbemContext*, IWbemCallResult**) { return WBEM_E_NOT_SUPPORTED; }
HRESULT Services::PutClassAsync(IWbemClassObject*, LONG, IWbemContext*, IWbemObjectSink*) {
  return WBEM_E_NOT_SUPPORTED;
}
HRESULT Services::DeleteClass(const BSTR, LONG, IWbemContext*, IWbemCallResult**) { return WBEM_E_NOT_SUPPORTED; }
HRESULT Services::DeleteClassAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) {
  return WBEM_E_NOT_SUPPORTED;
}
HRESULT Services::CreateClassEnum(const BSTR, LONG, IWbemContext*, IEnumWbemClassObject**) {
  return WBEM_E_NOT_SUPPORTED;
}
HRESULT Services::CreateClassEnumAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) {
  return WBEM_E_NOT_SUPPORTED;
}
HRESULT Services::PutInstance(IWbemClassObject*, LONG, IWbemContext*, IWbemCallResult**) {
  return WBEM_E_NOT_SUPPORTED;
}
HRESULT Services::PutInstanceAsync(IWbemClassObject*, LONG, IWbemContext*, IWbemObjectSink*) {
  return WBEM_E_NOT_SUPPORTED;
}
HRESULT Services::DeleteInstance(const BSTR, LONG, IWbemContext*, IWbemCallResult**) { return WBEM_E_NOT_SUPPORTED; }
HRESULT Services::DeleteInstanceAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) {
  return WBEM_E_NOT_SUPPORTED;
}
HRESULT Services::CreateInstanceEnum(const BSTR, LONG, IWbemContext*, IEnumWbemClassObject**) {
  return WBEM_E_NOT_SUPPORTED;
}
HRESULT Services::CreateInstanceEnumAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) {
  return WBEM_E_NOT_SUPPORTED;
}
HRESULT Services::ExecQuery(const BSTR, const BSTR, LONG, IWbemContext*, IEnumWbemClassObject**) {
  return WBEM_E_NOT_SUPPORTED;
}
HRESULT Services::ExecQueryAsync(const BSTR, const BSTR, LONG, IWbemContext*, IWbemObjectSink*) {
  return WBEM_E_NOT_SUPPORTED;
}
HRESULT Services::ExecNotificationQuery(const BSTR, const BSTR, LONG, IWbemContext*, IEnumWbemClassObject**) {
  return WBEM_E_NOT_SUPPORTED;
}
// Only the synchronous ExecMethod runs Set_Method; this asynchronous form is refused.
HRESULT Services::ExecMethodAsync(const BSTR, const BSTR, LONG, IWbemContext*, IWbemClassObject*, IWbemObjectSink*) {
  return WBEM_E_NOT_SUPPORTED;
}

}  // namespace winstandin::wbem
