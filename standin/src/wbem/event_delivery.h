// Delivery of the firmware's WMI2Event across processes. Each running notification query listens on a
// Unix socket under the machine directory ("firmware/subscribers/*.sock"); raising an event connects
// to every such socket, sends the delivery and waits for its one-byte answer; the subscriber's COM
// worker threads call the query's sink.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/objects/socket_loop.h"
#include "winstandin/wbemcli.h"

namespace winstandin::firmware {

// The bytes of one event's "EventDetail"; one delivery carries one or more of them.
using Report = std::vector<uint8_t>;

// The most connections a subscription holds that have not yet sent a whole delivery (beyond it the
// oldest of them is let go), and the most whole deliveries it keeps waiting for a worker (beyond it a
// delivery is answered as dropped).
constexpr size_t kMaxWaitingConnections = 32;

// The bytes a raise sends to a subscription: the number of reports, then each one's size and bytes.
std::string EncodeDelivery(const std::vector<Report>& reports);

class EventSubscription {
 public:
  // Starts listening; holds one reference on the handler until cancelled. Null on failure.
  static std::shared_ptr<EventSubscription> Start(IWbemObjectSink* handler, bool sendStatus);
  ~EventSubscription();
  EventSubscription(const EventSubscription&) = delete;
  EventSubscription& operator=(const EventSubscription&) = delete;

  IWbemObjectSink* Handler() const { return m_handler; }

  // Ends the subscription: no new delivery is taken and the final status is sent when asked. As on
  // Windows, it does not wait for deliveries in progress: they may still call the handler after this
  // returns (each holds its own reference on it until its call has returned).
  void Cancel();

 private:
  struct Delivery {
    int connection;
    std::vector<Report> reports;
  };

  EventSubscription(IWbemObjectSink* handler, bool sendStatus);
  bool Listen();
  // Accepts connections and reads their deliveries, all peers at once, on one thread; hands each whole
  // delivery to the workers, so a peer that is slow to send holds no worker.
  void ReceiveLoop();
  void Queue(Delivery delivery);
  void WorkerLoop(size_t worker);
  void Deliver(const Delivery& delivery);

  IWbemObjectSink* m_handler;
  bool m_sendStatus;
  std::filesystem::path m_socketPath;
  int m_listener = -1;
  unix_socket::SocketLoop m_loop;
  std::thread m_receiver;
  std::vector<std::thread> m_workers;
  std::mutex m_mutex;
  std::condition_variable m_queued;
  std::deque<Delivery> m_deliveries;
  std::vector<bool> m_delivering;  // per worker
  bool m_cancelled = false;
  bool m_holdsHandler = true;
};

struct RaiseResult {
  int subscribers = 0;  // live subscriptions found
  int delivered = 0;    // of them, those whose sink was called
};

// Delivers one WMI2Event per report, all in one call, to every live subscription of the machine, and
// returns once each has been handled.
RaiseResult RaiseEvent(const std::vector<Report>& reports);

// A WMI2Event object whose "EventDetail" holds the report; one reference, the caller's.
IWbemClassObject* MakeEventObject(const Report& report);

}  // namespace winstandin::firmware
