// The environment of a token's user in the token's session, as CreateEnvironmentBlock gives it and as
// the session's shell starts with: the machine's variables (taken from the caller: the machine directory,
// the program search path, the locale, the X authority), the user's profile folder in the machine
// directory as HOME with its temporary folder as TMPDIR, the session's DISPLAY, and the token itself.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/accounts/accounts.h"

namespace winstandin::session_environment {

// "Users/NAME" in the machine directory, made on demand.
std::filesystem::path ProfileFolder(const std::string& user);

// "NAME=value" entries.
std::vector<std::string> ForToken(const accounts::Token& token);

}  // namespace winstandin::session_environment
