/*
 * Text helpers that work on bytes, without locale or shared state, and return new values instead
 * of changing their input. Case changes touch ASCII letters only. The UTF-8 counting and cutting
 * functions trust the lead-byte pattern, while visibleText checks each sequence before letting it
 * through. base64Decode is the one that refuses input, by throwing Error.
 */
#include "core/util/Strings.h"

#include "core/util/Errors.h"

namespace util {

std::string trim(std::string_view s) {
    const char* ws = " \t\r\n\v\f";
    const size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    const size_t e = s.find_last_not_of(ws);
    return std::string(s.substr(b, e - b + 1));
}

std::string toUpper(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return r;
}

std::string toLower(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return r;
}

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

// substr shortens the prefix length to what s has, so a shorter s simply compares unequal.
bool startsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// The size test must come first: without it the subtraction would wrap round and substr would
// throw.
bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Gives at least one part, and empty parts are kept: "a,,b," yields "a", "", "b" and "", and an
// empty text one empty part.
std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t p = s.find(sep, start);
        if (p == std::string_view::npos) {
            parts.emplace_back(s.substr(start));
            return parts;
        }
        parts.emplace_back(s.substr(start, p - start));
        start = p + 1;
    }
}

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
}  // namespace

std::string base64Encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap round for inputs under two bytes. The
    // casts to uint8_t keep bytes from 0x80 up from being sign-extended into the other bits.
    for (; i + 2 < bytes.size(); i += 3) {
        const uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 |
                           static_cast<uint8_t>(bytes[i + 1]) << 8 |
                           static_cast<uint8_t>(bytes[i + 2]);
        out += kB64[v >> 18];
        out += kB64[(v >> 12) & 63];
        out += kB64[(v >> 6) & 63];
        out += kB64[v & 63];
    }
    // One left-over byte gives two digits and "==", two give three digits and "=". The single byte
    // "A" (0x41) becomes "QQ==".
    if (i < bytes.size()) {
        uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
        out += kB64[v >> 18];
        out += kB64[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kB64[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string base64Decode(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    uint32_t acc = 0;
    int bits = 0;
    size_t digits = 0, pads = 0;
    for (char c : text) {
        if (c == ' ' || c == '\r' || c == '\n' || c == '\t') continue;
        if (c == '=') {
            ++pads;
            continue;
        }
        const int v = b64Value(c);
        if (v < 0 || pads > 0) throw Error("Invalid base64 text");
        ++digits;
        // Old bits may fall off the top of acc; only the lowest bits, at most 12, are still
        // needed.
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    // Padding may be left out, but if present it must complete a group of four: "QQ" and "QQ=="
    // both decode to "A", "QQ=" is refused. A single digit over holds 6 bits, too few for a byte.
    if (digits % 4 == 1 || pads > 2 || (pads > 0 && (digits + pads) % 4 != 0))
        throw Error("Invalid base64 text");
    return out;
}

std::string toHex(std::string_view bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        const auto b = static_cast<uint8_t>(c);
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

// Counts the bytes that are not continuation bytes (10xxxxxx), hence code points, not what a
// reader sees as characters.
size_t utf8Length(std::string_view s) {
    size_t n = 0;
    for (char c : s)
        if ((static_cast<uint8_t>(c) & 0xC0) != 0x80) ++n;
    return n;
}

// first and count are in code points: for "aéb", 1 and 1 cut bytes 1 to 2, the whole "é". begin
// starts at the end of the text, so a first beyond the last character returns an empty string.
std::string utf8Substr(std::string_view s, size_t first, size_t count) {
    size_t cp = 0, begin = s.size(), end = s.size();
    for (size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<uint8_t>(s[i]) & 0xC0) == 0x80) continue;
        if (cp == first) begin = i;
        if (cp == first + count) {
            end = i;
            break;
        }
        ++cp;
    }
    if (begin >= s.size()) return {};
    return std::string(s.substr(begin, end - begin));
}

std::string visibleText(std::string_view s) {
    static const char* kHex = "0123456789abcdef";
    std::string out;
    out.reserve(s.size());
    const auto hexByte = [&](unsigned char b) {
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 15];
    };
    for (size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        // Caret notation: a tab (0x09) becomes "^I" and DEL "^?".
        if (b < 0x20 || b == 0x7F) {
            out += '^';
            out += static_cast<char>(b == 0x7F ? '?' : b + 0x40);
            ++i;
            continue;
        }
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        // A whole UTF-8 sequence passes unless it encodes a C1 control; a stray byte does not.
        const size_t length = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
        // Lead bytes from 0xF5 up are given length 3 by the chain above and are turned away here.
        // The bounds test must come before the loop reads the following bytes.
        bool whole = length != 0 && i + length <= s.size() && b < 0xF5;
        for (size_t k = 1; whole && k < length; ++k) {
            whole = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        }
        // Only one byte is consumed, so the next is judged afresh: E2 41 becomes "\xe2A".
        if (!whole) {
            hexByte(b);
            ++i;
            continue;
        }
        // C2 80 to C2 9F encode the C1 controls, whose code equals the second byte: C2 9B is shown
        // as "\x9b".
        if (b == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
            hexByte(static_cast<unsigned char>(s[i + 1]));
        } else {
            out.append(s.substr(i, length));
        }
        i += length;
    }
    return out;
}

}  // namespace util
