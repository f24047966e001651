#include <time.h>

#include <cstring>

#include "core/base/text.h"
#include "winstandin/winbase.h"

// The machine's real time zone: its standard and daylight names and the bias in minutes (UTC = local + bias).
DWORD WINAPI GetTimeZoneInformation(LPTIME_ZONE_INFORMATION info) {
  if (info == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return TIME_ZONE_ID_INVALID;
  }
  std::memset(info, 0, sizeof(*info));
  ::tzset();
  info->Bias = static_cast<LONG>(::timezone / 60);
  winstandin::text::CopyToBuffer(winstandin::text::FromUtf8(::tzname[0]).substr(0, 31), info->StandardName, 32);
  if (::daylight) {
    winstandin::text::CopyToBuffer(winstandin::text::FromUtf8(::tzname[1]).substr(0, 31), info->DaylightName, 32);
    info->DaylightBias = -60;
  }
  time_t now = ::time(nullptr);
  tm local{};
  ::localtime_r(&now, &local);
  if (!::daylight) return TIME_ZONE_ID_UNKNOWN;
  return local.tm_isdst > 0 ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
}
