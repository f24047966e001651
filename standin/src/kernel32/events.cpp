// kernel32 events: unnamed events of the process and named events shared across the machine.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/machine/machine.h"
#include "core/base/text.h"
#include "core/objects/waitable.h"
#include "kernel32/event_host.h"
#include "winstandin/winbase.h"

namespace {

using winstandin::events::EventHost;
using winstandin::events::EventObject;

// A handle to an event of this process (unnamed, or named and hosted here).
class EventHandle : public winstandin::waits::Waitable {
 public:
  EventHandle(std::shared_ptr<EventObject> event, std::shared_ptr<EventHost> host, ACCESS_MASK access)
      : Waitable(access), m_event(std::move(event)), m_host(std::move(host)) {}
  ~EventHandle() override {
    if (m_host) winstandin::events::ReleaseLocal(*m_host);
  }

  const void* Identity() const override { return m_event.get(); }
  bool IsSignaled() const override { return m_event->signaled; }
  void Acquire() override {
    if (!m_event->manualReset) m_event->signaled = false;
  }

  void SetSignaled(bool signaled) {
    {
      std::unique_lock<std::mutex> lock(winstandin::waits::Mutex());
      m_event->Change(signaled);
      winstandin::waits::NotifyAll(lock);
    }
    if (signaled && m_host) winstandin::events::NotifyHost(*m_host);
  }

 private:
  std::shared_ptr<EventObject> m_event;
  std::shared_ptr<EventHost> m_host;
};

// A handle to a named event that another process hosts; it sets and resets the event through the host
// and waits on it through a connection of its own (see event_host.h).
class RemoteEventHandle : public winstandin::waits::Waitable {
 public:
  RemoteEventHandle(int fd, std::string key, ACCESS_MASK access)
      : Waitable(access), m_fd(fd), m_key(std::move(key)), m_waits(std::make_shared<WaitState>()) {}
  ~RemoteEventHandle() override {
    ::close(m_fd);
    if (m_reader.joinable()) {
      ::shutdown(m_waits->fd, SHUT_RDWR);
      m_reader.join();
    }
    if (m_waits->fd >= 0) ::close(m_waits->fd);
  }

  bool Call(char operation) {
    std::lock_guard<std::mutex> lock(m_callMutex);
    return winstandin::events::CallHost(m_fd, operation);
  }

  const void* Identity() const override { return this; }
  bool IsSignaled() const override { return m_waits->granted; }
  void Acquire() override {
    m_waits->granted = false;
    Send(winstandin::events::protocol::kAccept);
  }

  void Connect() override {
    std::lock_guard<std::mutex> lock(m_connectMutex);
    if (m_connected) return;
    m_connected = true;
    const int fd = winstandin::events::ConnectToHost(m_key);
    std::unique_lock<std::mutex> waitLock(winstandin::waits::Mutex());
    if (fd < 0) {
      m_waits->lost = true;
      return;
    }
    timeval none{0, 0};  // the reader waits for grants without limit
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof(none));
    m_waits->fd = fd;
    m_reader = std::thread([waits = m_waits] { Read(*waits); });
  }
  void BeginWait() override { ++m_waits->waiters; }
  void AskForSignal() override {
    if (m_waits->requested || m_waits->granted) return;
    m_waits->requested = Send(winstandin::events::protocol::kWait);
  }
  // The last wait gives up what it asked for or was granted and did not take.
  void EndWait() override {
    if (--m_waits->waiters > 0 || (!m_waits->requested && !m_waits->granted)) return;
    m_waits->requested = false;
    m_waits->granted = false;
    if (Send(winstandin::events::protocol::kCancel)) ++m_waits->cancels;
  }
  bool Lost() const override { return m_waits->lost; }
  bool SupportsWaitForAll() const override { return false; }

 private:
  // Guarded by waits::Mutex(), apart from fd, which is set once before the reader starts.
  struct WaitState {
    int fd = -1;
    int waiters = 0;     // waits on the handle in progress
    bool requested = false;
    bool granted = false;
    int cancels = 0;     // cancels not yet answered: grants before their answer were put back
    bool lost = false;
  };

  // A failed send means the host has gone, which the reader reports.
  bool Send(char operation) { return m_waits->fd >= 0 && winstandin::events::SendToHost(m_waits->fd, operation); }

  static void Read(WaitState& waits) {
    for (;;) {
      char reply = 0;
      const ssize_t n = ::recv(waits.fd, &reply, 1, 0);
      if (n < 0 && errno == EINTR) continue;
      std::unique_lock<std::mutex> lock(winstandin::waits::Mutex());
      if (n != 1 || (reply != winstandin::events::protocol::kGrant &&
                     reply != winstandin::events::protocol::kCancelled)) {
        waits.lost = true;
        winstandin::waits::NotifyAll(lock);
        return;
      }
      if (reply == winstandin::events::protocol::kCancelled) {
        --waits.cancels;
      } else if (waits.cancels == 0) {
        waits.requested = false;
        waits.granted = true;
        winstandin::waits::NotifyAll(lock);
      }
    }
  }

  std::mutex m_callMutex;
  int m_fd;
  const std::string m_key;
  std::mutex m_connectMutex;
  bool m_connected = false;
  std::shared_ptr<WaitState> m_waits;
  std::thread m_reader;
};

// Serialises this process's look-ups and creations of names.
std::mutex& NamesMutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

HANDLE Remember(std::shared_ptr<winstandin::handles::KernelObject> object, DWORD lastError) {
  HANDLE handle = winstandin::handles::Insert(std::move(object));
  SetLastError(lastError);
  return handle;
}

// Sets or resets the event behind a handle.
BOOL Change(HANDLE hEvent, bool signaled) {
  if (auto local = winstandin::handles::GetAs<EventHandle>(hEvent)) {
    if ((local->Access() & EVENT_MODIFY_STATE) == 0) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    local->SetSignaled(signaled);
    return TRUE;
  }
  if (auto remote = winstandin::handles::GetAs<RemoteEventHandle>(hEvent)) {
    if ((remote->Access() & EVENT_MODIFY_STATE) == 0) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    using namespace winstandin::events::protocol;
    if (remote->Call(signaled ? kSet : kReset)) return TRUE;
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

}  // namespace

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName) {
  auto event = std::make_shared<EventObject>();
  event->manualReset = bManualReset != FALSE;
  event->signaled = bInitialState != FALSE;
  if (lpName == nullptr || *lpName == L'\0') {
    return Remember(std::make_shared<EventHandle>(event, nullptr, EVENT_ALL_ACCESS), ERROR_SUCCESS);
  }
  const std::string key = winstandin::events::NameKey(lpName);
  std::lock_guard<std::mutex> names(NamesMutex());
  if (auto host = winstandin::events::FindLocalHost(key)) {
    auto existing = winstandin::events::EventOf(*host);
    return Remember(std::make_shared<EventHandle>(existing, host, EVENT_ALL_ACCESS), ERROR_ALREADY_EXISTS);
  }
  winstandin::machine::Lock machineLock("events");
  int fd = winstandin::events::ConnectToHost(key);
  if (fd >= 0) return Remember(std::make_shared<RemoteEventHandle>(fd, key, EVENT_ALL_ACCESS), ERROR_ALREADY_EXISTS);
  auto host = winstandin::events::StartHost(key, event);
  if (!host) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return nullptr;
  }
  return Remember(std::make_shared<EventHandle>(event, host, EVENT_ALL_ACCESS), ERROR_SUCCESS);
}

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                           LPCSTR lpName) {
  if (lpName == nullptr) return CreateEventW(lpEventAttributes, bManualReset, bInitialState, nullptr);
  std::wstring name = winstandin::text::FromUtf8(lpName);
  return CreateEventW(lpEventAttributes, bManualReset, bInitialState, name.c_str());
}

HANDLE WINAPI OpenEventW(DWORD dwDesiredAccess, BOOL, LPCWSTR lpName) {
  if (lpName == nullptr || *lpName == L'\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::string key = winstandin::events::NameKey(lpName);
  std::lock_guard<std::mutex> names(NamesMutex());
  if (auto host = winstandin::events::FindLocalHost(key)) {
    auto event = winstandin::events::EventOf(*host);
    return Remember(std::make_shared<EventHandle>(event, host, dwDesiredAccess), ERROR_SUCCESS);
  }
  int fd = winstandin::events::ConnectToHost(key);
  if (fd >= 0) return Remember(std::make_shared<RemoteEventHandle>(fd, key, dwDesiredAccess), ERROR_SUCCESS);
  SetLastError(ERROR_FILE_NOT_FOUND);
  return nullptr;
}

BOOL WINAPI SetEvent(HANDLE hEvent) { return Change(hEvent, true); }

BOOL WINAPI ResetEvent(HANDLE hEvent) { return Change(hEvent, false); }
