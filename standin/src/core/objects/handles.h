// The process's handle table: every kernel object a HANDLE names.
#pragma once

#include <memory>

#include "winstandin/windef.h"

namespace winstandin::handles {

class KernelObject {
 public:
  virtual ~KernelObject() = default;
};

HANDLE Insert(std::shared_ptr<KernelObject> object);
std::shared_ptr<KernelObject> Get(HANDLE handle);

template <typename T>
std::shared_ptr<T> GetAs(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(Get(handle));
}

// Removes the handle; false when it names nothing (already closed, or never opened).
bool Close(HANDLE handle);

}  // namespace winstandin::handles
