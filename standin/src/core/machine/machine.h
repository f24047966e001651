// The stand-in machine: one directory that holds the state every process of the machine shares.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace winstandin::machine {

// $WINSTANDIN_ROOT, or "winstandin-<uid>" under $XDG_RUNTIME_DIR (else the temporary folder); created on demand.
std::filesystem::path Root();

// The machine directory that a process with the environment ("NAME=value" entries) and user id uses.
std::filesystem::path RootOf(const std::vector<std::string>& environment, unsigned uid);

// Root() joined with a relative path; parent folders are created.
std::filesystem::path Path(std::string_view relative);

std::optional<std::string> ReadFile(const std::filesystem::path& file);

// Writes through a temporary file and a rename, so readers see the old or the new content, never a mix.
bool WriteFileAtomic(const std::filesystem::path& file, std::string_view content);

// An exclusive advisory lock (flock) on a lock file of the machine, for read-modify-write steps.
class Lock {
 public:
  explicit Lock(std::string_view name);
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  int m_fd;
};

}  // namespace winstandin::machine
