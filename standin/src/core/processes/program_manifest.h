// A program's application manifest, as Windows reads it beside the program ("NAME.exe.manifest").
#pragma once

#include <string>

namespace winstandin::program_manifest {

// Whether the manifest beside the program asks for UI access (requestedExecutionLevel uiAccess="true"),
// which only the shell's open (the consent service) may grant.
bool AsksForUIAccess(const std::string& programPath);

}  // namespace winstandin::program_manifest
