// Unix stream sockets of the machine directory, for the stand-in's cross-process objects.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <filesystem>

namespace winstandin::unix_socket {

// A socket address for a path, also for paths longer than sun_path: those go through the folder's
// descriptor ("/proc/self/fd/N/name").
class Address {
 public:
  explicit Address(const std::filesystem::path& path);
  ~Address();
  Address(const Address&) = delete;
  Address& operator=(const Address&) = delete;

  bool Valid() const { return m_valid; }
  const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&m_address); }
  socklen_t Size() const { return sizeof(m_address); }

 private:
  sockaddr_un m_address;
  int m_folder = -1;
  bool m_valid = false;
};

// A listening socket bound to the path (a stale file there is replaced); -1 on failure.
int Listen(const std::filesystem::path& path);
// A connection to the socket at the path; -1 when nothing listens there.
int Connect(const std::filesystem::path& path);

bool SendAll(int fd, const void* data, size_t size);
// Reads exactly size bytes before the deadline; false at the end of the stream, on error or on time-out.
bool ReceiveAll(int fd, void* data, size_t size, std::chrono::steady_clock::time_point deadline);

}  // namespace winstandin::unix_socket
