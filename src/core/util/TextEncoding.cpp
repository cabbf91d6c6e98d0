/*
 * Converts text between UTF-8 and the supported charsets through iconv. Both public functions call
 * convert(), which feeds the input through a fixed buffer, puts a "?" where iconv stops at a
 * sequence it cannot convert, skips that sequence by unitLength() and carries on.
 */
#include "core/util/TextEncoding.h"

#include <errno.h>
#include <iconv.h>

#include <memory>

#include "core/util/Errors.h"

namespace util {
namespace {

const char* iconvName(Charset c) {
    switch (c) {
        case Charset::Utf8: return "UTF-8";
        case Charset::Windows1250: return "WINDOWS-1250";
        case Charset::Latin1: return "ISO-8859-1";
        case Charset::Utf16LE: return "UTF-16LE";
    }
    return "UTF-8";
}

// Length of the input unit to skip after an unconvertible sequence.
size_t unitLength(std::string_view in, Charset from) {
    // Needs a non-empty input. UTF-16LE stores the high byte second, so the surrogate marks are in
    // bytes 1 and 3.
    if (from == Charset::Utf16LE) {
        if (in.size() >= 4) {
            // A pair only when a low surrogate follows; otherwise the next unit is kept.
            const unsigned hi = static_cast<uint8_t>(in[1]);
            const unsigned next = static_cast<uint8_t>(in[3]);
            if (hi >= 0xD8 && hi <= 0xDB && next >= 0xDC && next <= 0xDF) return 4;
        }
        return in.size() >= 2 ? 2 : in.size();
    }
    if (from != Charset::Utf8) return 1;
    const auto b = static_cast<uint8_t>(in[0]);
    size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (n > in.size()) n = in.size();
    // A broken sequence ends before the first byte that does not continue it: after a lone 0xE2, a
    // following "a" is kept.
    for (size_t i = 1; i < n; ++i)
        if ((static_cast<uint8_t>(in[i]) & 0xC0) != 0x80) return i;
    return n;
}

std::string convert(std::string_view input, Charset from, Charset to) {
    // UTF-8 to UTF-8 still runs through iconv, so that malformed bytes are replaced.
    if (from == to && from != Charset::Utf8) return std::string(input);
    iconv_t cd = iconv_open(iconvName(to), iconvName(from));
    if (cd == reinterpret_cast<iconv_t>(-1)) throw Error("Text encoding is not available");
    std::unique_ptr<void, int (*)(iconv_t)> owner(cd, iconv_close);

    // The explicit length keeps the zero byte that "?" has in UTF-16LE.
    const std::string substitute = to == Charset::Utf16LE ? std::string("?\0", 2) : "?";
    std::string out;
    out.reserve(input.size() * (to == Charset::Utf16LE ? 2 : 1) + 8);
    std::string_view rest = input;
    char buffer[4096];
    while (!rest.empty()) {
        char* inPtr = const_cast<char*>(rest.data());
        size_t inLeft = rest.size();
        char* outPtr = buffer;
        size_t outLeft = sizeof buffer;
        const size_t r = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
        out.append(buffer, static_cast<size_t>(outPtr - buffer));
        rest = rest.substr(rest.size() - inLeft);
        if (r == static_cast<size_t>(-1)) {
            // The buffer is full, which is no error: its content is already appended and the loop
            // resumes at the unread input.
            if (errno == E2BIG) continue;
            // EILSEQ or EINVAL: an unconvertible or broken unit; substitute it and go on.
            out += substitute;
            rest = rest.substr(unitLength(rest, from));
            // Returns the converter to its initial state before it reads on after the gap.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    return out;
}

}  // namespace

std::string encodeText(std::string_view utf8, Charset charset) {
    return convert(utf8, Charset::Utf8, charset);
}

std::string decodeText(std::string_view bytes, Charset charset) {
    return convert(bytes, charset, Charset::Utf8);
}

}  // namespace util
