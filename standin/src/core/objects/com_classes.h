// The stand-in's COM class table and its count of live COM objects.
#pragma once

#include <atomic>
#include <functional>

#include "winstandin/objbase.h"

namespace winstandin::com {

// Makes an instance of a class and answers the interface asked for (QueryInterface semantics).
using ClassFactory = std::function<HRESULT(REFIID riid, void** ppv)>;

// Called from a static initialiser of the module that implements the class.
void RegisterClass(REFCLSID clsid, DWORD classContext, ClassFactory factory);

// Every COM object of the stand-in derives from this, so tests can see that no reference leaks.
class LiveObject {
 public:
  LiveObject();
  LiveObject(const LiveObject&);
  virtual ~LiveObject();
  static long Count();
};

// Whether the calling thread has entered an apartment with CoInitializeEx.
bool ThreadInApartment();

}  // namespace winstandin::com
