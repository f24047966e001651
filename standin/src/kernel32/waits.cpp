// WaitForSingleObject and WaitForMultipleObjects over the process's waitable objects.
#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <vector>

#include "core/machine/clock.h"
#include "core/objects/waitable.h"
#include "winstandin/winbase.h"

namespace {

using winstandin::waits::Waitable;

// The index of the object that satisfies the wait, or -1; takes the signals it consumes.
int TrySatisfy(const std::vector<std::shared_ptr<Waitable>>& objects, bool waitAll) {
  if (waitAll) {
    for (const auto& object : objects) {
      if (!object->IsSignaled()) return -1;
    }
    for (const auto& object : objects) object->Acquire();
    return 0;
  }
  for (size_t i = 0; i < objects.size(); ++i) {
    if (objects[i]->IsSignaled()) {
      objects[i]->Acquire();
      return static_cast<int>(i);
    }
  }
  return -1;
}

}  // namespace

DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds) {
  if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || lpHandles == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<std::shared_ptr<Waitable>> objects;
  std::set<const void*> identities;
  for (DWORD i = 0; i < nCount; ++i) {
    auto object = winstandin::handles::GetAs<Waitable>(lpHandles[i]);
    if (!object) {
      SetLastError(winstandin::handles::Get(lpHandles[i]) ? ERROR_NOT_SUPPORTED : ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    if ((object->Access() & SYNCHRONIZE) == 0) {
      SetLastError(ERROR_ACCESS_DENIED);
      return WAIT_FAILED;
    }
    if (bWaitAll && !identities.insert(object->Identity()).second) {  // one object twice in a wait for all
      SetLastError(ERROR_INVALID_PARAMETER);
      return WAIT_FAILED;
    }
    if (bWaitAll && !object->SupportsWaitForAll()) {
      SetLastError(ERROR_NOT_SUPPORTED);
      return WAIT_FAILED;
    }
    objects.push_back(std::move(object));
  }
  for (const auto& object : objects) object->Connect();

  const bool forever = dwMilliseconds == INFINITE;
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          winstandin::clock::RealDuration(forever ? 0 : dwMilliseconds));  // at the machine's clock speed
  std::unique_lock<std::mutex> lock(winstandin::waits::Mutex());
  for (const auto& object : objects) object->BeginWait();
  DWORD result = WAIT_TIMEOUT;
  for (;;) {
    const int index = TrySatisfy(objects, bWaitAll != FALSE);
    if (index >= 0) {
      result = WAIT_OBJECT_0 + static_cast<DWORD>(index);
      break;
    }
    if (std::any_of(objects.begin(), objects.end(), [](const auto& object) { return object->Lost(); })) {
      result = WAIT_FAILED;
      break;
    }
    for (const auto& object : objects) object->AskForSignal();
    if (forever) {
      winstandin::waits::Wait(lock);
    } else if (!winstandin::waits::WaitUntil(lock, deadline)) {
      const int last = TrySatisfy(objects, bWaitAll != FALSE);
      if (last >= 0) result = WAIT_OBJECT_0 + static_cast<DWORD>(last);
      break;
    }
  }
  for (const auto& object : objects) object->EndWait();
  lock.unlock();
  if (result == WAIT_FAILED) SetLastError(ERROR_INVALID_HANDLE);
  return result;
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  return WaitForMultipleObjects(1, &hHandle, FALSE, dwMilliseconds);
}
