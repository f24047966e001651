// Texts of files and outputs that the tests read.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qmz::testing {

// The whole file as bytes; empty when it cannot be read.
std::string ReadText(const std::filesystem::path& file);

// The lines of the text, without their line ends.
std::vector<std::string> Lines(const std::string& text);

// Times the part occurs in the text, counted without overlap.
int Count(const std::string& text, const std::string& part);

}  // namespace qmz::testing
