#include "wbem/event_delivery.h"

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

#include "core/machine/machine.h"
#include "core/objects/unix_socket.h"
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

}  // namespace

std::string EncodeDelivery(const std::vector<Report>& reports) {
  std::string message;
  auto put = [&message](uint32_t value) { message.append(reinterpret_cast<const char*>(&value), sizeof(value)); };
  put(static_cast<uint32_t>(reports.size()));
  for (const auto& report : reports) {
    put(static_cast<uint32_t>(report.size()));
    message.append(reinterpret_cast<const char*>(report.data()), report.size());
  }
  return message;
}

namespace {

enum class Received { Partial, Whole, Malformed };

// Whether the bytes hold one whole delivery and nothing more; the reports are filled in when they do.
Received ParseDelivery(const std::string& bytes, std::vector<Report>* reports) {
  size_t at = 0;
  auto take = [&bytes, &at](uint32_t* value) {
    if (bytes.size() - at < sizeof(*value)) return false;
    std::memcpy(value, bytes.data() + at, sizeof(*value));
    at += sizeof(*value);
    return true;
  };
  uint32_t count = 0;
  if (!take(&count)) return Received::Partial;
  if (count > kMaxReports) return Received::Malformed;
  std::vector<std::pair<size_t, size_t>> spans;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t size = 0;
    if (!take(&size)) return Received::Partial;
    if (size > kMaxReportSize) return Received::Malformed;
    if (bytes.size() - at < size) return Received::Partial;
    spans.emplace_back(at, size);
    at += size;
  }
  if (at != bytes.size()) return Received::Malformed;
  for (auto [offset, size] : spans) reports->emplace_back(bytes.begin() + offset, bytes.begin() + offset + size);
  return Received::Whole;
}

// A connection whose delivery has not fully arrived yet.
struct Incoming {
  int connection;
  std::string received;
  Clock::time_point deadline;
};

// Reads once from a peer that has something to read. False when it has closed or failed.
bool ReadSome(Incoming* peer) {
  char buffer[16384];
  ssize_t got = ::read(peer->connection, buffer, sizeof(buffer));
  if (got > 0) peer->received.append(buffer, static_cast<size_t>(got));
  return got > 0 || (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK));
}

void Reply(int fd, uint8_t answer) {
  unix_socket::SendAll(fd, &answer, 1);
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
  if (m_holdsHandler) m_handler->Release();
}

std::shared_ptr<EventSubscription> EventSubscription::Start(IWbemObjectSink* handler, bool sendStatus) {
  std::shared_ptr<EventSubscription> subscription(new EventSubscription(handler, sendStatus));
  if (!subscription->Listen()) return nullptr;
  // Each thread keeps the subscription alive; Cancel ends them.
  subscription->m_receiver = std::thread([subscription] { subscription->ReceiveLoop(); });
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
  const unix_socket::Address address(bound);
  if (!address.Valid()) return false;
  m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (m_listener < 0 || !m_loop.Open(m_listener, SOCK_NONBLOCK)) return false;
  fs::remove(bound, ec);
  if (::bind(m_listener, address.Get(), address.Size()) != 0) return false;
  if (::listen(m_listener, 16) != 0 || ::rename(bound.c_str(), m_socketPath.c_str()) != 0) {
    fs::remove(bound, ec);
    return false;
  }
  return true;
}

void EventSubscription::ReceiveLoop() {
  std::deque<Incoming> incoming;  // oldest first, so also by deadline
  while (true) {
    auto now = Clock::now();
    while (!incoming.empty() && incoming.front().deadline <= now) {
      Reply(incoming.front().connection, kDropped);
      incoming.pop_front();
    }
    std::vector<int> peers;
    for (const auto& peer : incoming) peers.push_back(peer.connection);
    // Peers past their deadline go at the next round.
    const auto ready = m_loop.Wait(peers, incoming.empty() ? Clock::time_point::max() : incoming.front().deadline);
    if (ready.woken) break;

    std::deque<Incoming> stillWaiting;
    for (size_t i = 0; i < incoming.size(); ++i) {
      Incoming& peer = incoming[i];
      if (!ready.readable[i]) {
        stillWaiting.push_back(std::move(peer));
        continue;
      }
      bool open = ReadSome(&peer);
      std::vector<Report> reports;
      Received state = ParseDelivery(peer.received, &reports);
      if (state == Received::Whole) {
        Queue({peer.connection, std::move(reports)});
      } else if (state == Received::Malformed || !open) {
        Reply(peer.connection, kDropped);
      } else {
        stillWaiting.push_back(std::move(peer));
      }
    }
    incoming.swap(stillWaiting);

    if (ready.accepted >= 0) {
      if (incoming.size() >= kMaxWaitingConnections) {
        Reply(incoming.front().connection, kDropped);
        incoming.pop_front();
      }
      incoming.push_back({ready.accepted, {}, Clock::now() + kReadTimeout});
    }
  }
  for (const auto& peer : incoming) Reply(peer.connection, kDropped);
}

void EventSubscription::Queue(Delivery delivery) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_cancelled && m_deliveries.size() < kMaxWaitingConnections) {
      m_deliveries.push_back(std::move(delivery));
      m_queued.notify_one();
      return;
    }
  }
  Reply(delivery.connection, kDropped);
}

void EventSubscription::WorkerLoop(size_t worker) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  while (true) {
    Delivery delivery;
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_queued.wait(lock, [this] { return m_cancelled || !m_deliveries.empty(); });
      if (m_cancelled) break;
      delivery = std::move(m_deliveries.front());
      m_deliveries.pop_front();
      m_delivering[worker] = true;
      m_handler->AddRef();  // released by Deliver; a cancel may come meanwhile
    }
    Deliver(delivery);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_delivering[worker] = false;
  }
  CoUninitialize();
}

void EventSubscription::Deliver(const Delivery& delivery) {
  std::vector<IWbemClassObject*> objects;
  for (const auto& report : delivery.reports) objects.push_back(MakeEventObject(report));
  m_handler->Indicate(static_cast<LONG>(objects.size()), objects.empty() ? nullptr : objects.data());
  for (auto* object : objects) object->Release();
  m_handler->Release();
  Reply(delivery.connection, kDelivered);
}

void EventSubscription::Cancel() {
  std::deque<Delivery> waiting;
  std::vector<bool> delivering;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_cancelled) return;
    m_cancelled = true;
    waiting.swap(m_deliveries);
    delivering = m_delivering;
  }
  m_queued.notify_all();
  m_loop.Wake();
  std::error_code ec;
  fs::remove(m_socketPath, ec);
  for (const auto& delivery : waiting) Reply(delivery.connection, kDropped);

  // The receiver lets its peers go as it ends; then the socket is closed. Idle workers end at once; one in
  // a delivery (perhaps the caller's own) ends when its call returns.
  m_receiver.join();
  ::close(m_listener);
  m_listener = -1;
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
  std::string message = EncodeDelivery(reports);
  std::error_code ec;
  std::vector<fs::path> sockets;
  for (fs::directory_iterator it(SubscribersFolder(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".sock") sockets.push_back(it->path());
  }
  std::sort(sockets.begin(), sockets.end());
  for (const auto& path : sockets) {
    const int fd = unix_socket::Connect(path);
    if (fd < 0) {
      // Nobody listens: the subscribing process has gone.
      if (errno == ECONNREFUSED) fs::remove(path, ec);
      continue;
    }
    ++result.subscribers;
    uint8_t answer = kDropped;
    if (unix_socket::SendAll(fd, message.data(), message.size()) &&
        unix_socket::ReceiveAll(fd, &answer, 1, Clock::now() + kDeliveryTimeout) && answer == kDelivered) {
      ++result.delivered;
    }
    ::close(fd);
  }
  return result;
}

}  // namespace winstandin::firmware
