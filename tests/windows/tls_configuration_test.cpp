// Neither program reads an OpenSSL configuration file, so no provider DLL that such a file names is
// loaded into them: OPENSSL_CONF names a pipe that serves a configuration naming the marker module and
// counts who opens it, and the library's built-in folders are names that no folder can have.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include <openssl/conf.h>
#include <openssl/crypto.h>

#include "Common/scope_guards.h"
#include "program_test_support.h"
#include "service_log.h"

namespace {

using qmz::testing::ChildOptions;
using qmz::testing::ChildProcess;
using qmz::testing::ReadFrom;
using qmz::testing::TestsFolder;
using qmz::testing::WaitForText;

juce::File MarkerModule() { return TestsFolder().getChildFile("marker_module.dll"); }
juce::File MarkerFile() { return TestsFolder().getChildFile("marker_module.dll.loaded"); }

// A configuration that has OpenSSL load the marker module as a provider and activate it.
std::string Configuration() {
  return "openssl_conf = openssl_init\n"
         "[openssl_init]\n"
         "providers = provider_sect\n"
         "[provider_sect]\n"
         "marker = marker_sect\n"
         "[marker_sect]\n"
         "module = " + MarkerModule().getFullPathName().toStdString() + "\n"
         "activate = 1\n";
}

// A named pipe that gives the configuration to each process that opens it, and counts the opens. An
// instance of the pipe waits for a client from the construction on, so that no open finds none.
class ConfigurationPipe {
 public:
  ConfigurationPipe() : m_path(L"\\\\.\\pipe\\pivalo-openssl-conf-" + std::to_wstring(GetCurrentProcessId())) {
    HANDLE first = NewInstance();
    if (first != INVALID_HANDLE_VALUE) m_server = std::thread([this, first] { Serve(first); });
  }
  ~ConfigurationPipe() {
    if (!m_server.joinable()) return;
    m_stopping = true;
    // The server waits for a client: this one ends the wait.
    HANDLE client = CreateFileW(m_path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
    m_server.join();
  }
  ConfigurationPipe(const ConfigurationPipe&) = delete;
  ConfigurationPipe& operator=(const ConfigurationPipe&) = delete;

  bool Serving() const { return m_server.joinable(); }
  const std::wstring& Path() const { return m_path; }
  int Opens() const { return m_opens; }

 private:
  HANDLE NewInstance() const {
    return CreateNamedPipeW(m_path.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT,
                            PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
  }

  // Serves each instance once a client has opened it, the next one already waiting.
  void Serve(HANDLE pipe) {
    const std::string text = Configuration();
    while (pipe != INVALID_HANDLE_VALUE) {
      const bool connected = ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
      if (!connected || m_stopping) {
        CloseHandle(pipe);
        return;
      }
      HANDLE next = NewInstance();
      ++m_opens;
      DWORD written = 0;
      WriteFile(pipe, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
      FlushFileBuffers(pipe);
      DisconnectNamedPipe(pipe);
      CloseHandle(pipe);
      pipe = next;
    }
  }

  const std::wstring m_path;
  std::atomic<bool> m_stopping{false};
  std::atomic<int> m_opens{0};
  std::thread m_server;
};

// The pipe does show a read: OpenSSL's own loading of a configuration file opens it.
TEST(WindowsTlsConfigurationTest, PipeCountsAConfigurationLoad) {
  ConfigurationPipe pipe;
  ASSERT_TRUE(pipe.Serving()) << GetLastError();
  OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
  ASSERT_NE(nullptr, context);
  qmz::CleanupGuard freeContext([context] { OSSL_LIB_CTX_free(context); });
  OSSL_LIB_CTX_load_config(context, juce::String(pipe.Path().c_str()).toRawUTF8());  // the module cannot load
  EXPECT_EQ(1, pipe.Opens());
}

// The marker does show a load: the module leaves its file in a process that loads it.
TEST(WindowsTlsConfigurationTest, MarkerModuleLeavesItsFileWhenLoaded) {
  MarkerFile().deleteFile();
  HMODULE module = LoadLibraryW(MarkerModule().getFullPathName().toWideCharPointer());
  ASSERT_NE(nullptr, module) << GetLastError();
  FreeLibrary(module);
  EXPECT_TRUE(MarkerFile().existsAsFile());
  MarkerFile().deleteFile();
}

// The folders built into the library (its configuration file's, engines', modules') are names that
// Windows refuses for any file or folder, so no user can make one and put a file there.
TEST(WindowsTlsConfigurationTest, BuiltInFoldersCannotExist) {
  for (int folder : {OPENSSL_INFO_CONFIG_DIR, OPENSSL_INFO_ENGINES_DIR, OPENSSL_INFO_MODULES_DIR}) {
    const char* path = OPENSSL_info(folder);
    ASSERT_NE(nullptr, path) << folder;
    const std::wstring name = juce::String(path).toWideCharPointer();
    for (const std::wstring& file : {name, name + L"\\openssl.cnf"}) {
      EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(file.c_str())) << path;
      EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_NAME), GetLastError()) << path;
    }
  }
}

struct ProgramCase {
  const char* Name;
  const char* Program;
  const wchar_t* Arguments;
  const char* LogName;  // its log file beside the service's
  const char* UsedTls;  // its log line once it has made a TLS context
  bool EndsWithInput;   // ends at the end of its standard input (else it is ended)
};

class WindowsProgramTlsConfigurationTest : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(WindowsProgramTlsConfigurationTest, ReadsNoConfigurationAndLoadsNoProvider) {
  const ProgramCase& c = GetParam();
  for (const char* name : {"server_key.pem", "server_crt.pem"}) {
    ASSERT_TRUE(qmz::testing::InstallFolder().getChildFile(name).existsAsFile()) << name;
  }
  MarkerFile().deleteFile();
  ConfigurationPipe pipe;
  ASSERT_TRUE(pipe.Serving()) << GetLastError();

  // Standard input that stays open until the test closes it (the service's console mode ends with it).
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE inputRead = nullptr;
  HANDLE inputWrite = nullptr;
  ASSERT_TRUE(CreatePipe(&inputRead, &inputWrite, &inheritable, 0)) << GetLastError();
  ASSERT_TRUE(SetHandleInformation(inputWrite, HANDLE_FLAG_INHERIT, 0));
  qmz::CleanupGuard closeInput([&inputRead, &inputWrite] {
    if (inputRead != nullptr) CloseHandle(inputRead);
    if (inputWrite != nullptr) CloseHandle(inputWrite);
  });

  ChildOptions options;
  options.Environment[L"OPENSSL_CONF"] = pipe.Path();
  options.Input = inputRead;
  const juce::File log = qmz::testing::ServiceLogFile().getSiblingFile(c.LogName);
  const juce::int64 from = log.getSize();
  ChildProcess program(qmz::testing::InstallFolder().getChildFile(c.Program), c.Arguments, options);
  ASSERT_TRUE(program.Started()) << GetLastError();
  qmz::CleanupGuard endProgram([&program] { program.Terminate(); });
  CloseHandle(inputRead);
  inputRead = nullptr;
  EXPECT_TRUE(WaitForText(log, c.UsedTls, from)) << ReadFrom(log, from);

  CloseHandle(inputWrite);
  inputWrite = nullptr;
  if (c.EndsWithInput) EXPECT_EQ(0u, program.WaitForExit(30000));
  EXPECT_TRUE(program.Terminate());
  EXPECT_EQ(0, pipe.Opens());
  EXPECT_FALSE(MarkerFile().existsAsFile());
  MarkerFile().deleteFile();
}

INSTANTIATE_TEST_SUITE_P(
    BothPrograms, WindowsProgramTlsConfigurationTest,
    ::testing::Values(
        ProgramCase{"Service", "PivaloService.exe", L"--console", "Pivalo.log", "Listening on port: 6262", true},
        ProgramCase{"Agent", "PivaloAgent.exe", L"", "PivaloAgent.log", "Connect to WebSocket server failed", false}),
    [](const ::testing::TestParamInfo<ProgramCase>& info) { return std::string(info.param.Name); });

}  // namespace
