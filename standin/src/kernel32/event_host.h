// Named events across processes. The process that creates a name hosts the event behind a Unix socket
// in the machine directory; other processes open the name by connecting to that socket and set or reset
// the event through it. The name lives while the host has a handle to it or any other process is
// connected; a host that has died leaves a socket that refuses connections, which reads as "no such name".
//
// Another process waits on the event through a second connection of its handle: it asks for the signal
// ('W'), and the host grants it ('G') to one waiter when the event is or becomes signalled, taking an
// auto-reset event's signal with the grant, so that one set releases one wait in whichever process waits.
// The waiter confirms a grant that its wait took ('A'); a wait that ends otherwise cancels ('C', answered
// 'c'), and the host then puts back the signal of a grant that was not confirmed unless the event was set
// or reset since. The waiter ignores grants that come before the answer to its cancel: the host has put
// them back. A connection that closes puts back its grant in the same way. A wait for all objects cannot
// take a remote event (ERROR_NOT_SUPPORTED); a wait on an event whose host has died fails.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "winstandin/windef.h"

namespace winstandin::events {

namespace protocol {
constexpr char kOpen = 'O';     // followed by the key's size (uint32) and the key
constexpr char kSet = 'S';      // answered kOk
constexpr char kReset = 'R';    // answered kOk
constexpr char kWait = 'W';     // answered kGrant once the waiter may take the signal
constexpr char kAccept = 'A';   // the waiter's wait took the grant
constexpr char kCancel = 'C';   // answered kCancelled
constexpr char kOk = 'k';
constexpr char kNo = 'n';
constexpr char kGrant = 'G';
constexpr char kCancelled = 'c';
}  // namespace protocol

// The state of one event; guarded by waits::Mutex().
struct EventObject {
  bool manualReset = false;
  bool signaled = false;
  uint64_t changes = 0;  // sets and resets so far

  void Change(bool signal) {
    signaled = signal;
    ++changes;
  }
};

class EventHost;

// The machine-wide key of an event name: "Global\" names are the machine's, other names their session's.
std::string NameKey(const std::wstring& name);

// This process's host of the key, when it hosts it and the name is still alive; counts one more handle.
std::shared_ptr<EventHost> FindLocalHost(const std::string& key);

// Makes this process the host of the key; the caller holds the machine's "events" lock and has found no
// other host. Counts one handle. Null when the socket cannot be made.
std::shared_ptr<EventHost> StartHost(const std::string& key, std::shared_ptr<EventObject> event);

std::shared_ptr<EventObject> EventOf(const EventHost& host);

// The hosted event was set in this process: the host grants it to the other processes' waiters.
void NotifyHost(EventHost& host);

// One handle of this process to its hosted event has been closed.
void ReleaseLocal(EventHost& host);

// A connection to another process's host of the key; -1 when no live host answers for it.
int ConnectToHost(const std::string& key);

// Sends 'S' (set) or 'R' (reset) on a connection and waits for the host's answer.
bool CallHost(int fd, char operation);

// Sends bytes that need no answer; false when the connection is gone.
bool SendToHost(int fd, char operation);

}  // namespace winstandin::events
