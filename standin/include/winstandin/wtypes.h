// Base types of COM and OLE Automation: OLE text, BSTR, variant types.
#pragma once

#include "windef.h"

typedef WCHAR OLECHAR;
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;
typedef OLECHAR* BSTR;
typedef BSTR* LPBSTR;
typedef USHORT VARTYPE;
typedef SHORT VARIANT_BOOL;
typedef LONG SCODE;
typedef double DATE;
typedef PVOID PSECURITY_DESCRIPTOR;

#define WINSTANDIN_CONST(type, name, value) constexpr type name = (type)(value);
#include "consts/oleaut32.inc"
#undef WINSTANDIN_CONST
