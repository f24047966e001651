// Registry reads with the semantics of juce::WindowsRegistry::getValue, which JUCE offers on Windows only.
#pragma once

#include <juce_core/juce_core.h>

namespace qmz {

// "HKEY_LOCAL_MACHINE\\SOFTWARE\\...\\ValueName" (64-bit view): a REG_SZ gives its text, a REG_DWORD its
// decimal text (signed 32-bit); a missing key or value, or any other type, gives defaultValue.
juce::String GetRegistryValue(const juce::String& regValuePath, const juce::String& defaultValue);

}  // namespace qmz
