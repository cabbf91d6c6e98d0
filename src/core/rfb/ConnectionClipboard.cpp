// Clipboard text both ways: plain cut text (RFC 6143 §7.5.6, §7.6.4) and the Extended
// Clipboard pseudo-encoding 0xC0A1E5CE of the community RFB protocol notes, "provide" action
// with text, RTF and HTML entries in one zlib stream. Also the text helpers maxCodeUnit and
// guessEncoding that the file transfer uses.
#include <span>

#include "core/rfb/Connection.h"
#include "core/rfb/ZlibInStream.h"
#include "core/rfb/ZlibOutStream.h"
#include "core/util/Errors.h"
#include "core/util/Log.h"
#include "core/util/TextEncoding.h"

namespace rfb {

namespace {

constexpr int kClientCutText = 6;

constexpr uint32_t kClipActionProvide = 0x10000000;
constexpr uint32_t kClipFormatText = 1;
constexpr uint32_t kClipFormatRtf = 2;
constexpr uint32_t kClipFormatHtml = 4;

void put32(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

uint32_t get32(const std::vector<uint8_t>& in, size_t pos) {
    return (uint32_t{in[pos]} << 24) | (uint32_t{in[pos + 1]} << 16) |
           (uint32_t{in[pos + 2]} << 8) | uint32_t{in[pos + 3]};
}

// One clipboard entry: its length and the bytes with a terminating zero, which the receiver
// drops. Every entry carries the terminator, so that a peer cutting the last byte never cuts
// text.
void putEntry(std::vector<uint8_t>& out, std::string_view bytes) {
    put32(out, static_cast<uint32_t>(bytes.size() + 1));
    out.insert(out.end(), bytes.begin(), bytes.end());
    out.push_back(0);
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
    for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
        s.replace(pos, from.size(), to);
    }
}

void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The value of "\uXXXX" at pos, or -1 when pos does not start such an escape.
int32_t escapeAt(const std::string& s, size_t pos) {
    if (pos + 6 > s.size() || s[pos] != '\\' || s[pos + 1] != 'u') return -1;
    int32_t value = 0;
    for (size_t i = pos + 2; i < pos + 6; ++i) {
        const char c = s[i];
        int digit = 0;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return -1;
        }
        value = value * 16 + digit;
    }
    return value;
}

// Windows servers escape characters outside their code page as "\u" and four hex digits.
// A surrogate pair becomes one character; a lone surrogate, which UTF-8 cannot hold, U+FFFD.
// A "\u" without four hex digits stays as it is.
std::string unescapeUnicode(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    size_t pos = 0;
    while (pos < s.size()) {
        const int32_t unit = escapeAt(s, pos);
        if (unit < 0) {
            out += s[pos++];
            continue;
        }
        pos += 6;
        uint32_t cp = static_cast<uint32_t>(unit);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            const int32_t low = escapeAt(s, pos);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((static_cast<uint32_t>(unit) - 0xD800) << 10) +
                     (static_cast<uint32_t>(low) - 0xDC00);
                pos += 6;
            } else {
                cp = 0xFFFD;
            }
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            cp = 0xFFFD;
        }
        appendUtf8(out, cp);
    }
    return out;
}

// Strict UTF-8: well-formed sequences only, no overlong forms, surrogates or values past
// U+10FFFF.
bool isUtf8(const std::vector<uint8_t>& b) {
    size_t i = 0;
    while (i < b.size()) {
        const uint8_t c = b[i];
        size_t n = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        }
        if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + n >= b.size()) return false;  // cut off
        for (size_t k = 1; k <= n; ++k) {
            if ((b[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b[i + k] & 0x3F);
        }
        const uint32_t least = n == 1 ? 0x80 : n == 2 ? 0x800 : 0x10000;
        if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

std::string bytesToText(const std::vector<uint8_t>& b, size_t pos, size_t n) {
    return util::decodeText(std::string_view(reinterpret_cast<const char*>(b.data()) + pos, n),
                            util::Charset::Utf8);
}

}  // namespace

void Connection::writeClientCutText(const std::string& text) {
    std::string clean = text;
    std::erase(clean, '\r');
    if (!desktopUnix) {
        // A server that never announced Extended Clipboard reads the negative length as a
        // plain one and gives up on the connection.
        if (serverExtendedClipboard) {
            writeExtendedClipboard(clean);
            return;
        }
        clean = util::encodeText(clean, util::Charset::Latin1);
    }
    std::vector<uint8_t> msg{kClientCutText, 0, 0, 0};
    put32(msg, static_cast<uint32_t>(clean.size()));
    msg.insert(msg.end(), clean.begin(), clean.end());
    writeMessage(msg, kClientCutText);
}

void Connection::writeExtendedClipboard(const std::string& text) {
    const rfb::ClipboardContent local =
        activity ? activity->localClipboardFormats() : rfb::ClipboardContent{};
    uint32_t flags = kClipActionProvide | kClipFormatText;
    std::vector<uint8_t> plain;
    putEntry(plain, text);
    if (!local.rtf.empty()) {
        flags |= kClipFormatRtf;
        putEntry(plain, util::encodeText(local.rtf, util::Charset::Latin1));
    }
    if (!local.html.empty()) {
        flags |= kClipFormatHtml;
        putEntry(plain, local.html);
    }

    // One zlib stream per message, sync-flushed and left unfinished, as the servers expect.
    std::vector<uint8_t> compressed;
    ZlibOutStream(0).compressStream(plain, compressed, false);

    std::vector<uint8_t> msg{kClientCutText, 0, 0, 0};
    put32(msg, static_cast<uint32_t>(-static_cast<int64_t>(4 + compressed.size())));
    put32(msg, flags);
    msg.insert(msg.end(), compressed.begin(), compressed.end());
    writeMessage(msg, kClientCutText);
}

std::string Connection::readServerCutText() {
    transport->skipBytes(3);
    const int32_t length = transport->readInt();
    util::logLine('d', "RfbProto", "ReadSeverCutText: len:" + std::to_string(length));

    if (length < 0) {
        // -length counts the 4 flag bytes and the data after them.
        const int64_t remaining = -static_cast<int64_t>(length) - 4;
        if (remaining < 0 || remaining > rfb::kMaxCutTextLength) {
            throw util::Error("Invalid cut text length " + std::to_string(length));
        }
        const uint32_t flags = static_cast<uint32_t>(transport->readInt());
        serverExtendedClipboard = true;
        if ((flags >> 24) == (kClipActionProvide >> 24) && (flags & kClipFormatText) != 0) {
            return readExtendedClipboard(static_cast<int32_t>(remaining));
        }
        transport->skipBytes(static_cast<int32_t>(remaining));
        return {};
    }

    if (length > rfb::kMaxCutTextLength) {
        throw util::Error("Invalid cut text length " + std::to_string(length));
    }
    if (length == 0) return {};
    const std::vector<uint8_t> bytes = transport->readArriving(static_cast<size_t>(length));
    // Unix servers the desktop name does not give away send UTF-8 as well; Latin-1 text is
    // hardly ever valid UTF-8 once it holds a byte above 127.
    std::string text = desktopUnix ? decodeServerText(bytes, true)
                                   : unescapeUnicode(decodeServerText(bytes, isUtf8(bytes)));
    replaceAll(text, "\r\r\n", "\r\n");
    if (activity) activity->putClipboard(rfb::ClipboardContent{text, {}, {}}, text);
    return text;
}

std::string Connection::readExtendedClipboard(int32_t remaining) {
    const std::vector<uint8_t> compressed = transport->readArriving(static_cast<size_t>(remaining));
    std::vector<uint8_t> data;
    ZlibInStream(0).decompressStream(compressed, data, false, rfb::kMaxClipboardInflated);

    rfb::ClipboardContent content;
    std::string clipBoardText;
    bool first = true;
    size_t offset = 0;
    // Entries of 4-byte length and bytes ending in a zero; a short or empty entry ends the walk.
    while (data.size() >= 1 && offset < data.size() - 1 && offset + 4 <= data.size()) {
        const uint32_t entryLength = get32(data, offset);
        offset += 4;
        if (entryLength < 1 || entryLength > data.size() - offset) break;
        const std::string entry = bytesToText(data, offset, entryLength - 1);
        offset += entryLength;
        if (first) {
            content.text = entry;
            replaceAll(content.text, "\r\r\n", "\r\n");
            clipBoardText = content.text;
            first = false;
        } else if (entry.starts_with("{\\rtf")) {
            content.rtf = entry;
            clipBoardText += entry;
        } else if (entry.starts_with("Version:")) {
            content.html = entry;
        }
    }
    if (activity && !first) activity->putClipboard(content, clipBoardText);
    return content.text;
}

int32_t Connection::maxCodeUnit(std::string_view text) {
    int32_t largest = 0;
    size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<uint8_t>(text[i]);
        uint32_t cp = 0;
        size_t n = 1;
        if (b < 0x80) {
            cp = b;
        } else if ((b & 0xE0) == 0xC0) {
            cp = b & 0x1F;
            n = 2;
        } else if ((b & 0xF0) == 0xE0) {
            cp = b & 0x0F;
            n = 3;
        } else if ((b & 0xF8) == 0xF0) {
            cp = b & 0x07;
            n = 4;
        } else {
            cp = 0xFFFD;  // a stray continuation or invalid byte
        }
        if (n > 1) {
            if (i + n > text.size()) {
                cp = 0xFFFD;
                n = 1;
            } else {
                for (size_t k = 1; k < n; ++k) {
                    cp = (cp << 6) | (static_cast<uint8_t>(text[i + k]) & 0x3F);
                }
            }
        }
        i += n;
        // Beyond the BMP a character is a surrogate pair; its low half is the larger unit.
        const uint32_t unit = cp > 0xFFFF ? 0xDC00 + ((cp - 0x10000) & 0x3FF) : cp;
        largest = std::max(largest, static_cast<int32_t>(unit));
    }
    return largest;
}

std::string Connection::guessEncoding(const std::vector<uint8_t>& chars) {
    bool highBit = false;
    for (uint8_t b : chars) {
        if (b == 0) break;
        if (b >= 0x80) highBit = true;
    }
    if (!highBit) return "ASCII";

    // A loose UTF-8 check: lead bytes must be well formed and followed by enough continuation
    // bytes; continuation bytes beyond that are tolerated.
    uint8_t prev = 1;
    int due = 0;
    for (uint8_t b : chars) {
        if (b == 0) break;
        if (b >= 0x80 && prev < 0x80) {
            if ((b & 0xE0) == 0xC0) {
                due = 1;
            } else if ((b & 0xF0) == 0xE0) {
                due = 2;
            } else if ((b & 0xF8) == 0xF0) {
                due = 3;
            } else if ((b & 0xFC) == 0xF8) {
                due = 4;
            } else {
                return "ISO-8859-1";
            }
        } else if (due > 0) {
            if (b < 0x80) return "ISO-8859-1";
            --due;
        }
        prev = b;
    }
    return "UTF-8";
}

}  // namespace rfb
