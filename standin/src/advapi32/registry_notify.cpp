// advapi32: key change notification, over inotify on the key's folder, and the narrow-text key opening.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "advapi32/key_handles.h"
#include "core/objects/handles.h"
#include "core/registry/registry_store.h"
#include "core/base/text.h"
#include "winstandin/winbase.h"
#include "winstandin/winreg.h"

namespace {

namespace handles = winstandin::handles;

// One asynchronous request: signal the event once at the first change of its kinds in the key.
struct Request {
  int watch;  // inotify watch descriptor of the key's folder
  DWORD filter;
  std::weak_ptr<handles::KernelObject> key;   // empty for a predefined root key, which never closes
  bool predefinedKey;
  std::shared_ptr<handles::KernelObject> event;  // kept alive until signalled, as the kernel does
};

// A file that the store writes before it renames it into place: the value's file name followed by
// ".tmp.<process>.<thread>".
bool IsTemporaryFile(const std::string& name) {
  size_t end = name.size();
  for (int number = 0; number < 2; ++number) {
    size_t start = end;
    while (start > 0 && std::isdigit(static_cast<unsigned char>(name[start - 1])) != 0) --start;
    if (start == end || start == 0 || name[start - 1] != '.') return false;
    end = start - 1;
  }
  return end >= 4 && name.compare(end - 4, 4, ".tmp") == 0;
}

// Every pending request of the process, served by one thread reading one inotify descriptor. Never
// destroyed (a process may call the API from its static destructors); the thread is stopped at exit,
// before the destructors of statics made before it run.
class Notifier {
 public:
  static Notifier& Instance() {
    static auto* notifier = new Notifier();
    return *notifier;
  }

  bool Ready() const { return m_fd >= 0; }

  // False when the folder cannot be watched (the key was deleted).
  bool Add(const std::string& folder, DWORD filter, HKEY key, std::shared_ptr<handles::KernelObject> event) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const int watch = inotify_add_watch(m_fd, folder.c_str(), kMask);
    if (watch < 0) return false;
    auto keyObject = handles::Get(key);
    DropClosedKeys();
    // The same request again (a watcher that re-arms on every round) is one request.
    for (const auto& request : m_requests) {
      if (request.watch == watch && request.filter == filter && request.event == event &&
          request.predefinedKey == !keyObject && request.key.lock() == keyObject) {
        return true;
      }
    }
    m_requests.push_back(Request{watch, filter, keyObject, !keyObject, std::move(event)});
    return true;
  }

 private:
  static constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE |
                                    IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

  Notifier() : m_fd(inotify_init1(IN_CLOEXEC)), m_process(getpid()) {
    int wake[2];
    if (m_fd >= 0 && pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
      close(m_fd);
      m_fd = -1;
    }
    if (m_fd < 0) return;
    m_wakeRead = wake[0];
    m_wakeWrite = wake[1];
    m_thread = std::thread([this] { Run(); });
    std::atexit([] { Instance().Stop(); });
  }

  // At exit; a child forked without exec has no thread to stop.
  void Stop() {
    if (getpid() != m_process || !m_thread.joinable()) return;
    const char wake = 1;
    (void)!write(m_wakeWrite, &wake, 1);
    m_thread.join();
  }

  // What a folder event changes: a value (a file "v=..."; the store writes a temporary file beside it and
  // renames it into place, so only the rename counts) or a subkey (a folder "k=...").
  static DWORD Kinds(const inotify_event& event) {
    if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) return ~DWORD{0};
    if (event.len == 0) return 0;
    const std::string name(event.name);
    if ((event.mask & IN_ISDIR) != 0) {
      return name.rfind("k=", 0) == 0 && (event.mask & (IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM)) != 0
                 ? REG_NOTIFY_CHANGE_NAME
                 : 0;
    }
    if (name.rfind("v=", 0) != 0 || IsTemporaryFile(name)) return 0;
    return (event.mask & (IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CLOSE_WRITE)) != 0
               ? REG_NOTIFY_CHANGE_LAST_SET
               : 0;
  }

  void Run() {
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      pollfd polls[2] = {{m_fd, POLLIN, 0}, {m_wakeRead, POLLIN, 0}};
      if (poll(polls, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (polls[1].revents != 0) return;
      const ssize_t size = read(m_fd, buffer.data(), buffer.size());
      if (size < 0 && errno == EINTR) continue;
      if (size <= 0) return;
      std::vector<std::shared_ptr<handles::KernelObject>> toSignal;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (ssize_t offset = 0; offset < size;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + offset);
          offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
          const DWORD kinds = Kinds(*event);
          if (kinds == 0) continue;
          Take(event->wd, kinds, &toSignal);
        }
        DropClosedKeys();
      }
      for (auto& event : toSignal) Signal(event);
    }
  }

  // Removes the requests that the change satisfies and collects their events.
  void Take(int watch, DWORD kinds, std::vector<std::shared_ptr<handles::KernelObject>>* events) {
    for (auto it = m_requests.begin(); it != m_requests.end();) {
      const bool keyOpen = it->predefinedKey || !it->key.expired();
      if (it->watch == watch && (it->filter & kinds) != 0 && keyOpen) {
        events->push_back(std::move(it->event));
        it = m_requests.erase(it);
      } else {
        ++it;
      }
    }
    ForgetUnusedWatch(watch);
  }

  // A closed key ends its requests without a signal.
  void DropClosedKeys() {
    std::vector<int> watches;
    for (auto it = m_requests.begin(); it != m_requests.end();) {
      if (!it->predefinedKey && it->key.expired()) {
        watches.push_back(it->watch);
        it = m_requests.erase(it);
      } else {
        ++it;
      }
    }
    for (int watch : watches) ForgetUnusedWatch(watch);
  }

  void ForgetUnusedWatch(int watch) {
    for (const auto& request : m_requests) {
      if (request.watch == watch) return;
    }
    inotify_rm_watch(m_fd, watch);
  }

  // SetEvent through a handle of our own to the event object, which the caller may have closed meanwhile.
  static void Signal(const std::shared_ptr<handles::KernelObject>& event) {
    HANDLE handle = handles::Insert(event);
    SetEvent(handle);
    handles::Close(handle);
  }

  std::mutex m_mutex;
  std::vector<Request> m_requests;
  int m_fd;
  const pid_t m_process;
  int m_wakeRead = -1;
  int m_wakeWrite = -1;
  std::thread m_thread;
};

}  // namespace

LSTATUS WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) {
  if (lpSubKey == nullptr) return RegOpenKeyExW(hKey, nullptr, ulOptions, samDesired, phkResult);
  const std::wstring subKey = winstandin::text::FromUtf8(lpSubKey);
  return RegOpenKeyExW(hKey, subKey.c_str(), ulOptions, samDesired, phkResult);
}

// Asynchronous requests on the key itself are what this machine offers; a subtree watch or a caller that
// blocks until the change gets ERROR_NOT_SUPPORTED.
LSTATUS WINAPI RegNotifyChangeKeyValue(HKEY hKey, BOOL bWatchSubtree, DWORD dwNotifyFilter, HANDLE hEvent,
                                       BOOL fAsynchronous) {
  winstandin::registry::Hive hive;
  std::wstring path;
  if (!winstandin::registry::ResolveKeyHandle(hKey, &hive, &path)) return ERROR_INVALID_HANDLE;
  if (dwNotifyFilter == 0) return ERROR_INVALID_PARAMETER;
  if (!fAsynchronous || bWatchSubtree) return ERROR_NOT_SUPPORTED;
  if (hEvent == nullptr) return ERROR_INVALID_PARAMETER;
  auto event = handles::Get(hEvent);
  if (!event) return ERROR_INVALID_HANDLE;

  auto& notifier = Notifier::Instance();
  if (!notifier.Ready()) return ERROR_NOT_ENOUGH_MEMORY;
  if (!winstandin::registry::KeyExists(hive, path)) return ERROR_KEY_DELETED;
  const std::string folder = winstandin::registry::KeyFolder(hive, path).string();
  return notifier.Add(folder, dwNotifyFilter, hKey, std::move(event)) ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}
