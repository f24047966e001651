// WMI: the interfaces of wbemcli.h.
#pragma once

#include "wbemcli.h"
