// Owners of the OLE Automation values passed to WMI: a BSTR freed and a VARIANT cleared at scope end.
#pragma once

#include "Platform/wmi_api.h"

namespace qmz {

class ScopedBstr {
 public:
  explicit ScopedBstr(const wchar_t* text) : m_text(SysAllocString(text)) {}
  ~ScopedBstr() { SysFreeString(m_text); }
  ScopedBstr(const ScopedBstr&) = delete;
  ScopedBstr& operator=(const ScopedBstr&) = delete;

  BSTR Get() const { return m_text; }

 private:
  BSTR m_text;
};

class ScopedVariant {
 public:
  ScopedVariant() { VariantInit(&m_value); }
  ~ScopedVariant() { VariantClear(&m_value); }
  ScopedVariant(const ScopedVariant&) = delete;
  ScopedVariant& operator=(const ScopedVariant&) = delete;

  VARIANT& Get() { return m_value; }
  const VARIANT& Get() const { return m_value; }
  // Clears the value and returns it for a callee to fill in.
  VARIANT* Receive() {
    VariantClear(&m_value);
    return &m_value;
  }

 private:
  VARIANT m_value;
};

}  // namespace qmz
