#include "core/machine/machine.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/processes/process_environment.h"

namespace winstandin::machine {

namespace fs = std::filesystem;

fs::path RootOf(const std::vector<std::string>& environment, unsigned uid) {
  const auto value = [&environment](const std::string& name) {
    return process_environment::Value(environment, name).value_or(std::string());
  };
  if (std::string root = value("WINSTANDIN_ROOT"); !root.empty()) return root;
  std::string base = value("XDG_RUNTIME_DIR");
  if (base.empty()) base = value("TMPDIR");
  if (base.empty()) base = "/tmp";
  return fs::path(base) / ("winstandin-" + std::to_string(uid));
}

fs::path Root() {
  std::vector<std::string> environment;
  for (const char* name : {"WINSTANDIN_ROOT", "XDG_RUNTIME_DIR", "TMPDIR"}) {
    if (const char* env = std::getenv(name)) environment.push_back(std::string(name) + "=" + env);
  }
  fs::path root = RootOf(environment, getuid());
  std::error_code ec;
  fs::create_directories(root, ec);
  return root;
}

fs::path Path(std::string_view relative) {
  fs::path path = Root() / fs::path(relative);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  return path;
}

std::optional<std::string> ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool WriteFileAtomic(const fs::path& file, std::string_view content) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  fs::path temp = file;
  temp += ".tmp." + std::to_string(getpid()) + "." + std::to_string(gettid());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) return false;
  }
  fs::rename(temp, file, ec);
  if (ec) {
    fs::remove(temp, ec);
    return false;
  }
  return true;
}

Lock::Lock(std::string_view name) : m_fd(-1) {
  fs::path file = Path(std::string("locks/") + std::string(name));
  m_fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (m_fd >= 0) {
    while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
}

Lock::~Lock() {
  if (m_fd >= 0) ::close(m_fd);
}

}  // namespace winstandin::machine
