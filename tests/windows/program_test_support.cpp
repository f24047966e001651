#include "program_test_support.h"

#include <cwchar>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "Common/channel_message.h"

namespace qmz::testing {

juce::File TestsFolder() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  return juce::File(juce::String(self)).getParentDirectory();
}

juce::File InstallFolder() { return TestsFolder().getSiblingFile("Pivalo"); }

namespace {

// This process's environment with the given variables set, as a block for CreateProcessW.
std::wstring EnvironmentBlockWith(const std::map<std::wstring, std::wstring>& variables) {
  std::map<std::wstring, std::wstring> merged;
  if (wchar_t* strings = GetEnvironmentStringsW()) {
    for (const wchar_t* entry = strings; *entry != L'\0'; entry += wcslen(entry) + 1) {
      const std::wstring text = entry;
      const size_t equals = text.find(L'=', 1);  // names of drive folders begin with '='
      if (equals != std::wstring::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
    }
    FreeEnvironmentStringsW(strings);
  }
  for (const auto& [name, value] : variables) merged[name] = value;
  std::wstring block;
  for (const auto& [name, value] : merged) {
    if (!value.empty()) block += name + L"=" + value + L'\0';
  }
  return block + L'\0';
}

}  // namespace

ChildProcess::ChildProcess(const juce::File& program, const std::wstring& arguments, const ChildOptions& options) {
  const std::wstring path = program.getFullPathName().toWideCharPointer();
  std::wstring commandLine = L"\"" + path + L"\"" + (arguments.empty() ? L"" : L" " + arguments);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  const bool ownHandles = options.Input != nullptr;
  if (ownHandles) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = options.Input;
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  }
  std::wstring environment;
  if (!options.Environment.empty()) environment = EnvironmentBlockWith(options.Environment);
  if (!CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, ownHandles ? TRUE : FALSE,
                      environment.empty() ? 0 : CREATE_UNICODE_ENVIRONMENT,
                      environment.empty() ? nullptr : environment.data(),
                      program.getParentDirectory().getFullPathName().toWideCharPointer(), &startup, &m_process)) {
    m_process = PROCESS_INFORMATION{};
  }
}

ChildProcess::~ChildProcess() {
  if (m_process.hThread != nullptr) CloseHandle(m_process.hThread);
  if (m_process.hProcess != nullptr) CloseHandle(m_process.hProcess);
}

DWORD ChildProcess::WaitForExit(DWORD milliseconds) {
  if (m_process.hProcess == nullptr || WaitForSingleObject(m_process.hProcess, milliseconds) != WAIT_OBJECT_0) {
    return STILL_ACTIVE;
  }
  DWORD exitCode = STILL_ACTIVE;
  GetExitCodeProcess(m_process.hProcess, &exitCode);
  return exitCode;
}

HWND VisibleWindowOf(DWORD process) {
  struct Found {
    DWORD process;
    HWND window;
  } found{process, nullptr};
  EnumWindows(
      [](HWND window, LPARAM context) -> BOOL {
        auto* f = reinterpret_cast<Found*>(context);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner != f->process || !IsWindowVisible(window)) return TRUE;
        f->window = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found.window;
}

bool ChildProcess::Terminate() {
  if (m_process.hProcess == nullptr) return true;
  TerminateProcess(m_process.hProcess, 1);
  return WaitForSingleObject(m_process.hProcess, 10000) == WAIT_OBJECT_0;
}

DWORD RunProgram(const juce::File& program, const std::wstring& arguments, DWORD milliseconds) {
  ChildProcess child(program, arguments);
  return child.WaitForExit(milliseconds);
}

namespace {

struct Found {
  DWORD process;
  HWND window;
};

}  // namespace

HWND VisibleWindowOf(DWORD process) {
  Found found{process, nullptr};
  EnumWindows(
      [](HWND window, LPARAM context) -> BOOL {
        auto* f = reinterpret_cast<Found*>(context);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner != f->process || !IsWindowVisible(window)) return TRUE;
        f->window = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found.window;
}

bool SetAgentExitEvent(DWORD agentProcess) {
  DWORD session = 0;
  if (!ProcessIdToSessionId(agentProcess, &session)) return false;
  const std::wstring name = GetUserProcessExitEventName(session);
  HANDLE exitEvent = nullptr;
  for (int i = 0; i < 100 && exitEvent == nullptr; ++i) {
    exitEvent = OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str());
    if (exitEvent == nullptr) Sleep(100);  // the agent makes it once it runs: it is opened again
  }
  if (exitEvent == nullptr) return false;
  const bool set = SetEvent(exitEvent) != FALSE;
  CloseHandle(exitEvent);
  return set;
}

std::string ReadFrom(const juce::File& file, juce::int64 offset) {
  std::ifstream in(file.getFullPathName().toWideCharPointer(), std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WaitForText(const juce::File& file, const std::string& text, juce::int64 offset,
                 std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (ReadFrom(file, offset).find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    Sleep(100);  // another process writes the file: it is read again until the time passes
  }
}

void Greet(WebSocketTestClient& client, const juce::File& certificate, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string error;
  while (!client.Connect(6262, certificate.getFullPathName().toStdString(), "/", true, &error)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << error;
    Sleep(100);  // the server thread listens a moment after the start
  }
  ASSERT_TRUE(client.SendText(ChannelMessage(ChannelCommand::Hello, juce::Uuid().toDashedString()).ToJson().toStdString()));
  auto reply = client.NextFrame();
  ASSERT_TRUE(reply);
  EXPECT_EQ(static_cast<int>(ChannelCommand::HelloReply),
            ChannelMessage::FromJson(juce::String::fromUTF8(reply->Payload.c_str())).Command)
      << reply->Payload;
}

}  // namespace qmz::testing
