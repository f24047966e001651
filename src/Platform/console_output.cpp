#include "Platform/console_output.h"

#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <vector>

#if !defined(_WIN32)
#include <juce_core/juce_core.h>
#endif

namespace qmz {

int PrintWide(const wchar_t* format, ...) {
  va_list arguments;
  va_start(arguments, format);
#if defined(_WIN32)
  const int written = std::vwprintf(format, arguments);
#else
  std::vector<wchar_t> buffer(256);
  int written = -1;
  for (;;) {
    va_list attempt;
    va_copy(attempt, arguments);
    written = std::vswprintf(buffer.data(), buffer.size(), format, attempt);
    va_end(attempt);
    if (written >= 0 || buffer.size() >= 65536) break;
    buffer.resize(buffer.size() * 2);
  }
  if (written >= 0 && std::fputs(juce::String(buffer.data()).toRawUTF8(), stdout) < 0) written = -1;
#endif
  va_end(arguments);
  return written;
}

}  // namespace qmz
