#include "wbem/class_object.h"

#include <cwctype>

#include "core/base/text.h"

namespace winstandin::wbem {

namespace {

// Decimal text of a 32-bit value: unsigned, or signed when `allowSign`.
bool IsDecimal32(const wchar_t* text, bool allowSign) {
  if (text == nullptr || *text == L'\0') return false;
  bool negative = allowSign && *text == L'-';
  if (negative) ++text;
  if (*text == L'\0') return false;
  unsigned long long value = 0;
  for (; *text != L'\0'; ++text) {
    if (!std::iswdigit(static_cast<wint_t>(*text))) return false;
    value = value * 10 + static_cast<unsigned>(*text - L'0');
    if (value > 0xFFFFFFFFull) return false;
  }
  if (allowSign) return negative ? value <= 0x80000000ull : value <= 0x7FFFFFFFull;
  return true;
}

// Whether a value may be stored into a property of the CIM type (the conversions WMI accepts).
bool Compatible(CIMTYPE type, const VARIANT& value) {
  if (value.vt == VT_NULL || value.vt == VT_EMPTY) return true;
  switch (type) {
    case CIM_UINT8:
      return value.vt == VT_UI1 || value.vt == VT_I4 || value.vt == VT_I2;
    case CIM_SINT32:
    case CIM_UINT32:
      return value.vt == VT_I4 || value.vt == VT_I2 || value.vt == VT_UI1 ||
             (value.vt == VT_BSTR && IsDecimal32(value.bstrVal, type == CIM_SINT32));
    case CIM_STRING:
      return value.vt == VT_BSTR;
    case CIM_UINT8 | CIM_FLAG_ARRAY:
      return value.vt == (VT_ARRAY | VT_UI1);
    default:
      return false;
  }
}

}  // namespace

ClassObject::ClassObject(std::wstring className, Kind kind) : m_className(std::move(className)), m_kind(kind) {}

ClassObject::~ClassObject() {
  for (auto& property : m_properties) VariantClear(&property.value);
  for (auto& [name, method] : m_methods) {
    method.in->Release();
    method.out->Release();
  }
}

void ClassObject::AddProperty(const std::wstring& name, CIMTYPE type) {
  VARIANT empty;
  VariantInit(&empty);
  empty.vt = VT_NULL;
  SetProperty(name, type, empty);
}

void ClassObject::SetProperty(const std::wstring& name, CIMTYPE type, const VARIANT& value) {
  Property* property = Find(name.c_str());
  if (property == nullptr) {
    m_properties.push_back({name, type, {}});
    property = &m_properties.back();
    VariantInit(&property->value);
  }
  property->type = type;
  VariantCopy(&property->value, &value);
}

void ClassObject::AddMethod(const std::wstring& name, ClassObject* inSignature, ClassObject* outSignature) {
  m_methods[text::ToLower(name)] = {inSignature, outSignature};
}

ClassObject::Property* ClassObject::Find(LPCWSTR name) {
  std::wstring wanted = text::ToLower(name);
  for (auto& property : m_properties) {
    if (text::ToLower(property.name) == wanted) return &property;
  }
  return nullptr;
}

ClassObject* ClassObject::Copy(Kind kind) const {
  auto* copy = new ClassObject(m_className, kind);
  for (const auto& property : m_properties) copy->SetProperty(property.name, property.type, property.value);
  for (const auto& [name, method] : m_methods) {
    method.in->AddRef();
    method.out->AddRef();
    copy->m_methods[name] = method;
  }
  return copy;
}

HRESULT ClassObject::QueryInterface(REFIID riid, void** ppvObject) {
  return QueryOwn(riid, IID_IWbemClassObject, ppvObject);
}

HRESULT ClassObject::Get(LPCWSTR wszName, LONG lFlags, VARIANT* pVal, CIMTYPE* pType, LONG* plFlavor) {
  if (wszName == nullptr || lFlags != 0) return WBEM_E_INVALID_PARAMETER;
  if (text::ToLower(wszName) == L"__class") {
    if (pVal != nullptr) {
      VariantInit(pVal);
      pVal->vt = VT_BSTR;
      pVal->bstrVal = SysAllocString(m_className.c_str());
    }
    if (pType != nullptr) *pType = CIM_STRING;
    if (plFlavor != nullptr) *plFlavor = 0;
    return WBEM_S_NO_ERROR;
  }
  Property* property = Find(wszName);
  if (property == nullptr) return WBEM_E_NOT_FOUND;
  if (pVal != nullptr) {
    VariantInit(pVal);
    HRESULT hr = VariantCopy(pVal, &property->value);
    if (FAILED(hr)) return hr;
  }
  if (pType != nullptr) *pType = property->type;
  if (plFlavor != nullptr) *plFlavor = 0;
  return WBEM_S_NO_ERROR;
}

HRESULT ClassObject::Put(LPCWSTR wszName, LONG lFlags, VARIANT* pVal, CIMTYPE Type) {
  if (wszName == nullptr || lFlags != 0 || wszName[0] == L'_') return WBEM_E_INVALID_PARAMETER;
  VARIANT null;
  VariantInit(&null);
  null.vt = VT_NULL;
  const VARIANT& value = pVal != nullptr ? *pVal : null;
  Property* property = Find(wszName);
  if (property == nullptr) {
    if (m_kind == Kind::Instance) return WBEM_E_NOT_FOUND;
    if (Type == CIM_EMPTY) return WBEM_E_INVALID_PARAMETER;
  } else if (Type != CIM_EMPTY && Type != property->type) {
    return WBEM_E_TYPE_MISMATCH;
  }
  CIMTYPE type = property != nullptr ? property->type : Type;
  if (!Compatible(type, value)) return WBEM_E_TYPE_MISMATCH;
  SetProperty(property != nullptr ? property->name : std::wstring(wszName), type, value);
  return WBEM_S_NO_ERROR;
}

HRESULT ClassObject::Clone(IWbemClassObject** ppCopy) {
  if (ppCopy == nullptr) return WBEM_E_INVALID_PARAMETER;
  *ppCopy = Copy(m_kind);
  return WBEM_S_NO_ERROR;
}

HRESULT ClassObject::SpawnInstance(LONG lFlags, IWbemClassObject** ppNewInstance) {
  if (ppNewInstance == nullptr || lFlags != 0) return WBEM_E_INVALID_PARAMETER;
  if (m_kind != Kind::Class) return WBEM_E_INVALID_OPERATION;
  *ppNewInstance = Copy(Kind::Instance);
  return WBEM_S_NO_ERROR;
}

HRESULT ClassObject::GetMethod(LPCWSTR wszName, LONG lFlags, IWbemClassObject** ppInSignature,
                               IWbemClassObject** ppOutSignature) {
  if (ppInSignature != nullptr) *ppInSignature = nullptr;
  if (ppOutSignature != nullptr) *ppOutSignature = nullptr;
  if (wszName == nullptr || lFlags != 0) return WBEM_E_INVALID_PARAMETER;
  if (m_kind != Kind::Class) return WBEM_E_INVALID_OPERATION;
  auto method = m_methods.find(text::ToLower(wszName));
  if (method == m_methods.end()) return WBEM_E_NOT_FOUND;
  // Each caller gets a signature object of its own to fill in.
  if (ppInSignature != nullptr) *ppInSignature = method->second.in->Copy(Kind::Class);
  if (ppOutSignature != nullptr) *ppOutSignature = method->second.out->Copy(Kind::Class);
  return WBEM_S_NO_ERROR;
}

HRESULT ClassObject::InheritsFrom(LPCWSTR) { return WBEM_S_FALSE; }

// Not used by the system.
HRESULT ClassObject::GetQualifierSet(IWbemQualifierSet**) { return WBEM_E_NOT_SUPPORTED; }
HRESULT ClassObject::Delete(LPCWSTR) { return WBEM_E_NOT_SUPPORTED; }
HRESULT ClassObject::GetNames(LPCWSTR, LONG, VARIANT*, SAFEARRAY**) { return WBEM_E_NOT_SUPPORTED; }
HRESULT ClassObject::BeginEnumeration(LONG) { return WBEM_E_NOT_SUPPORTED; }
HRESULT ClassObject::Next(LONG, BSTR*, VARIANT*, CIMTYPE*, LONG*) { return WBEM_E_NOT_SUPPORTED; }
HRESULT ClassObject::EndEnumeration() { return WBEM_E_NOT_SUPPORTED; }
HRESULT ClassObject::GetPropertyQualifierSet(LPCWSTR, IWbemQualifierSet**) { return WBEM_E_NOT_SUPPORTED; }
HRESULT ClassObject::GetObjectText(LONG, BSTR*) { return WBEM_E_NOT_SUPPORTED; }
HRESULT ClassObject::SpawnDerivedClass(LONG, IWbemClassObject**) { return WBEM_E_NOT_SUPPORTED; }
HRESULT ClassObject::CompareTo(LONG, IWbemClassObject*) { return WBEM_E_NOT_SUPPORTED; }
HRESULT ClassObject::GetPropertyOrigin(LPCWSTR, BSTR*) { return WBEM_E_NOT_SUPPORTED; }
HRESULT ClassObject::PutMethod(LPCWSTR, LONG, IWbemClassObject*, IWbemClassObject*) { return WBEM_E_NOT_SUPPORTED; }
HRESULT ClassObject::DeleteMethod(LPCWSTR) { return WBEM_E_NOT_SUPPORTED; }
HRESULT ClassObject::BeginMethodEnumeration(LONG) { return WBEM_E_NOT_SUPPORTED; }
HRESULT ClassObject::NextMethod(LONG, BSTR*, IWbemClassObject**, IWbemClassObject**) { return WBEM_E_NOT_SUPPORTED; }
HRESULT ClassObject::EndMethodEnumeration() { return WBEM_E_NOT_SUPPORTED; }
HRESULT ClassObject::GetMethodQualifierSet(LPCWSTR, IWbemQualifierSet**) { return WBEM_E_NOT_SUPPORTED; }
HRESULT ClassObject::GetMethodOrigin(LPCWSTR, BSTR*) { return WBEM_E_NOT_SUPPORTED; }

}  // namespace winstandin::wbem
