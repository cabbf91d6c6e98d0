// Small text routines shared across the program. Texts are UTF-8 in std::string; byte
// buffers travel as std::string or std::vector<uint8_t> where noted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace util {

std::string trim(std::string_view s);
std::string toUpper(std::string_view s);  // ASCII letters only
std::string toLower(std::string_view s);  // ASCII letters only
bool contains(std::string_view haystack, std::string_view needle);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
std::vector<std::string> split(std::string_view s, char sep);

// Standard base64 with "=" padding and no line breaks (RFC 4648 section 4).
std::string base64Encode(std::string_view bytes);
// Decodes standard base64; blanks and line breaks are skipped. Throws util::Error
// "Invalid base64 text" on any other character or a bad length.
std::string base64Decode(std::string_view text);

// Upper-case hexadecimal, two digits a byte.
std::string toHex(std::string_view bytes);

// Text from a peer made safe for a terminal: C0 controls and DEL in caret notation ("^[" for
// ESC, "^?" for DEL), C1 controls (U+0080-U+009F) and bytes that are not UTF-8 as "\x9b".
// Everything else, and a literal "^" or "\", is kept as it is.
std::string visibleText(std::string_view s);

// Number of code points of a UTF-8 text, and the code-point based substring.
size_t utf8Length(std::string_view s);
std::string utf8Substr(std::string_view s, size_t first, size_t count);

}  // namespace util
