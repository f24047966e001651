#include "Common/text_number.h"

#include <climits>
#include <cwchar>

namespace qmz {

int WideTextToInt(const juce::String& text) {
  const long value = std::wcstol(text.toWideCharPointer(), nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

}  // namespace qmz
