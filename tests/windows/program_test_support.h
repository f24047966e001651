// What the Windows program tests share: the folders of the build, programs run as processes, and the
// log files the programs write.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include <juce_core/juce_core.h>

#include "Platform/windows_api.h"
#include "support/websocket_test_client.h"

namespace qmz::testing {

// build-windows\tests, where the test programs are, and build-windows\Pivalo, the installation folder.
juce::File TestsFolder();
juce::File InstallFolder();

// What a started process gets beside its program and arguments; by default what this process has.
struct ChildOptions {
  // Set in a copy of this process's environment; a variable with an empty value is left out.
  std::map<std::wstring, std::wstring> Environment;
  HANDLE Input = nullptr;  // inheritable standard input, when set
};

// A started process; its handles are closed when it is destroyed (the process goes on).
class ChildProcess {
 public:
  ChildProcess(const juce::File& program, const std::wstring& arguments, const ChildOptions& options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return m_process.hProcess != nullptr; }
  DWORD Id() const { return m_process.dwProcessId; }
  // The exit code once the process has ended within the time; STILL_ACTIVE when it has not.
  DWORD WaitForExit(DWORD milliseconds);
  // Ends the process at once (a test that leaves no process behind); true when it has ended.
  bool Terminate();

 private:
  PROCESS_INFORMATION m_process{};
};

// The process's visible top-level window (the agent's OSD window while it shows a picture); null when
// it has none.
HWND VisibleWindowOf(DWORD process);

// Runs the program to its end and returns its exit code (STILL_ACTIVE when it ran longer than the time).
DWORD RunProgram(const juce::File& program, const std::wstring& arguments, DWORD milliseconds = 60000);

// A visible top-level window of the process (the agent's OSD window while it shows a picture), or null.
HWND VisibleWindowOf(DWORD process);

// Sets the exit event of the agent's session, waiting up to 10 s for the agent to make it; false when it
// cannot be opened or set.
bool SetAgentExitEvent(DWORD agentProcess);

// The text of a log file from a byte offset on.
std::string ReadFrom(const juce::File& file, juce::int64 offset = 0);

// Waits until the file holds the text after the offset; false when the time passed first.
bool WaitForText(const juce::File& file, const std::string& text, juce::int64 offset = 0,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Connects to the service on 127.0.0.1:6262 with the certificate pinned, trying until the time has passed (a
// server just started listens a moment later), says Hello and checks that HelloReply comes back (gtest
// assertions; wrap the call in ASSERT_NO_FATAL_FAILURE).
void Greet(WebSocketTestClient& client, const juce::File& certificate,
           std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace qmz::testing
