// Compiled with mingw-w64 against the real Windows SDK: every constant that the stand-in declares in
// standin/include/winstandin/consts/*.inc must have the SDK's value, every function listed in
// standin/include/winstandin/signatures/*.inc the SDK's signature, and every listed field the SDK's type.
#include <type_traits>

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
#include <tlhelp32.h>
#include <userenv.h>
#include <sddl.h>
#include <shellapi.h>
#include <bcrypt.h>

// mingw-w64's winerror.h lacks this code of the Windows SDK's winerror.h; the SDK's value stands here until
// mingw-w64 declares it.
#ifndef ERROR_ELEVATION_REQUIRED
#define ERROR_ELEVATION_REQUIRED 740L
#endif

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
#include "winstandin/consts/kernel32_process.inc"
#include "winstandin/consts/kernel32_file.inc"
#include "winstandin/consts/advapi32_token.inc"
#include "winstandin/consts/advapi32_security.inc"
#include "winstandin/consts/bcrypt.inc"
#include "winstandin/consts/shell32.inc"
#undef WINSTANDIN_CONST

#define WINSTANDIN_ENUM(name, value) static_assert(static_cast<int>(name) == (value), #name);
#include "winstandin/consts/token_enums.inc"
#undef WINSTANDIN_ENUM

#define WINSTANDIN_FUNCTION(ret, name, params) \
  static_assert(std::is_same<decltype(&name), ret(WINAPI*) params>::value, #name);
#include "winstandin/signatures/processthreadsapi.inc"
#include "winstandin/signatures/tlhelp32.inc"
#include "winstandin/signatures/fileapi.inc"
#include "winstandin/signatures/securitybaseapi.inc"
#include "winstandin/signatures/bcrypt.inc"
#include "winstandin/signatures/userenv.inc"
#include "winstandin/signatures/shellapi.inc"
#undef WINSTANDIN_FUNCTION

#define WINSTANDIN_FIELD(type, fieldType, field) \
  static_assert(std::is_same<decltype(type::field), fieldType>::value, #type "::" #field);
#include "winstandin/signatures/structs.inc"
#undef WINSTANDIN_FIELD

// The record sizes that system code relies on through sizeof.
static_assert(sizeof(PROCESSENTRY32W) == 568, "PROCESSENTRY32W");
static_assert(sizeof(STARTUPINFOW) == 104, "STARTUPINFOW");
static_assert(sizeof(SHELLEXECUTEINFOW) == 112, "SHELLEXECUTEINFOW");
static_assert(sizeof(TOKEN_MANDATORY_LABEL) == 16, "TOKEN_MANDATORY_LABEL");

int main() { return 0; }
