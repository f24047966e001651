/*
 * Decides whether a program's manifest file asks for UI access by plain text search rather than
 * XML parsing. It takes the text from the first "requestedExecutionLevel" to the next '>' and
 * reads the uiAccess attribute inside it.
 */
#include "core/processes/program_manifest.h"

#include "core/machine/machine.h"

namespace winstandin::program_manifest {

namespace {

// The value of the attribute in the element's text: name="value" or name='value'.
std::string Attribute(const std::string& element, const std::string& name) {
  // Each occurrence of the name is tried in turn, so one not followed by '=' and a quote (a bare
  // word) is passed over.
  for (size_t at = element.find(name); at != std::string::npos; at = element.find(name, at + 1)) {
    size_t next = element.find_first_not_of(" \t\r\n", at + name.size());
    if (next == std::string::npos || element[next] != '=') continue;
    next = element.find_first_not_of(" \t\r\n", next + 1);
    if (next == std::string::npos || (element[next] != '"' && element[next] != '\'')) continue;
    // The closing quote must be the same kind as the opening one.
    const size_t end = element.find(element[next], next + 1);
    // An unterminated value yields an empty string and stops the search.
    if (end == std::string::npos) return {};
    return element.substr(next + 1, end - next - 1);
  }
  return {};
}

}  // namespace

bool AsksForUIAccess(const std::string& programPath) {
  const auto manifest = machine::ReadFile(programPath + ".manifest");
  if (!manifest) return false;
  const size_t begin = manifest->find("requestedExecutionLevel");
  if (begin == std::string::npos) return false;
  const size_t end = manifest->find('>', begin);
  // The comparison is exact, so a value such as "True" does not ask for UI access.
  return Attribute(manifest->substr(begin, end == std::string::npos ? std::string::npos : end - begin), "uiAccess") ==
         "true";
}

}  // namespace winstandin::program_manifest
