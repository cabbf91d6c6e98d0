// Conversion between the program's UTF-8 texts and the byte encodings of its peers, on
// glibc's iconv. Characters the target cannot hold become "?", as the peers expect.
#pragma once

#include <string>
#include <string_view>

namespace util {

enum class Charset { Utf8, Windows1250, Latin1, Utf16LE };

// UTF-8 text to bytes in the charset.
std::string encodeText(std::string_view utf8, Charset charset);
// Bytes in the charset to UTF-8 text; bytes without a meaning become "?".
std::string decodeText(std::string_view bytes, Charset charset);

}  // namespace util
