// The service's TLS WebSocket server, served by a service object in this program on Windows sockets, with
// the installation's TLS files placed beside the program, where the server reads them. It stops when it
// goes.
#pragma once

#include "PivaloService/Source/PivaloService.h"

namespace qmz::testing {

class ServiceServer {
 public:
  ServiceServer();
  ~ServiceServer();
  ServiceServer(const ServiceServer&) = delete;
  ServiceServer& operator=(const ServiceServer&) = delete;

  // False when the TLS files could not be placed (the server does not run then).
  bool Started() const { return m_started; }
  PivaloService& Service() { return m_service; }

 private:
  PivaloService m_service;
  bool m_started = false;
};

}  // namespace qmz::testing
