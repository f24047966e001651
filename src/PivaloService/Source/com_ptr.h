// A small owning COM reference: one reference held, released at scope end. Interface ids are given
// explicitly where an interface is queried, so it needs no compiler-specific interface id lookup.
#pragma once

#include <utility>

#include "Platform/com_api.h"

namespace qmz {

template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)

  // Takes one more reference on a pointer that someone else owns.
  static ComPtr Share(T* pointer) {
    ComPtr result;
    result.m_pointer = pointer;
    if (pointer != nullptr) pointer->AddRef();
    return result;
  }

  // Takes over a reference the caller already holds (for example one returned through an out pointer).
  static ComPtr Adopt(T* pointer) {
    ComPtr result;
    result.m_pointer = pointer;
    return result;
  }

  ComPtr(const ComPtr& other) : m_pointer(other.m_pointer) {
    if (m_pointer != nullptr) m_pointer->AddRef();
  }
  ComPtr(ComPtr&& other) noexcept : m_pointer(std::exchange(other.m_pointer, nullptr)) {}
  ComPtr& operator=(const ComPtr& other) {
    ComPtr(other).Swap(*this);
    return *this;
  }
  ComPtr& operator=(ComPtr&& other) noexcept {
    ComPtr(std::move(other)).Swap(*this);
    return *this;
  }
  ComPtr& operator=(std::nullptr_t) {
    Reset();
    return *this;
  }
  ~ComPtr() { Reset(); }

  T* Get() const { return m_pointer; }
  T* operator->() const { return m_pointer; }
  explicit operator bool() const { return m_pointer != nullptr; }

  // Releases the reference held, if any.
  void Reset() {
    if (T* old = std::exchange(m_pointer, nullptr)) old->Release();
  }

  // Gives up ownership without releasing: the caller now owns the reference.
  T* Detach() { return std::exchange(m_pointer, nullptr); }

  // For out parameters: releases what is held and returns the slot the callee fills in.
  T** Receive() {
    Reset();
    return &m_pointer;
  }
  void** ReceiveVoid() { return reinterpret_cast<void**>(Receive()); }

  // QueryInterface for the interface U with its id.
  template <typename U>
  HRESULT As(REFIID iid, ComPtr<U>* result) const {
    if (m_pointer == nullptr) {
      result->Reset();
      return E_POINTER;
    }
    return m_pointer->QueryInterface(iid, result->ReceiveVoid());
  }

  void Swap(ComPtr& other) noexcept { std::swap(m_pointer, other.m_pointer); }

 private:
  T* m_pointer = nullptr;
};

}  // namespace qmz
