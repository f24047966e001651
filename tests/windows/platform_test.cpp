// The Windows branches of the Platform layer: the thread kill, console output, registry reads and the
// registry change watch, DPAPI with the service's pass phrase, and a named event set by a second process.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Common/channel_message.h"
#include "Common/scope_guards.h"
#include "PivaloAgent/Source/registry_value_watcher.h"
#include "PivaloService/Source/key_pass_phrase.h"
#include "Platform/console_output.h"
#include "Platform/crypt_api.h"
#include "Platform/thread_kill.h"
#include "Platform/windows_api.h"
#include "Platform/windows_registry.h"

namespace {

// A body that never looks at the stop request, so that only the kill ends it.
class StubbornThread : public juce::Thread {
 public:
  StubbornThread() : juce::Thread("Stubborn") {}
  void run() override {
    qmz::RunKillableThreadBody([this] {
      m_started.signal();
      for (;;) Sleep(10);
    });
    m_returned = true;
  }
  juce::WaitableEvent m_started;
  std::atomic<bool> m_returned{false};
};

TEST(WindowsThreadKillTest, AKilledBodyEndsAtOnceWithNothingRunAfterIt) {
  StubbornThread thread;
  ASSERT_TRUE(thread.startThread());
  ASSERT_TRUE(thread.m_started.wait(5000));
  EXPECT_FALSE(thread.stopThread(200));  // the limit passes: JUCE ends the thread with TerminateThread
  EXPECT_FALSE(thread.isThreadRunning());
  EXPECT_FALSE(thread.m_returned.load());
}

TEST(WindowsConsoleOutputTest, WideFormatReachesStandardOutput) {
  ::testing::internal::CaptureStdout();
  const int written = qmz::PrintWide(L"%ls=%d;%ls\n", L"service", 42, L"pivalosvc");
  std::fflush(stdout);
  const std::string output = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(21, written);
  EXPECT_EQ("service=42;pivalosvc\n", output);
}

// Values under a key of their own in HKEY_CURRENT_USER.
class WindowsRegistryTest : public ::testing::Test {
 protected:
  void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, kKey); }
  static constexpr const wchar_t* kKey = L"Software\\QMZ\\PivaloWindowsTest";
};

TEST_F(WindowsRegistryTest, ReadsTextAndNumbersAndFallsBackOtherwise) {
  const std::wstring text = L"watched";
  const DWORD number = 0xFFFFFFFFu;
  const BYTE binary[] = {5, 0, 0, 0};
  ASSERT_EQ(ERROR_SUCCESS, RegSetKeyValueW(HKEY_CURRENT_USER, kKey, L"Text", REG_SZ, text.c_str(),
                                           static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))));
  ASSERT_EQ(ERROR_SUCCESS, RegSetKeyValueW(HKEY_CURRENT_USER, kKey, L"Number", REG_DWORD, &number, sizeof(number)));
  ASSERT_EQ(ERROR_SUCCESS, RegSetKeyValueW(HKEY_CURRENT_USER, kKey, L"Binary", REG_BINARY, binary, sizeof(binary)));
  const struct {
    const char* path;
    const char* expected;
  } cases[] = {
      {"HKEY_CURRENT_USER\\Software\\QMZ\\PivaloWindowsTest\\Text", "watched"},
      {"HKEY_CURRENT_USER\\Software\\QMZ\\PivaloWindowsTest\\Number", "-1"},
      {"HKEY_CURRENT_USER\\Software\\QMZ\\PivaloWindowsTest\\Binary", "default"},
      {"HKEY_CURRENT_USER\\Software\\QMZ\\PivaloWindowsTest\\Missing", "default"},
      {"HKEY_CURRENT_USER\\Software\\QMZ\\NoSuchKey\\Text", "default"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(juce::String(c.expected), qmz::GetRegistryValue(c.path, "default")) << c.path;
  }
}

// Answers each round. After the first it sets a value again and again until the second round has seen a
// change (a write before the watch is asked for again is not reported, and the writer cannot tell when that
// is); the second round waits for the writer to end, so the third sees no change.
class ChangingListener : public qmz::RegistryValueWatcher::Listener {
 public:
  explicit ChangingListener(HKEY key) : m_key(key), m_seen(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~ChangingListener() override {
    EndWriter();
    CloseHandle(m_seen);
  }
  bool OnRegistryValueChanged(bool changed) override {
    rounds.push_back(changed);
    if (rounds.size() == 1) {
      m_writer = std::thread([key = m_key, seen = m_seen] {
        for (DWORD value = 0; WaitForSingleObject(seen, 50) == WAIT_TIMEOUT; ++value) {
          RegSetValueExW(key, L"Changed", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
        }
      });
    } else {
      EndWriter();
    }
    return rounds.size() < 3;
  }
  std::vector<bool> rounds;

 private:
  void EndWriter() {
    SetEvent(m_seen);
    if (m_writer.joinable()) m_writer.join();
  }

  HKEY m_key;
  HANDLE m_seen;
  std::thread m_writer;
};

TEST_F(WindowsRegistryTest, WatchSeesAValueSetAndTimesOutOtherwise) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                           nullptr));
  qmz::CleanupGuard closeKey([key] { RegCloseKey(key); });
  ChangingListener listener(key);
  qmz::RegistryValueWatcher watcher(HKEY_CURRENT_USER, "Software\\QMZ\\PivaloWindowsTest", listener);
  const DWORD started = GetTickCount();
  EXPECT_EQ(0, watcher.Watch());
  EXPECT_EQ((std::vector<bool>{false, true, false}), listener.rounds);
  EXPECT_GE(GetTickCount() - started, 3900u);  // the first and the last round waited their 2000 ms
}

TEST_F(WindowsRegistryTest, WatchOfAMissingKeyReturnsAtOnce) {
  ChangingListener listener(nullptr);
  qmz::RegistryValueWatcher watcher(HKEY_CURRENT_USER, "Software\\QMZ\\NoSuchKey", listener);
  EXPECT_EQ(0, watcher.Watch());
  EXPECT_TRUE(listener.rounds.empty());
}

// The service's pass phrase: protected for the machine, in HKLM\SOFTWARE\QMZ\Pivalo\Secrets.
class WindowsPassPhraseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_QUERY_VALUE, &key);
    if (status == ERROR_SUCCESS) {
      DWORD size = 0;
      m_hadValue = RegQueryValueExW(key, kValue, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS;
      if (m_hadValue) {
        m_saved.resize(size);
        RegQueryValueExW(key, kValue, nullptr, nullptr, m_saved.data(), &size);
      }
      RegCloseKey(key);
    }
  }
  void TearDown() override {
    if (m_hadValue) {
      RegSetKeyValueW(HKEY_LOCAL_MACHINE, kKey, kValue, REG_BINARY, m_saved.data(), static_cast<DWORD>(m_saved.size()));
    } else {
      RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kKey, kValue);
    }
  }
  static std::vector<BYTE> Protect(const std::string& secret) {
    DATA_BLOB in{static_cast<DWORD>(secret.size()), reinterpret_cast<BYTE*>(const_cast<char*>(secret.data()))};
    DATA_BLOB out{0, nullptr};
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN,
                          &out)) {
      return {};
    }
    std::vector<BYTE> blob(out.pbData, out.pbData + out.cbData);
    LocalFree(out.pbData);
    return blob;
  }
  static LSTATUS Store(DWORD type, const std::vector<BYTE>& data) {
    return RegSetKeyValueW(HKEY_LOCAL_MACHINE, kKey, kValue, type, data.data(), static_cast<DWORD>(data.size()));
  }

  static constexpr const wchar_t* kKey = L"SOFTWARE\\QMZ\\Pivalo\\Secrets";
  static constexpr const wchar_t* kValue = L"KeyPassPhrase";
  bool m_hadValue = false;
  std::vector<BYTE> m_saved;
};

TEST_F(WindowsPassPhraseTest, TheServiceReadsWhatWasProtected) {
  const std::string secret = "0123456789abcde";
  const std::vector<BYTE> blob = Protect(secret);
  ASSERT_FALSE(blob.empty());
  EXPECT_EQ(std::string::npos, std::string(blob.begin(), blob.end()).find(secret));  // not in the clear
  ASSERT_EQ(ERROR_SUCCESS, Store(REG_BINARY, blob));
  std::string read;
  ASSERT_TRUE(qmz::GetKeyPassPhrase(&read));
  EXPECT_EQ(secret, read);
}

TEST_F(WindowsPassPhraseTest, ATamperedBlobOrAnotherTypeIsRefused) {
  std::vector<BYTE> blob = Protect("0123456789abcde");
  ASSERT_FALSE(blob.empty());
  const struct {
    const char* name;
    DWORD type;
    std::vector<BYTE> data;
  } cases[] = {
      {"signature changed", REG_BINARY, [&] { auto b = blob; b.back() ^= 0x5A; return b; }()},
      {"cut short", REG_BINARY, std::vector<BYTE>(blob.begin(), blob.begin() + blob.size() / 2)},
      {"text type", REG_SZ, blob},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(ERROR_SUCCESS, Store(c.type, c.data)) << c.name;
    std::string read = "untouched";
    EXPECT_FALSE(qmz::GetKeyPassPhrase(&read)) << c.name;
    EXPECT_EQ("untouched", read) << c.name;
  }
}

// The agent's exit event, made as the agent makes it and set by another process through its name.
TEST(WindowsNamedEventTest, ASecondProcessSetsTheExitEventByName) {
  DWORD session = 0;
  ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
  const std::wstring name = qmz::GetUserProcessExitEventName(session);
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, name.c_str());
  ASSERT_NE(nullptr, event) << GetLastError();
  qmz::HandleGuard closeEvent(event);

  wchar_t self[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  std::wstring setter = juce::File(juce::String(self)).getSiblingFile("set_named_event.exe").getFullPathName().toWideCharPointer();
  const struct {
    const wchar_t* name;
    bool setsIt;
  } cases[] = {{name.c_str(), true}, {L"Global\\{5284CC0A-2A38-4F23-9FC0-7547A5B2FBF8}-4294967295", false}};
  for (const auto& c : cases) {
    std::wstring commandLine = L"\"" + setter + L"\" " + c.name;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(CreateProcessW(setter.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                               &process))
        << GetLastError();
    qmz::HandleGuard closeProcess(process.hProcess);
    qmz::HandleGuard closeThread(process.hThread);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process.hProcess, 10000));
    DWORD exitCode = 99;
    GetExitCodeProcess(process.hProcess, &exitCode);
    EXPECT_EQ(c.setsIt ? 0u : static_cast<DWORD>(ERROR_FILE_NOT_FOUND), exitCode);
    EXPECT_EQ(c.setsIt ? WAIT_OBJECT_0 : WAIT_TIMEOUT, WaitForSingleObject(event, 0));
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(event, 0));  // auto-reset
  }
}

}  // namespace
