// Wide formatted output to standard output. On Windows it is the runtime's wprintf. Elsewhere the C library
// gives a stream one orientation, and standard output is already narrow (the log writes to it), where
// wprintf writes nothing: the text is formatted wide and written as UTF-8.
#pragma once

namespace qmz {

// The wprintf form ("%ls" for wide text); returns the number of characters written, or a negative number.
int PrintWide(const wchar_t* format, ...);

}  // namespace qmz
