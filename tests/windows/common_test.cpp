// The common support on Windows: the log set-up and its header, the worker thread and the scope guards.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <string>

#include "Common/logging.h"
#include "Common/scope_guards.h"
#include "Common/worker_thread.h"
#include "Platform/session_api.h"
#include "Platform/windows_api.h"

namespace {

std::string ReadFile(const juce::File& file) {
  el::Loggers::flushAll();
  std::ifstream in(file.getFullPathName().toWideCharPointer(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The log of a module of its own, in the account's temporary folder, and the LogLevel value.
class WindowsLoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_log = juce::File::getSpecialLocation(juce::File::tempDirectory)
                .getChildFile("Pivalo")
                .getChildFile("PivaloWindowsTest.log");
    m_log.deleteFile();
    RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kKey, L"LogLevel");
  }
  void TearDown() override { RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kKey, L"LogLevel"); }

  static constexpr const wchar_t* kKey = L"SOFTWARE\\QMZ\\Pivalo";
  juce::File m_log;
};

TEST_F(WindowsLoggingTest, HeaderHasSevenLabelledLinesInOrderWithCrLfEnds) {
  qmz::StartProgramLogging("PivaloWindowsTest.log", "PivaloWindowsTest");
  const std::string log = ReadFile(m_log);
  const std::string expected = std::string("OS       : Windows 10 64-bit\r\n") +
                               "  Module   : PivaloWindowsTest\r\n" +
                               "  Version  : " + PIVALO_VERSION + "\r\n" +
                               "  Date     : " + __DATE__ + "\r\n" +
                               "  Session  : " + std::to_string(WTSGetActiveConsoleSessionId()) + "\r\n" +
                               "  Process  : " + std::to_string(GetCurrentProcessId()) + "\r\n" +
                               "  Time zone: ";
  ASSERT_NE(std::string::npos, log.find(expected)) << log;
  const std::string firstLine = log.substr(0, log.find("\r\n"));
  EXPECT_TRUE(std::regex_match(
      firstLine,
      std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} INFO logging\.cpp: \d+ \[default\] OS       : .*)")))
      << firstLine;
  EXPECT_NE(std::string::npos, log.find("qmz::InitEasylogging() Verbose level: 1\r\n")) << log;
}

TEST_F(WindowsLoggingTest, VerboseLevelFromTheRegistryValue) {
  struct Case {
    DWORD type;
    std::wstring text;  // REG_SZ
    DWORD number;       // REG_DWORD
    const char* printed;
  } cases[] = {
      {REG_SZ, L"5", 0, "5"}, {REG_DWORD, L"", 9, "9"}, {REG_SZ, L"abc", 0, "0"}, {REG_BINARY, L"", 5, "1"},
  };
  for (const auto& c : cases) {
    if (c.type == REG_SZ) {
      RegSetKeyValueW(HKEY_LOCAL_MACHINE, kKey, L"LogLevel", REG_SZ, c.text.c_str(),
                      static_cast<DWORD>((c.text.size() + 1) * sizeof(wchar_t)));
    } else {
      RegSetKeyValueW(HKEY_LOCAL_MACHINE, kKey, L"LogLevel", c.type, &c.number, sizeof(c.number));
    }
    const auto from = m_log.getSize();
    qmz::StartProgramLogging("PivaloWindowsTest.log", "PivaloWindowsTest");
    EXPECT_NE(std::string::npos,
              ReadFile(m_log).find(std::string("qmz::InitEasylogging() Verbose level: ") + c.printed + "\r\n", from))
        << c.printed;
  }
}

TEST(WindowsWorkerThreadTest, BodyRunsOnItsThreadAndHonoursTheStopRequest) {
  qmz::WorkerThreadT thread;
  EXPECT_EQ(juce::String("WorkerThreadT2"), thread.getThreadName());
  std::atomic<DWORD> bodyThread{0};
  juce::WaitableEvent started;
  thread.ThreadFunction = [&](juce::Thread* self) {
    bodyThread = GetCurrentThreadId();
    started.signal();
    while (!self->threadShouldExit()) self->wait(-1);
  };
  ASSERT_TRUE(thread.startThread());
  ASSERT_TRUE(started.wait(5000));
  EXPECT_NE(GetCurrentThreadId(), bodyThread.load());
  EXPECT_TRUE(thread.stopThread(5000));
  EXPECT_FALSE(thread.isThreadRunning());
}

TEST(WindowsScopeGuardTest, GuardsRunAndCloseWhenTheirScopeEnds) {
  int runs = 0;
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(nullptr, event);
  DWORD flags = 0;
  {
    qmz::CleanupGuard cleanup([&] { ++runs; });
    qmz::HandleGuard handle(event);
    qmz::HandleGuard none(nullptr);
    EXPECT_EQ(0, runs);
    EXPECT_TRUE(GetHandleInformation(event, &flags));
  }
  EXPECT_EQ(1, runs);
  EXPECT_FALSE(GetHandleInformation(event, &flags));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
}

}  // namespace
