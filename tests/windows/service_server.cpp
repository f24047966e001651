#include "service_server.h"

#include "program_test_support.h"
#include "support/server_test_support.h"

namespace qmz::testing {

ServiceServer::ServiceServer() {
  for (const char* name : {"server_key.pem", "server_crt.pem"}) {
    if (!InstallFolder().getChildFile(name).copyFileTo(TestsFolder().getChildFile(name))) return;
  }
  PivaloServiceTestAccess::StartWebSocketServer(m_service);
  m_started = true;
}

ServiceServer::~ServiceServer() {
  if (!m_started) return;
  PivaloServiceTestAccess::StopWebSocketServer(m_service);
  PivaloServiceTestAccess::WaitForServerThreadExit(m_service, 3000);
}

}  // namespace qmz::testing
