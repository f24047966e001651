// Shared pieces of the session tests: the calls that the code under test makes to the platform, counted
// and hooked through the linker's --wrap, and a stand-in machine with a fast clock and the caller running
// as LocalSystem, as the service does.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/windows_api.h"
#include "testing/scoped_machine.h"
#include "support/process_test_support.h"

namespace sessiontest {

// Forgets the counts and hooks.
void ResetCalls();
int Snapshots();
std::vector<DWORD> Sleeps();  // the durations asked for, in order
// Runs the hook once, right after the snapshot with that number (1 is the first) was taken.
void AfterSnapshot(int number, std::function<void()> hook);
// Runs the hook once, right after the sleep with that number (1 is the first) has ended.
void AfterSleep(int number, std::function<void()> hook);
// Runs the hook once, right after an OpenProcess that gave a handle.
void AfterOpenProcess(std::function<void(DWORD pid)> hook);
// The next OpenProcess of the process id opens the other process, as when the id has passed to it.
void ReuseProcessId(DWORD pid, DWORD otherPid);

class SessionMachine {
 public:
  // A machine with the clock at 1000 times its speed; this process is LocalSystem in session 0.
  SessionMachine();
  ~SessionMachine();

  const std::filesystem::path& Root() const { return m_machine.Root(); }
  int Winctl(const std::string& words, std::string* output = nullptr) const { return m_machine.Winctl(words, output); }

  // The user signs in to the session in the table, and no shell starts: the tests start the session's
  // processes themselves.
  void SignIn(uint32_t session, const std::string& user);
  // A process named `name` (a copy of /bin/sleep) running as the user in the session.
  uint32_t StartNamed(const std::string& name, const std::string& user, uint32_t session);
  // The running processes of the machine named so, in the session, in snapshot order.
  std::vector<uint32_t> Running(const std::string& name, uint32_t session) const;

 private:
  winstandin::testing::ScopedMachine m_machine;
  processtest::AsLocalSystem m_system;
  std::vector<std::unique_ptr<processtest::Program>> m_programs;
};

}  // namespace sessiontest
