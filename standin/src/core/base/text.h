// Wide text (UTF-32 wchar_t here) to and from UTF-8.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace winstandin::text {

std::string ToUtf8(std::wstring_view wide);
std::wstring FromUtf8(std::string_view utf8);
std::wstring ToLower(std::wstring_view wide);
// The parts between the separators (one part for text without one; empty parts are kept).
std::vector<std::wstring> Split(std::wstring_view text, wchar_t separator);

// Copies text with its terminator into a caller's buffer of `size` characters; false when it does not fit.
bool CopyToBuffer(std::wstring_view text, wchar_t* buffer, size_t size);

}  // namespace winstandin::text
