/*
 * Creates, connects and transfers data over Unix stream sockets named by filesystem paths. Address
 * builds the sockaddr_un. When a path does not fit sun_path, it opens the parent folder and names
 * the socket through "/proc/self/fd/N/name" instead, keeping that folder descriptor open until the
 * Address is destroyed. Listen and Connect keep their Address alive across bind or connect for
 * that reason. SendAll and ReceiveAll repeat partial transfers and EINTR until the whole buffer
 * has moved, and ReceiveAll also stops at a steady-clock deadline.
 */
#include "core/objects/unix_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace winstandin::unix_socket {

Address::Address(const std::filesystem::path& path) {
  std::memset(&m_address, 0, sizeof(m_address));
  m_address.sun_family = AF_UNIX;
  std::string text = path.string();
  if (text.size() >= sizeof(m_address.sun_path)) {
    // The descriptor has to stay open while bind or connect resolves the /proc path, so it is kept
    // in the object rather than closed here.
    m_folder = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    text = "/proc/self/fd/" + std::to_string(m_folder) + "/" + path.filename().string();
  }
  // The rewritten path can still be too long (a very long file name), so validity is tested after
  // the rewrite, not before.
  m_valid = text.size() < sizeof(m_address.sun_path);
  // Copying size() + 1 bytes takes the terminating null as well; it fits because size() <
  // sizeof(sun_path).
  if (m_valid) std::memcpy(m_address.sun_path, text.c_str(), text.size() + 1);
}

Address::~Address() {
  if (m_folder >= 0) ::close(m_folder);
}

int Listen(const std::filesystem::path& path) {
  Address address(path);
  if (!address.Valid()) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  ::unlink(path.c_str());
  if (::bind(fd, address.Get(), address.Size()) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int Connect(const std::filesystem::path& path) {
  Address address(path);
  if (!address.Valid()) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  while (::connect(fd, address.Get(), address.Size()) != 0) {
    if (errno == EINTR) continue;
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL makes a closed peer give an error here instead of raising SIGPIPE in the whole
    // process.
    ssize_t sent = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    // A return of 0 also counts as failure, so the loop cannot spin without making progress.
    if (sent <= 0) return false;
    bytes += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

bool ReceiveAll(int fd, void* data, size_t size, std::chrono::steady_clock::time_point deadline) {
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    // The time left is recomputed on each round, so repeated polls together never wait past the
    // deadline; less than 1 ms left truncates to 0 and fails.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{fd, POLLIN, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t got = ::recv(fd, bytes, size, 0);
    if (got < 0 && errno == EINTR) continue;
    // 0 from recv means the peer closed the stream before size bytes arrived.
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace winstandin::unix_socket
