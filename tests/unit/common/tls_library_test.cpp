// The programs' start of OpenSSL reads no configuration file: one that OPENSSL_CONF names, which would
// make every algorithm fetch ask for a FIPS provider that is not there, leaves the library as it is.
// Each case runs in a child process of its own, where OpenSSL has not started yet.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include "Common/tls_library.h"

namespace {

namespace fs = std::filesystem;

// Starts the library in a child with OPENSSL_CONF set; true when SHA-256 can still be fetched there.
bool FetchesAfterStart(const fs::path& configuration, bool (*start)()) {
  const pid_t child = fork();
  if (child == 0) {
    ::setenv("OPENSSL_CONF", configuration.c_str(), 1);
    const bool started = start();
    EVP_MD* digest = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    _exit(started && digest != nullptr ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return false;
  return WEXITSTATUS(status) == 0;
}

TEST(TlsLibraryTest, StartReadsNoConfigurationFile) {
  const fs::path folder = fs::temp_directory_path() / ("tls_library_test_" + std::to_string(getpid()));
  fs::create_directories(folder);
  const fs::path configuration = folder / "openssl.cnf";
  std::ofstream(configuration) << "openssl_conf = openssl_init\n"
                                  "[openssl_init]\n"
                                  "alg_section = evp_properties\n"
                                  "[evp_properties]\n"
                                  "default_properties = fips=yes\n";
  const struct {
    const char* name;
    bool (*start)();
    bool fetches;
  } cases[] = {
      // What any other first OpenSSL call does: the file is read, and nothing can be fetched.
      {"implicit start", [] { return OPENSSL_init_ssl(0, nullptr) == 1; }, false},
      {"the programs' start", qmz::InitializeTlsLibrary, true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fetches, FetchesAfterStart(configuration, c.start)) << c.name;
  fs::remove_all(folder);
}

}  // namespace
