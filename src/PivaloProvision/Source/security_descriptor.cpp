#include "PivaloProvision/Source/security_descriptor.h"

#include "Common/logging.h"

namespace qmz {

SecurityDescriptor::SecurityDescriptor(const wchar_t* text) {
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text, SDDL_REVISION_1, &m_descriptor, nullptr)) {
    m_descriptor = nullptr;
    LOG(ERROR) << "qmz::SecurityDescriptor() ConvertStringSecurityDescriptorToSecurityDescriptorW() failed, error = "
               << GetLastError();
  }
}

SecurityDescriptor::~SecurityDescriptor() {
  if (m_descriptor != nullptr) LocalFree(m_descriptor);
}

}  // namespace qmz
