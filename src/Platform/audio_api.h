// Core Audio: the device enumerator, endpoint devices and their endpoint volume.
#pragma once

#include "Platform/com_api.h"

#if defined(_WIN32)
#include <mmdeviceapi.h>
#include <endpointvolume.h>
#else
#include "winstandin/mmdeviceapi.h"
#include "winstandin/endpointvolume.h"
#endif
