// The failure of a WMI connection step: a message and the failing result code.
#pragma once

#include <stdexcept>
#include <string>

#include "Platform/windows_api.h"

namespace qmz {

class WMIException : public std::exception {
 public:
  WMIException(std::string message, HRESULT resultCode) : m_message(std::move(message)), m_resultCode(resultCode) {}

  const char* what() const noexcept override { return m_message.c_str(); }
  HRESULT GetResultCode() const { return m_resultCode; }

 private:
  std::string m_message;
  HRESULT m_resultCode;
};

}  // namespace qmz
