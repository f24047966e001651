// Starts and ends an asynchronous WMI notification query for a sink.
#pragma once

#include <string>

#include "PivaloService/Source/WMI/wmi_sink.h"
#include "PivaloService/Source/com_ptr.h"
#include "Platform/wmi_api.h"

namespace qmz {

// Connects to a namespace with the proxy security the event calls need; the caller owns the result.
// Throws WMIException when the connection or its security fails.
ComPtr<IWbemServices> ConnectNamespace(IWbemLocator* locator, const std::wstring& nameSpace);

class WMIEventSubscriber {
 public:
  // For an unsubscription, which needs neither text.
  WMIEventSubscriber() = default;
  WMIEventSubscriber(std::wstring nameSpace, std::wstring query);

  // Connects, makes the sink's unsecured-apartment stub and starts the query with it. What was made is
  // stored in the sink, also when a later step fails. Throws WMIException from ConnectNamespace.
  bool Subscribe(const ComPtr<WMISink>& sink);
  // Cancels the sink's call (WMISink::Cancel).
  bool Unsubscribe(const ComPtr<WMISink>& sink);

 private:
  std::wstring m_namespace;
  std::wstring m_query;
};

}  // namespace qmz
