#include "core/machine.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace winstandin::machine {

namespace fs = std::filesystem;

fs::path Root() {
  fs::path root;
  if (const char* env = std::getenv("WINSTANDIN_ROOT"); env != nullptr && *env != '\0') {
    root = env;
  } else {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    fs::path base = (runtime != nullptr && *runtime != '\0') ? fs::path(runtime) : fs::temp_directory_path();
    root = base / ("winstandin-" + std::to_string(getuid()));
  }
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
