// Compile-time checks of the stand-in's own declarations against the lists the fidelity check compares
// with the SDK: enumerator values and structure field types.
#include <type_traits>

#include "winstandin/sddl.h"
#include "winstandin/shellapi.h"
#include "winstandin/tlhelp32.h"
#include "winstandin/userenv.h"
#include "winstandin/winuser.h"

#define WINSTANDIN_ENUM(name, value) static_assert(static_cast<int>(name) == (value), #name);
#include "winstandin/consts/token_enums.inc"
#undef WINSTANDIN_ENUM

#define WINSTANDIN_FIELD(type, fieldType, field) \
  static_assert(std::is_same<decltype(type::field), fieldType>::value, #type "::" #field);
#include "winstandin/signatures/structs.inc"
#undef WINSTANDIN_FIELD
