// A fresh pass phrase for the server's private key.
#pragma once

#include <string>

namespace qmz {

// 15 lower-case hexadecimal characters from the system's cryptographic random source; false, with one log
// line, when the source fails.
bool MakePassPhrase(std::string* passPhrase);

}  // namespace qmz
