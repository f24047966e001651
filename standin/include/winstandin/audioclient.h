// Audio client: its result codes, which the endpoint interfaces share.
#pragma once

#include "windef.h"

#define WINSTANDIN_CONST(type, name, value) constexpr type name = (type)(value);
#include "consts/audioclient.inc"
#undef WINSTANDIN_CONST
