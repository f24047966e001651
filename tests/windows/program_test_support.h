// What the Windows program tests share: the folders of the build, programs run as processes, and the
// log files the programs write.
#pragma once

#include <chrono>
#include <string>

#include <juce_core/juce_core.h>

#include "Platform/windows_api.h"

namespace qmz::testing {

// build-windows\tests, where the test programs are, and build-windows\Pivalo, the installation folder.
juce::File TestsFolder();
juce::File InstallFolder();

// A started process; its handles are closed when it is destroyed (the process goes on).
class ChildProcess {
 public:
  ChildProcess(const juce::File& program, const std::wstring& arguments);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return m_process.hProcess != nullptr; }
  DWORD Id() const { return m_process.dwProcessId; }
  // The exit code once the process has ended within the time; STILL_ACTIVE when it has not.
  DWORD WaitForExit(DWORD milliseconds);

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

}  // namespace qmz::testing
