// Delivery of the firmware's WMI2Event across processes. Each running notification query listens on a
// Unix socket under the machine directory ("firmware/subscribers/*.sock"); raising an event connects
// to every such socket, and the subscriber's COM worker threads call the query's sink.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "winstandin/wbemcli.h"

namespace winstandin::firmware {

// The bytes of one event's "EventDetail"; one delivery carries one or more of them.
using Report = std::vector<uint8_t>;

class EventSubscription {
 public:
  // Starts listening; holds one reference on the handler until the subscription is gone. Null on failure.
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
  EventSubscription(IWbemObjectSink* handler, bool sendStatus);
  bool Listen();
  void AcceptLoop();
  void WorkerLoop(size_t worker);
  void Deliver(int connection);

  IWbemObjectSink* m_handler;
  bool m_sendStatus;
  std::filesystem::path m_socketPath;
  int m_listener = -1;
  int m_wake[2] = {-1, -1};
  std::thread m_acceptor;
  std::vector<std::thread> m_workers;
  std::mutex m_mutex;
  std::condition_variable m_queued;
  std::deque<int> m_connections;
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
