// The firmware report as VeltraWMIEvent::OnEvent receives it: a delivery of WMI2Event instances whose
// "EventDetail" the input makes, decoded and dispatched to the service as its listener.
//
// Input: byte 0 holds the form of "EventDetail" in its low two bits (0 a byte array, 1 a byte array of
// two dimensions, 2 null, 3 no value) and the object count of the delivery (0 to 3) in the next two;
// bytes 1 to 4 are the lower bound of the array (little-endian); the rest are the array's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Platform/wmi_api.h"
#include "PivaloService/Source/PivaloService.h"
#include "PivaloService/Source/veltra_wmi_event.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr size_t kHeaderSize = 5;

struct Firmware {
  IWbemClassObject* eventClass = nullptr;  // WMI2Event of root\WMI, as the stand-in's WMI gives it
  qmz::PivaloService service;
  qmz::VeltraWMIEvent events;
};

Firmware* g_firmware = nullptr;

IWbemClassObject* EventClass() {
  IWbemLocator* locator = nullptr;
  if (FAILED(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                              reinterpret_cast<void**>(&locator)))) {
    return nullptr;
  }
  BSTR nameSpace = SysAllocString(L"root\\WMI");
  BSTR className = SysAllocString(L"WMI2Event");
  IWbemServices* services = nullptr;
  IWbemClassObject* eventClass = nullptr;
  if (SUCCEEDED(locator->ConnectServer(nameSpace, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services))) {
    services->GetObject(className, 0, nullptr, &eventClass, nullptr);
    services->Release();
  }
  SysFreeString(nameSpace);
  SysFreeString(className);
  locator->Release();
  return eventClass;
}

// The array of the report bytes, with one or two dimensions of that lower bound; null when it cannot be made.
SAFEARRAY* ReportArray(const uint8_t* bytes, size_t size, LONG lower, bool twoDimensions) {
  SAFEARRAYBOUND bounds[2] = {{static_cast<ULONG>(size), lower}, {1, lower}};
  SAFEARRAY* array = SafeArrayCreate(VT_UI1, twoDimensions ? 2 : 1, bounds);
  if (array != nullptr && size > 0) std::memcpy(array->pvData, bytes, size);
  return array;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qmz::fuzzing::SetUpProcess();
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);  // the thread of every delivery, as a COM thread is
  g_firmware = new Firmware;  // kept to the end of the process
  g_firmware->eventClass = EventClass();
  if (g_firmware->eventClass == nullptr) {
    std::fprintf(stderr, "the stand-in's WMI gives no class WMI2Event\n");
    std::exit(1);
  }
  g_firmware->events.AddListener(&g_firmware->service);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeaderSize) return 0;
  const int form = data[0] & 3;
  const LONG count = (data[0] >> 2) & 3;
  LONG lower = 0;
  std::memcpy(&lower, data + 1, sizeof(lower));

  IWbemClassObject* event = nullptr;
  if (FAILED(g_firmware->eventClass->SpawnInstance(0, &event))) return 0;
  VARIANT detail;
  VariantInit(&detail);
  if (form == 0 || form == 1) {
    detail.vt = VT_ARRAY | VT_UI1;
    detail.parray = ReportArray(data + kHeaderSize, size - kHeaderSize, lower, form == 1);
  } else if (form == 2) {
    detail.vt = VT_NULL;
  }
  if (form != 3) event->Put(L"EventDetail", 0, &detail, 0);
  VariantClear(&detail);

  IWbemClassObject* objects[] = {event, event, event};
  g_firmware->events.OnEvent(count, objects);
  event->Release();
  return 0;
}
