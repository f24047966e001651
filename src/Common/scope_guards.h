// Scope guards: run a function, or close a handle, when the scope ends.
#pragma once

#include <functional>
#include <utility>

#include "Platform/windows_api.h"

namespace qmz {

class CleanupGuard {
 public:
  explicit CleanupGuard(std::function<void()> function) : m_function(std::move(function)) {}
  ~CleanupGuard() {
    if (m_function) m_function();
  }
  CleanupGuard(const CleanupGuard&) = delete;
  CleanupGuard& operator=(const CleanupGuard&) = delete;

 private:
  std::function<void()> m_function;
};

// For handles whose failure value is null (tokens); never for INVALID_HANDLE_VALUE handles.
class HandleGuard {
 public:
  explicit HandleGuard(HANDLE handle) : m_handle(handle) {}
  ~HandleGuard() {
    if (m_handle != nullptr) CloseHandle(m_handle);
  }
  HandleGuard(const HandleGuard&) = delete;
  HandleGuard& operator=(const HandleGuard&) = delete;

 private:
  HANDLE m_handle;
};

}  // namespace qmz
