// Kernel objects that WaitForSingleObject and WaitForMultipleObjects can wait on.
#pragma once

#include <condition_variable>
#include <mutex>

#include "core/objects/handles.h"
#include "winstandin/windef.h"

namespace winstandin::waits {

// One lock guards the signal state of every waitable object of the process, so that a wait on several
// objects tests and takes them all at one moment.
std::mutex& Mutex();

// Wakes every waiter; called with Mutex() held after a state change.
void NotifyAll(std::unique_lock<std::mutex>& held);

// Waits on Mutex() until NotifyAll or the deadline; false when the deadline has passed.
bool WaitUntil(std::unique_lock<std::mutex>& held, const std::chrono::steady_clock::time_point& deadline);
void Wait(std::unique_lock<std::mutex>& held);

// A handle's object that can be waited on. Its operations run with Mutex() held.
class Waitable : public handles::KernelObject {
 public:
  explicit Waitable(ACCESS_MASK access) : m_access(access) {}

  ACCESS_MASK Access() const { return m_access; }

  // The identity of the object behind the handle (two handles of one event have the same identity).
  virtual const void* Identity() const = 0;
  virtual bool IsSignaled() const = 0;
  // Takes the signal after a satisfied wait (an auto-reset event becomes non-signalled).
  virtual void Acquire() = 0;

  // An object whose signal another process keeps (a named event hosted elsewhere) is told of each wait
  // on it. Connect runs before Mutex() is taken; the others run with it held.
  virtual void Connect() {}  // a failure shows as Lost
  virtual void BeginWait() {}
  virtual void AskForSignal() {}  // before the waiter blocks
  virtual void EndWait() {}
  virtual bool Lost() const { return false; }  // its keeper has gone: the wait fails
  virtual bool SupportsWaitForAll() const { return true; }

 private:
  ACCESS_MASK m_access;
};

}  // namespace winstandin::waits
