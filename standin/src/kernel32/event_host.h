// Named events across processes. The process that creates a name hosts the event behind a Unix socket
// in the machine directory; other processes open the name by connecting to that socket and set or reset
// the event through it. The name lives while the host has a handle to it or any other process is
// connected; a host that has died leaves a socket that refuses connections, which reads as "no such name".
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "winstandin/windef.h"

namespace winstandin::events {

// The state of one event; guarded by waits::Mutex().
struct EventObject {
  bool manualReset = false;
  bool signaled = false;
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

// One handle of this process to its hosted event has been closed.
void ReleaseLocal(EventHost& host);

// A connection to another process's host of the key; -1 when no live host answers for it.
int ConnectToHost(const std::string& key);

// Sends 'S' (set) or 'R' (reset) on a connection and waits for the host's answer.
bool CallHost(int fd, char operation);

}  // namespace winstandin::events
