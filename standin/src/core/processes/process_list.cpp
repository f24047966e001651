#include "core/processes/process_list.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "core/machine/machine.h"
#include "core/processes/process_environment.h"

namespace winstandin::process_list {

namespace {

constexpr const char* kDeletedSuffix = " (deleted)";
constexpr unsigned long kForkedWithoutExec = 0x40;  // PF_FORKNOEXEC of the kernel's per-process flags

std::string ProcFolder(uint32_t pid) { return "/proc/" + std::to_string(pid); }

std::optional<std::string> Executable(uint32_t pid) {
  char buffer[4096];
  const ssize_t size = ::readlink((ProcFolder(pid) + "/exe").c_str(), buffer, sizeof(buffer) - 1);
  if (size <= 0) return std::nullopt;  // a kernel thread, or a process that has ended
  std::string path(buffer, static_cast<size_t>(size));
  const std::string deleted(kDeletedSuffix);
  if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
    path.resize(path.size() - deleted.size());
  }
  return path;
}

bool BelongsToMachine(uint32_t pid, const std::filesystem::path& root) {
  auto environment = process_environment::Of(pid);
  struct stat info {};
  if (!environment || ::stat(ProcFolder(pid).c_str(), &info) != 0) return false;
  return machine::RootOf(*environment, info.st_uid) == root;
}

}  // namespace

std::optional<Stat> StatOf(uint32_t pid) {
  if (pid == 0) return std::nullopt;
  auto text = machine::ReadFile(ProcFolder(pid) + "/stat");
  if (!text) return std::nullopt;
  const size_t close = text->rfind(')');  // the command name may hold blanks and parentheses
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text->substr(close + 1));
  Stat stat;
  std::string skipped;
  fields >> stat.state >> stat.parent;  // fields 3 and 4
  for (int field = 5; field < 9 && fields >> skipped; ++field) {
  }
  fields >> stat.flags;  // field 9
  for (int field = 10; field < 20 && fields >> skipped; ++field) {
  }
  fields >> stat.threads >> skipped >> stat.startTime;  // fields 20 and 22
  if (!fields) return std::nullopt;
  return stat;
}

std::optional<Process> Running(uint32_t pid) {
  const auto stat = StatOf(pid);
  if (!stat || stat->state == 'Z' || stat->state == 'X') return std::nullopt;
  // A fork that has not started a program of its own (a library's child on its way to exec) is no
  // process in Windows terms: it would be a second copy of its parent's program.
  if ((stat->flags & kForkedWithoutExec) != 0) return std::nullopt;
  Process process;
  process.pid = pid;
  process.parent = stat->parent;
  process.threads = stat->threads;
  auto executable = Executable(pid);
  if (!executable) return std::nullopt;
  process.executable = *executable;
  return process;
}

std::vector<Process> OfThisMachine() {
  std::vector<Process> processes;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return processes;
  const std::filesystem::path root = machine::Root();
  while (dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<uint32_t>(std::stoul(name));
    auto process = Running(pid);
    if (process && BelongsToMachine(pid, root)) processes.push_back(*process);
  }
  ::closedir(proc);
  std::sort(processes.begin(), processes.end(), [](const Process& a, const Process& b) { return a.pid < b.pid; });
  return processes;
}

}  // namespace winstandin::process_list
