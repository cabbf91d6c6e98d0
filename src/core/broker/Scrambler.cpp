/*
 * Scrambles a line of text reversibly and also picks out fields and compares version numbers.
 * Scrambling appends a checksum, XORs the bytes with the key, reverses them and adds 10;
 * unscrambling undoes these steps in the opposite order. scrambleCore carries out both directions
 * on bytes, while scrambleText chooses the direction and adds or verifies the checksum. A line
 * whose checksum does not match yields an empty string. No state is kept between calls.
 */
#include "core/broker/Scrambler.h"

#include <algorithm>
#include <vector>

#include "core/BuildConfig.h"
#include "core/util/Errors.h"
#include "core/util/Strings.h"
#include "core/util/TextEncoding.h"

namespace broker {
namespace {

util::Charset charsetFor(bool unicode) {
    return unicode ? util::Charset::Utf16LE : util::Charset::Windows1250;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Every maximal run of decimal digits is one byte value; anything else separates values.
std::string parseDecimalList(const std::string& text) {
    std::string bytes;
    size_t i = 0;
    while (i < text.size()) {
        if (!isDigit(text[i])) {
            ++i;
            continue;
        }
        // The 24-bit mask keeps a long run of digits from overflowing and leaves the low byte
        // exact, which is the part stored: "300" gives 44.
        unsigned value = 0;
        for (; i < text.size() && isDigit(text[i]); ++i)
            value = (value * 10 + static_cast<unsigned>(text[i] - '0')) & 0xFFFFFF;
        bytes += static_cast<char>(value & 0xFF);
    }
    return bytes;
}

std::string toDecimalList(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size() * 4);
    for (char c : bytes) {
        out += ',';
        out += std::to_string(static_cast<uint8_t>(c));
    }
    return out;
}

enum class Order { Forward, Backward };

// With key "1", Windows-1250 and the decimal form, "A#0" is 65, 35, 48; XOR with 49 gives 112, 18,
// 1; reversed and shifted by 10 it becomes ",11,28,122".
std::string scrambleCore(const std::string& text, const std::string& key, Order order, int shift,
                          bool unicode, bool mime, bool unscrambling) {
    if (text.empty()) return {};
    const util::Charset cs = charsetFor(unicode);
    const std::string keyBytes = util::encodeText(key, cs);

    std::string bytes;
    bool decoded = false;
    if (text[0] == ',') {
        bytes = parseDecimalList(text);
        decoded = true;
    } else if (unscrambling && mime) {
        try {
            bytes = util::base64Decode(text);
        } catch (const util::Error&) {
            return {};  // not base64: cannot be one of our lines
        }
        decoded = true;
    } else {
        bytes = util::encodeText(text, cs);
    }

    auto xorKey = [&] {
        if (keyBytes.empty()) return;
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] ^= keyBytes[i % keyBytes.size()];
    };
    auto reverse = [&] { std::reverse(bytes.begin(), bytes.end()); };
    // The sum wraps modulo 256, so no byte value is lost: 250 + 10 becomes 4, and 4 - 10 returns
    // to 250.
    auto addShift = [&] {
        if (shift == 0) return;
        for (char& b : bytes) b = static_cast<char>(static_cast<uint8_t>(b) + shift);
    };
    // Key positions count from the start of the clear text, so Backward has to restore the byte
    // order before it applies the key.
    if (order == Order::Forward) {
        xorKey();
        reverse();
        addShift();
    } else {
        addShift();
        reverse();
        xorKey();
    }

    if (decoded) return util::decodeText(bytes, cs);
    return mime ? util::base64Encode(bytes) : toDecimalList(bytes);
}

}  // namespace

std::string defaultScramblerKey() {
    // The remainder has at most three digits, so the padding length below cannot go negative: a
    // remainder of 7 gives "007".
    const long n = build_config::kScramblerKeyNumber % 1000;
    std::string digits = std::to_string(n < 0 ? -n : n);
    return std::string(3 - digits.size(), '0') + digits;
}

int64_t textChecksum(const std::string& text, bool unicode) {
    int64_t sum = 0;
    for (char c : util::encodeText(text, charsetFor(unicode))) {
        const auto b = static_cast<uint8_t>(c);
        // Skipping zero bytes gives ASCII text the same sum in both charsets: "AB" is 0 + 1 = 1.
        // Bytes below 65 count negative, so the sum may carry a minus sign.
        if (b != 0) sum += static_cast<int64_t>(b) - 65;
    }
    return sum;
}

std::string scrambleText(const std::string& operation, const std::string& ckey,
                         const std::string& mit, bool unicode, bool mime) {
    const std::string key = ckey.empty() ? defaultScramblerKey() : ckey;
    if (operation == "E") {
        const std::string withSum = mit + "#" + std::to_string(textChecksum(mit, unicode));
        return scrambleCore(withSum, key, Order::Forward, 10, unicode, mime, false);
    }
    const std::string clear = scrambleCore(mit, key, Order::Backward, -10, unicode, mime, true);
    // The text itself may contain "#", but the checksum has none, so the last one is the divider.
    const size_t hash = clear.rfind('#');
    if (hash == std::string::npos) return {};
    const std::string prefix = clear.substr(0, hash);
    const std::string suffix = clear.substr(hash + 1);
    if (suffix.size() > 255) return {};
    // Compared as strings, so a checksum with leading zeros or blanks does not match.
    return std::to_string(textChecksum(prefix, unicode)) == suffix ? prefix : std::string();
}

std::string getField(const std::string& text, const std::string& direction,
                      const std::string& separator, int n) {
    if (n == 0) return text;
    if (separator.empty() || n < 0) return {};
    std::string t = util::trim(text);
    if (!util::startsWith(t, separator)) t = separator + t;
    // Text that is just one separator satisfies both tests with the same characters; it gets a
    // second one so that it encloses one empty field.
    if (!util::endsWith(t, separator) || t.size() == separator.size()) t += separator;

    std::vector<size_t> seps;
    for (size_t p = t.find(separator); p != std::string::npos;
         p = t.find(separator, p + separator.size()))
        seps.push_back(p);
    const size_t count = seps.size();
    // "a;b;c" becomes ";a;b;c;" with separators at 0, 2, 4 and 6, so n runs from 1 to 3; n = 1 is
    // "a" forward and "c" with "V".
    if (static_cast<size_t>(n) >= count) return {};
    size_t from, to;
    if (direction == "V") {
        from = seps[count - 1 - static_cast<size_t>(n)];
        to = seps[count - static_cast<size_t>(n)];
    } else {
        from = seps[static_cast<size_t>(n) - 1];
        to = seps[static_cast<size_t>(n)];
    }
    return t.substr(from + separator.size(), to - from - separator.size());
}

namespace {
// Blanks are dropped and one leading sign is allowed; an empty, overlong or non-numeric part
// counts as 0.
long versionNumber(const std::string& part) {
    std::string digits;
    for (char c : part)
        if (c != ' ') digits += c;
    if (digits.empty() || digits.size() > 10) return 0;
    size_t start = digits[0] == '-' || digits[0] == '+' ? 1 : 0;
    if (start == digits.size()) return 0;
    for (size_t i = start; i < digits.size(); ++i)
        if (!isDigit(digits[i])) return 0;
    return std::stol(digits);
}

// Without a dot the whole text is the minor number, so "7" reads as 0.7 and is older than "1.0".
void splitVersion(const std::string& v, long& major, long& minor) {
    const size_t dot = v.find('.');
    if (dot == std::string::npos) {
        major = 0;
        minor = versionNumber(v.substr(0, 10));
    } else {
        major = versionNumber(v.substr(0, dot));
        minor = versionNumber(v.substr(dot + 1, 10));
    }
}
}  // namespace

bool versionAtLeast(const std::string& version, const std::string& required) {
    long aMajor, aMinor, hMajor, hMinor;
    splitVersion(version, aMajor, aMinor);
    splitVersion(required, hMajor, hMinor);
    return hMajor < aMajor || (hMajor == aMajor && aMinor >= hMinor);
}

}  // namespace broker
