// kernel32 events: unnamed events of the process and named events shared across the machine.
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>

#include "core/machine.h"
#include "core/text.h"
#include "core/waitable.h"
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
    std::unique_lock<std::mutex> lock(winstandin::waits::Mutex());
    m_event->signaled = signaled;
    winstandin::waits::NotifyAll(lock);
  }

 private:
  std::shared_ptr<EventObject> m_event;
  std::shared_ptr<EventHost> m_host;
};

// A handle to a named event that another process hosts; it sets and resets the event through the host.
class RemoteEventHandle : public winstandin::handles::KernelObject {
 public:
  RemoteEventHandle(int fd, ACCESS_MASK access) : m_fd(fd), m_access(access) {}
  ~RemoteEventHandle() override { ::close(m_fd); }

  ACCESS_MASK Access() const { return m_access; }
  bool Call(char operation) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return winstandin::events::CallHost(m_fd, operation);
  }

 private:
  std::mutex m_mutex;
  int m_fd;
  ACCESS_MASK m_access;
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
    if (remote->Call(signaled ? 'S' : 'R')) return TRUE;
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
  if (fd >= 0) return Remember(std::make_shared<RemoteEventHandle>(fd, EVENT_ALL_ACCESS), ERROR_ALREADY_EXISTS);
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
  if (fd >= 0) return Remember(std::make_shared<RemoteEventHandle>(fd, dwDesiredAccess), ERROR_SUCCESS);
  SetLastError(ERROR_FILE_NOT_FOUND);
  return nullptr;
}

BOOL WINAPI SetEvent(HANDLE hEvent) { return Change(hEvent, true); }

BOOL WINAPI ResetEvent(HANDLE hEvent) { return Change(hEvent, false); }
