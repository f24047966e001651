#include "kernel32/event_host.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "core/machine/machine.h"
#include "core/sessions/sessions.h"
#include "core/base/text.h"
#include "core/objects/socket_loop.h"
#include "core/objects/unix_socket.h"
#include "core/objects/waitable.h"

namespace winstandin::events {

namespace fs = std::filesystem;

class EventHost {
 public:
  std::string key;
  std::shared_ptr<EventObject> event;
  fs::path path;
  ino_t inode = 0;
  int listenFd = -1;
  unix_socket::SocketLoop loop;  // woken when the event was set here or a handle was closed

  // The name is alive while this process has a handle or another process is connected; once both are
  // gone it is finished and can no longer be opened, even before the socket is closed.
  std::mutex mutex;
  int localHandles = 1;
  int peers = 0;
  bool finished = false;

  void FinishWhenUnheld() {
    if (localHandles == 0 && peers == 0) finished = true;
  }
};

namespace {

using namespace protocol;

constexpr int kReplySeconds = 5;

struct LocalHosts {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<EventHost>> hosts;
};

LocalHosts& TheLocalHosts() {
  static auto* hosts = new LocalHosts();  // reached by host threads that outlive static destructors
  return *hosts;
}

uint64_t Fnv1a(const std::string& text) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

fs::path SocketPath(const std::string& key) {
  char name[32];
  std::snprintf(name, sizeof(name), "%016llx.sock", static_cast<unsigned long long>(Fnv1a(key)));
  return machine::Path(std::string("events/") + name);
}

bool SendAll(int fd, const std::string& bytes) { return unix_socket::SendAll(fd, bytes.data(), bytes.size()); }

bool ReadReply(int fd, char* reply) {
  for (;;) {
    ssize_t n = ::recv(fd, reply, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    return n == 1;
  }
}

std::string OpenRequest(const std::string& key) {
  std::string request(1, kOpen);
  uint32_t size = static_cast<uint32_t>(key.size());
  request.append(reinterpret_cast<const char*>(&size), sizeof(size));
  return request + key;
}

// One connection of another process to the hosted event.
struct Peer {
  int fd = -1;
  bool opened = false;
  std::string input;
  bool waiting = false;       // asks for the signal
  bool granted = false;       // holds a grant that its wait has not confirmed
  uint64_t grantChanges = 0;  // the event's changes when the grant went out
};

// A grant that no wait took: its signal comes back unless the event was set or reset since.
// Called with waits::Mutex() held.
void PutBack(EventHost& host, Peer& peer, std::unique_lock<std::mutex>& held) {
  if (!peer.granted) return;
  peer.granted = false;
  if (host.event->changes != peer.grantChanges) return;
  host.event->signaled = true;
  waits::NotifyAll(held);
}

// Handles what a peer has sent; false when the peer is to be dropped.
bool HandleInput(EventHost& host, Peer& peer) {
  if (!peer.opened) {
    if (peer.input.size() < 1 + sizeof(uint32_t)) return true;
    if (peer.input[0] != kOpen) return false;
    uint32_t size = 0;
    std::memcpy(&size, peer.input.data() + 1, sizeof(size));
    if (size > 65536) return false;
    if (peer.input.size() < 1 + sizeof(size) + size) return true;
    bool same = peer.input.compare(1 + sizeof(size), size, host.key) == 0;
    peer.input.erase(0, 1 + sizeof(size) + size);
    if (!SendAll(peer.fd, std::string(1, same ? kOk : kNo)) || !same) return false;
    peer.opened = true;
  }
  for (char operation : peer.input) {
    // An answer goes out before a waiter can run: a host process that ends as soon as its wait is over
    // still answers the setter.
    std::unique_lock<std::mutex> lock(waits::Mutex());
    switch (operation) {
      case kSet:
      case kReset:
        host.event->Change(operation == kSet);
        waits::NotifyAll(lock);
        if (!SendAll(peer.fd, std::string(1, kOk))) return false;
        break;
      case kWait:
        peer.waiting = true;
        break;
      case kAccept:
        peer.granted = false;
        break;
      case kCancel:
        peer.waiting = false;
        PutBack(host, peer, lock);
        if (!SendAll(peer.fd, std::string(1, kCancelled))) return false;
        break;
      default:
        return false;
    }
  }
  peer.input.clear();
  return true;
}

// Hands a signalled event to the peers that ask for it: an auto-reset event to one of them.
void Grant(EventHost& host, std::vector<Peer>& peers) {
  std::unique_lock<std::mutex> lock(waits::Mutex());
  for (Peer& peer : peers) {
    if (!host.event->signaled) return;
    if (!peer.waiting) continue;
    peer.waiting = false;
    if (!host.event->manualReset) {
      host.event->signaled = false;
      peer.granted = true;
      peer.grantChanges = host.event->changes;
    }
    // A peer that is gone is dropped at its next read, which puts the grant back.
    SendAll(peer.fd, std::string(1, kGrant));
  }
}

void Serve(const std::shared_ptr<EventHost>& host) {
  std::vector<Peer> peers;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(host->mutex);
      if (host->finished) break;
    }
    std::vector<int> fds;
    for (const Peer& peer : peers) fds.push_back(peer.fd);
    const auto ready = host->loop.Wait(fds, unix_socket::SocketLoop::Clock::time_point::max());
    std::vector<Peer> kept;
    for (size_t i = 0; i < peers.size(); ++i) {
      Peer& peer = peers[i];
      bool keep = true;
      if (ready.readable[i]) {
        char buffer[256];
        ssize_t n = ::read(peer.fd, buffer, sizeof(buffer));
        if (n > 0) {
          peer.input.append(buffer, static_cast<size_t>(n));
          keep = HandleInput(*host, peer);
        } else if (n == 0 || errno != EINTR) {
          keep = false;
        }
      }
      if (keep) {
        kept.push_back(std::move(peer));
      } else {
        {
          std::unique_lock<std::mutex> lock(waits::Mutex());
          PutBack(*host, peer, lock);
        }
        ::close(peer.fd);
        std::lock_guard<std::mutex> lock(host->mutex);
        --host->peers;
        host->FinishWhenUnheld();
      }
    }
    peers = std::move(kept);
    if (ready.accepted >= 0) {
      std::lock_guard<std::mutex> lock(host->mutex);
      if (host->finished) {
        ::close(ready.accepted);  // came after the last holder had gone
      } else {
        ++host->peers;
        peers.push_back(Peer{ready.accepted});
      }
    }
    Grant(*host, peers);
  }
  for (const Peer& peer : peers) ::close(peer.fd);
  ::close(host->listenFd);  // from here on, openers are refused
  {
    machine::Lock lock("events");
    struct stat status {};
    if (::stat(host->path.c_str(), &status) == 0 && status.st_ino == host->inode) ::unlink(host->path.c_str());
  }
  LocalHosts& locals = TheLocalHosts();
  std::lock_guard<std::mutex> lock(locals.mutex);
  auto it = locals.hosts.find(host->key);
  if (it != locals.hosts.end() && it->second.lock() == host) locals.hosts.erase(it);
}

}  // namespace

std::string NameKey(const std::wstring& name) {
  static const std::wstring kGlobal = L"Global\\";
  static const std::wstring kLocal = L"Local\\";
  if (name.compare(0, kGlobal.size(), kGlobal) == 0) return "global\\" + text::ToUtf8(name.substr(kGlobal.size()));
  std::wstring local = name.compare(0, kLocal.size(), kLocal) == 0 ? name.substr(kLocal.size()) : name;
  uint32_t session = sessions::OfProcess(static_cast<uint32_t>(::getpid())).value_or(sessions::kNoConsoleSession);
  return "session-" + std::to_string(session) + "\\" + text::ToUtf8(local);
}

std::shared_ptr<EventHost> FindLocalHost(const std::string& key) {
  LocalHosts& locals = TheLocalHosts();
  std::lock_guard<std::mutex> lock(locals.mutex);
  auto it = locals.hosts.find(key);
  if (it == locals.hosts.end()) return nullptr;
  std::shared_ptr<EventHost> host = it->second.lock();
  if (!host) return nullptr;
  std::lock_guard<std::mutex> hostLock(host->mutex);
  if (host->finished) return nullptr;
  ++host->localHandles;
  return host;
}

std::shared_ptr<EventHost> StartHost(const std::string& key, std::shared_ptr<EventObject> event) {
  auto host = std::make_shared<EventHost>();
  host->key = key;
  host->event = std::move(event);
  host->path = SocketPath(key);
  unix_socket::Address address(host->path);
  if (!address.Valid()) return nullptr;
  host->listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (host->listenFd < 0) return nullptr;
  ::unlink(host->path.c_str());  // a dead host's socket
  struct stat status {};
  if (::bind(host->listenFd, address.Get(), address.Size()) != 0 || ::listen(host->listenFd, 16) != 0 ||
      ::stat(host->path.c_str(), &status) != 0 || !host->loop.Open(host->listenFd, 0)) {
    ::close(host->listenFd);
    return nullptr;
  }
  host->inode = status.st_ino;
  {
    LocalHosts& locals = TheLocalHosts();
    std::lock_guard<std::mutex> lock(locals.mutex);
    locals.hosts[key] = host;
  }
  std::thread([host] { Serve(host); }).detach();
  return host;
}

std::shared_ptr<EventObject> EventOf(const EventHost& host) { return host.event; }

void NotifyHost(EventHost& host) { host.loop.Wake(); }

void ReleaseLocal(EventHost& host) {
  std::lock_guard<std::mutex> lock(host.mutex);
  --host.localHandles;
  host.FinishWhenUnheld();
  NotifyHost(host);
}

int ConnectToHost(const std::string& key) {
  fs::path path = SocketPath(key);
  unix_socket::Address address(path);
  if (!address.Valid()) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval timeout{kReplySeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  char reply = 0;
  if (::connect(fd, address.Get(), address.Size()) != 0 || !SendAll(fd, OpenRequest(key)) ||
      !ReadReply(fd, &reply) || reply != kOk) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool CallHost(int fd, char operation) {
  char reply = 0;
  return SendAll(fd, std::string(1, operation)) && ReadReply(fd, &reply) && reply == kOk;
}

bool SendToHost(int fd, char operation) { return SendAll(fd, std::string(1, operation)); }

}  // namespace winstandin::events
