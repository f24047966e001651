// A security descriptor from its text form (SDDL), freed when it goes.
#pragma once

#include "Platform/process_api.h"

namespace qmz {

class SecurityDescriptor {
 public:
  // Logs one line when the text cannot be read.
  explicit SecurityDescriptor(const wchar_t* text);
  ~SecurityDescriptor();
  SecurityDescriptor(const SecurityDescriptor&) = delete;
  SecurityDescriptor& operator=(const SecurityDescriptor&) = delete;

  bool IsValid() const { return m_descriptor != nullptr; }
  PSECURITY_DESCRIPTOR Get() const { return m_descriptor; }

 private:
  PSECURITY_DESCRIPTOR m_descriptor = nullptr;
};

}  // namespace qmz
