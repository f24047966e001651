// PivaloProvision: provisions the installation folder that holds it (PivaloProvision.exe), or removes that
// provisioning (PivaloProvision.exe --remove). Exit code 0, or non-zero after one ERROR line.
#include <cstring>

#include <openssl/crypto.h>

#include "Common/logging.h"
#include "PivaloProvision/Source/provisioning.h"

int main(int argc, char* argv[]) {
  qmz::StartProgramLogging("PivaloProvision.log", "PivaloProvision");
  // OpenSSL reads no configuration file: a folder that a user can create has no say in what runs here.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  const juce::File folder = juce::File::getSpecialLocation(juce::File::currentExecutableFile).getParentDirectory();
  if (argc == 1) return qmz::Provision(folder) ? 0 : 1;
  if (argc == 2 && std::strcmp(argv[1], "--remove") == 0) return qmz::RemoveProvisioning(folder) ? 0 : 1;
  LOG(ERROR) << "usage: PivaloProvision.exe [--remove]";
  return 2;
}
