#include "support/server_test_support.h"

#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "PivaloService/Source/key_pass_phrase.h"

namespace qmz::testing {

void EndService(std::unique_ptr<PivaloService>& service) {
  if (!service) return;
  PivaloServiceTestAccess::StopWebSocketServer(*service);
  EXPECT_TRUE(PivaloServiceTestAccess::WaitForServerThreadExit(*service, 5000));
  service.reset();
}

std::filesystem::path ExecutableFolder() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

bool ProvisionTls(const std::filesystem::path& folder) {
  const std::string command = std::string("'") + PROVISION_TLS_SCRIPT + "' '" + folder.string() + "' '" +
                              PROVISION_PROGRAM + "' > /dev/null";
  return std::system(command.c_str()) == 0;
}

std::string ProvisionedPassPhrase() {
  std::string passPhrase;
  qmz::GetKeyPassPhrase(&passPhrase);
  return passPhrase;
}

}  // namespace qmz::testing
