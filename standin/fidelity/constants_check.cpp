// Compiled with mingw-w64 against the real Windows SDK: every constant that the stand-in declares in
// standin/include/winstandin/consts/*.inc must have the SDK's value.
#include <winsock2.h>
#include <windows.h>
#include <winternl.h>
#include <ntstatus.h>
#include <wtsapi32.h>
#include <objbase.h>
#include <oleauto.h>
#include <wbemidl.h>
#include <mmdeviceapi.h>
#include <endpointvolume.h>
#include <audioclient.h>
#include <wincrypt.h>
#include <dpapi.h>

#define WINSTANDIN_CONST(type, name, value) static_assert((type)(name) == (type)(value), #name);
#include "winstandin/consts/errors.inc"
#include "winstandin/consts/kernel32.inc"
#include "winstandin/consts/kernel32_events.inc"
#include "winstandin/consts/ntdll.inc"
#include "winstandin/consts/advapi32_registry.inc"
#include "winstandin/consts/wtsapi32.inc"
#include "winstandin/consts/ole32.inc"
#include "winstandin/consts/mmdevapi.inc"
#include "winstandin/consts/audioclient.inc"
#include "winstandin/consts/oleaut32.inc"
#include "winstandin/consts/wbem.inc"
#include "winstandin/consts/advapi32_service.inc"
#include "winstandin/consts/crypt32.inc"
#include "winstandin/consts/user32.inc"
#undef WINSTANDIN_CONST

int main() { return 0; }
