// The text routines of the broker protocol: the reversible line scrambler `scrambleText` with
// its checksum, field access by separator, and version comparison. Pure functions,
// thread-safe. Texts are UTF-8; the scrambler works on Windows-1250 (or UTF-16LE) bytes.
#pragma once

#include <cstdint>
#include <string>

namespace broker {

// The scrambler's key when none is given: three decimal digits built from a number fixed
// at build time.
std::string defaultScramblerKey();

// Sum of (b - 65) over the non-zero bytes of the encoded text, as a signed 64-bit number.
int64_t textChecksum(const std::string& text, bool unicode);

// operation "E" scrambles (text + "#" + checksum, then XOR with the key, reverse, +10), "D"
// unscrambles and returns "" unless the checksum matches. An empty ckey means the default
// key. unicode selects UTF-16LE over Windows-1250; mime selects base64 over the decimal-list
// form (",12,250,3") for scrambled output. Input that begins with "," is always read as the
// decimal-list form.
std::string scrambleText(const std::string& operation, const std::string& ckey,
                         const std::string& mit, bool unicode, bool mime);

// Field n of text between separators, counted from the start (direction "E") or from the end
// ("V"). The text is trimmed and wrapped in separators first; n = 0 returns the text.
std::string getField(const std::string& text, const std::string& direction,
                      const std::string& separator, int n);

// True when version version is at least version required ("major.minor", minor compared as a
// number: "1.9" is older than "1.14").
bool versionAtLeast(const std::string& version, const std::string& required);

}  // namespace broker
