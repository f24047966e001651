#include "wbem/event_delivery.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <system_error>

#include "core/machine.h"
#include "wbem/class_object.h"
#include "winstandin/objbase.h"

namespace winstandin::firmware {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kWorkerThreads = 2;
constexpr uint32_t kMaxReports = 256;
constexpr uint32_t kMaxReportSize = 65536;
constexpr auto kReadTimeout = std::chrono::seconds(5);
constexpr auto kDeliveryTimeout = std::chrono::seconds(10);
constexpr uint8_t kDelivered = 1;
constexpr uint8_t kDropped = 0;

fs::path SubscribersFolder() { return machine::Root() / "firmware" / "subscribers"; }

bool MakeAddress(const fs::path& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof(address->sun_path)) return false;
  std::memcpy(address->sun_path, text.c_str(), text.size() + 1);
  return true;
}

bool WriteAll(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t sent = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

bool ReadAll(int fd, void* data, size_t size, Clock::time_point deadline) {
  auto* bytes = static_cast<uint8_t*>(data);
  while (size > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd wait{fd, POLLIN, 0};
    int ready = ::poll(&wait, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t got = ::read(fd, bytes, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

std::string Encode(const std::vector<Report>& reports) {
  std::string message;
  auto put = [&message](uint32_t value) { message.append(reinterpret_cast<const char*>(&value), sizeof(value)); };
  put(static_cast<uint32_t>(reports.size()));
  for (const auto& report : reports) {
    put(static_cast<uint32_t>(report.size()));
    message.append(reinterpret_cast<const char*>(report.data()), report.size());
  }
  return message;
}

bool Decode(int fd, std::vector<Report>* reports) {
  auto deadline = Clock::now() + kReadTimeout;
  uint32_t count = 0;
  if (!ReadAll(fd, &count, sizeof(count), deadline) || count > kMaxReports) return false;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t size = 0;
    if (!ReadAll(fd, &size, sizeof(size), deadline) || size > kMaxReportSize) return false;
    Report report(size);
    if (size > 0 && !ReadAll(fd, report.data(), size, deadline)) return false;
    reports->push_back(std::move(report));
  }
  return true;
}

void Reply(int fd, uint8_t answer) {
  WriteAll(fd, &answer, 1);
  ::close(fd);
}

std::atomic<unsigned> g_nextSubscription{0};

}  // namespace

IWbemClassObject* MakeEventObject(const Report& report) {
  auto* event = new wbem::ClassObject(L"WMI2Event", wbem::ClassObject::Kind::Instance);
  VARIANT detail;
  VariantInit(&detail);
  detail.vt = VT_ARRAY | VT_UI1;
  detail.parray = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(report.size()));
  if (detail.parray != nullptr && !report.empty()) std::memcpy(detail.parray->pvData, report.data(), report.size());
  event->SetProperty(L"EventDetail", CIM_UINT8 | CIM_FLAG_ARRAY, detail);
  VariantClear(&detail);
  return event;
}

EventSubscription::EventSubscription(IWbemObjectSink* handler, bool sendStatus)
    : m_handler(handler), m_sendStatus(sendStatus) {
  m_handler->AddRef();
}

EventSubscription::~EventSubscription() {
  if (m_listener >= 0) ::close(m_listener);
  for (int fd : m_wake) {
    if (fd >= 0) ::close(fd);
  }
  if (m_holdsHandler) m_handler->Release();
}

std::shared_ptr<EventSubscription> EventSubscription::Start(IWbemObjectSink* handler, bool sendStatus) {
  std::shared_ptr<EventSubscription> subscription(new EventSubscription(handler, sendStatus));
  if (!subscription->Listen()) return nullptr;
  // Each thread keeps the subscription alive; Cancel ends them.
  subscription->m_acceptor = std::thread([subscription] { subscription->AcceptLoop(); });
  subscription->m_delivering.assign(kWorkerThreads, false);
  for (size_t i = 0; i < kWorkerThreads; ++i) {
    subscription->m_workers.emplace_back([subscription, i] { subscription->WorkerLoop(i); });
  }
  return subscription;
}

bool EventSubscription::Listen() {
  std::string name = std::to_string(::getpid()) + "-" + std::to_string(g_nextSubscription++);
  fs::path folder = SubscribersFolder();
  std::error_code ec;
  fs::create_directories(folder, ec);
  m_socketPath = folder / (name + ".sock");
  // Bound under a temporary name and renamed once listening, so a raise never sees a socket that refuses.
  fs::path bound = folder / (name + ".binding");
  sockaddr_un address;
  if (!MakeAddress(bound, &address)) return false;
  if (::pipe2(m_wake, O_CLOEXEC) != 0) return false;
  m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_listener < 0) return false;
  fs::remove(bound, ec);
  if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return false;
  if (::listen(m_listener, 16) != 0 || ::rename(bound.c_str(), m_socketPath.c_str()) != 0) {
    fs::remove(bound, ec);
    return false;
  }
  return true;
}

void EventSubscription::AcceptLoop() {
  while (true) {
    pollfd waits[2] = {{m_listener, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    int ready = ::poll(waits, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (waits[1].revents & POLLIN) != 0) return;
    if ((waits[0].revents & POLLIN) == 0) continue;
    int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_cancelled) {
      Reply(connection, kDropped);
      return;
    }
    m_connections.push_back(connection);
    m_queued.notify_one();
  }
}

void EventSubscription::WorkerLoop(size_t worker) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  while (true) {
    int connection = -1;
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_queued.wait(lock, [this] { return m_cancelled || !m_connections.empty(); });
      if (m_cancelled) break;
      connection = m_connections.front();
      m_connections.pop_front();
      m_delivering[worker] = true;
      m_handler->AddRef();  // released by Deliver; a cancel may come meanwhile
    }
    Deliver(connection);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_delivering[worker] = false;
  }
  CoUninitialize();
}

void EventSubscription::Deliver(int connection) {
  std::vector<Report> reports;
  if (!Decode(connection, &reports)) {
    m_handler->Release();
    Reply(connection, kDropped);
    return;
  }
  std::vector<IWbemClassObject*> objects;
  for (const auto& report : reports) objects.push_back(MakeEventObject(report));
  m_handler->Indicate(static_cast<LONG>(objects.size()), objects.empty() ? nullptr : objects.data());
  for (auto* object : objects) object->Release();
  m_handler->Release();
  Reply(connection, kDelivered);
}

void EventSubscription::Cancel() {
  std::deque<int> waiting;
  std::vector<bool> delivering;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_cancelled) return;
    m_cancelled = true;
    waiting.swap(m_connections);
    delivering = m_delivering;
  }
  m_queued.notify_all();
  uint8_t wake = 1;
  while (::write(m_wake[1], &wake, 1) < 0 && errno == EINTR) {
  }
  std::error_code ec;
  fs::remove(m_socketPath, ec);
  for (int connection : waiting) Reply(connection, kDropped);

  // Idle workers end at once; one in a delivery (perhaps the caller's own) ends when its call returns.
  m_acceptor.join();
  for (size_t i = 0; i < m_workers.size(); ++i) {
    if (delivering[i]) {
      m_workers[i].detach();
    } else {
      m_workers[i].join();
    }
  }
  if (m_sendStatus) m_handler->SetStatus(WBEM_STATUS_COMPLETE, WBEM_E_CALL_CANCELLED, nullptr, nullptr);
  m_holdsHandler = false;
  m_handler->Release();
}

RaiseResult RaiseEvent(const std::vector<Report>& reports) {
  RaiseResult result;
  std::string message = Encode(reports);
  std::error_code ec;
  std::vector<fs::path> sockets;
  for (fs::directory_iterator it(SubscribersFolder(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".sock") sockets.push_back(it->path());
  }
  std::sort(sockets.begin(), sockets.end());
  for (const auto& path : sockets) {
    sockaddr_un address;
    if (!MakeAddress(path, &address)) continue;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      // Nobody listens: the subscribing process has gone.
      if (errno == ECONNREFUSED) fs::remove(path, ec);
      ::close(fd);
      continue;
    }
    ++result.subscribers;
    uint8_t answer = kDropped;
    if (WriteAll(fd, message.data(), message.size()) &&
        ReadAll(fd, &answer, 1, Clock::now() + kDeliveryTimeout) && answer == kDelivered) {
      ++result.delivered;
    }
    ::close(fd);
  }
  return result;
}

}  // namespace winstandin::firmware
