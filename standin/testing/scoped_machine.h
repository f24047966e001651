// Test API: a fresh stand-in machine directory for the lifetime of the object.
#pragma once

#include <filesystem>
#include <string>

namespace winstandin::testing {

class ScopedMachine {
 public:
  // Makes a new machine directory and points $WINSTANDIN_ROOT of this process (and its children) at it.
  ScopedMachine();
  // Ends every process still running on the machine, then removes its directory.
  ~ScopedMachine();
  ScopedMachine(const ScopedMachine&) = delete;
  ScopedMachine& operator=(const ScopedMachine&) = delete;

  const std::filesystem::path& Root() const { return m_root; }

  // Runs winctl with the given words on this machine; returns its exit code, output in *output when given.
  int Winctl(const std::string& words, std::string* output = nullptr) const;

 private:
  std::filesystem::path m_root;
  std::string m_previousRoot;
  bool m_hadPreviousRoot;
};

}  // namespace winstandin::testing
