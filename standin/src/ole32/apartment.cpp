#include <mutex>
#include <vector>

#include "core/objects/com_classes.h"

namespace {

struct ThreadApartment {
  int count = 0;
  DWORD model = 0;
};
thread_local ThreadApartment t_apartment;

struct ClassEntry {
  CLSID clsid;
  DWORD context;
  winstandin::com::ClassFactory factory;
};

std::mutex& ClassMutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<ClassEntry>& Classes() {
  static std::vector<ClassEntry> classes;
  return classes;
}

std::atomic<long> g_liveObjects{0};

}  // namespace

namespace winstandin::com {

void RegisterClass(REFCLSID clsid, DWORD classContext, ClassFactory factory) {
  std::lock_guard<std::mutex> lock(ClassMutex());
  Classes().push_back({clsid, classContext, std::move(factory)});
}

LiveObject::LiveObject() { ++g_liveObjects; }
LiveObject::LiveObject(const LiveObject&) { ++g_liveObjects; }
LiveObject::~LiveObject() { --g_liveObjects; }
long LiveObject::Count() { return g_liveObjects.load(); }

bool ThreadInApartment() { return t_apartment.count > 0; }

}  // namespace winstandin::com

HRESULT WINAPI CoInitializeEx(LPVOID, DWORD dwCoInit) {
  DWORD model = dwCoInit & COINIT_APARTMENTTHREADED;
  if (t_apartment.count > 0) {
    if (t_apartment.model != model) return RPC_E_CHANGED_MODE;
    ++t_apartment.count;
    return S_FALSE;
  }
  t_apartment.model = model;
  t_apartment.count = 1;
  return S_OK;
}

void WINAPI CoUninitialize() {
  if (t_apartment.count > 0) --t_apartment.count;
}

HRESULT WINAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (!winstandin::com::ThreadInApartment()) return CO_E_NOTINITIALIZED;
  if (pUnkOuter != nullptr) return CLASS_E_NOAGGREGATION;
  winstandin::com::ClassFactory factory;
  {
    std::lock_guard<std::mutex> lock(ClassMutex());
    for (const auto& entry : Classes()) {
      if (IsEqualGUID(entry.clsid, rclsid) && (entry.context & dwClsContext) != 0) factory = entry.factory;
    }
  }
  if (!factory) return REGDB_E_CLASSNOTREG;
  return factory(riid, ppv);
}
