// Conversions between the three text forms the program mixes: UTF-8 in 8-bit
// strings (addresses, file paths, device status keys), UTF-16 in 16-bit
// strings (window texts, folder paths), and the locale's character set (text
// for the locale's own consumers).  A file path is never converted into the
// locale's set: on Linux a file name is bytes, and under a C locale every
// non-ASCII character would become '?'.
//
// Lengths are explicit: a NUL inside the input is converted like any other
// character and kept.  Nothing is reported: empty input gives an empty
// result, and malformed input never fails, each bad sequence becoming
// U+FFFD REPLACEMENT CHARACTER (for UTF-8 input, one per maximal ill-formed
// subpart, the practice Unicode recommends; for UTF-16 input, one per lone
// surrogate).
#pragma once

#include <string>

namespace download {

std::u16string Utf8ToWide(const std::string& text);

std::string WideToUtf8(const std::u16string& text);

// Into the character set of the calling thread's locale (nl_langinfo(CODESET);
// the program sets its locale from the environment at start).  A character
// the set cannot hold becomes '?'.  Empty when the system knows no conversion
// into that set.
std::string Utf8ToAnsi(const std::string& text);

}  // namespace download
