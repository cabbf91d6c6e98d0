/*
 * Checks conversion between UTF-8 strings and Windows-1250, Latin-1 and UTF-16LE. encodeText goes
 * from UTF-8 to the charset and decodeText goes back; expected bytes are spelled out with bytes()
 * so that the result does not rest on the converter itself. Input that is malformed or has no
 * counterpart in the target must give "?" and let the rest of the text through.
 */
#include "core/util/TextEncoding.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using util::Charset;
using util::decodeText;
using util::encodeText;

// Keeps zero bytes, which would end a plain string literal early when it is turned into a
// std::string; UTF-16 data needs them. Values must lie in 0 to 255 to survive the cast.
std::string bytes(std::initializer_list<unsigned> values) {
    std::string out;
    for (unsigned v : values) out += static_cast<char>(v);
    return out;
}

TEST(TextEncodingTest, Windows1250RoundTripOfCentralEuropeanLetters) {
    // Code points and their Windows-1250 bytes: ő F5, ű FB, Ő D5, Ű DB, č E8, ř F8, Š 8A,
    // € 80, ¤ A4 (the broker's time-stamp separator), á E1.
    const std::string text = "őűŐŰčřŠ€¤á";
    const std::string encoded = bytes({0xF5, 0xFB, 0xD5, 0xDB, 0xE8, 0xF8, 0x8A, 0x80, 0xA4, 0xE1});
    EXPECT_EQ(encodeText(text, Charset::Windows1250), encoded);
    EXPECT_EQ(decodeText(encoded, Charset::Windows1250), text);
    EXPECT_EQ(encodeText("plain ASCII 123;#", Charset::Windows1250), "plain ASCII 123;#");
}

TEST(TextEncodingTest, CharactersOutsideTheCharsetBecomeQuestionMarks) {
    struct Case {
        const char* name;
        std::string text;
        Charset charset;
        std::string expected;
    };
    const Case cases[] = {
        {"CJK in 1250", "PC-日本", Charset::Windows1250, "PC-??"},
        {"emoji in 1250 is one character", "a😀b", Charset::Windows1250, "a?b"},
        {"ñ is not in 1250", "año", Charset::Windows1250, "a?o"},
        {"ő is not in Latin-1", "őé", Charset::Latin1, bytes({'?', 0xE9})},
        {"€ is not in Latin-1", "€5", Charset::Latin1, "?5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encodeText(c.text, c.charset), c.expected);
    }
}

TEST(TextEncodingTest, Utf16LeRoundTripWithSurrogatePair) {
    // U+1F600 is the surrogate pair D83D DE00.
    const std::string text = "Aő😀";
    // Low byte first and no byte order mark: ő is U+0151, so 51 01, and D83D becomes 3D D8.
    const std::string encoded = bytes({0x41, 0x00, 0x51, 0x01, 0x3D, 0xD8, 0x00, 0xDE});
    EXPECT_EQ(encodeText(text, Charset::Utf16LE), encoded);
    EXPECT_EQ(decodeText(encoded, Charset::Utf16LE), text);
    EXPECT_EQ(encodeText("", Charset::Utf16LE), "");
}

TEST(TextEncodingTest, LongTextsConvertWhole) {
    // Longer than one internal buffer of output.
    std::string text;
    for (int i = 0; i < 5000; ++i) text += "ő";
    const std::string encoded = encodeText(text, Charset::Utf16LE);
    // Fatal on a wrong size, because substr below throws if the text is shorter than 9998 bytes.
    ASSERT_EQ(encoded.size(), 10000u);
    // The last letter must be whole, not cut or lost where one buffer ends and the next begins.
    EXPECT_EQ(encoded.substr(9998), bytes({0x51, 0x01}));
    EXPECT_EQ(decodeText(encoded, Charset::Utf16LE), text);
    EXPECT_EQ(encodeText(text, Charset::Windows1250), std::string(5000, '\xF5'));
}

// Substitution must not swallow good neighbours: after the lone lead byte C3 the "(" survives, and
// after a lone high surrogate the "A" does. A sequence cut at the end gives one "?" for its two
// bytes E6 97.
TEST(TextEncodingTest, BrokenInputIsSubstitutedNotFatal) {
    struct Case {
        const char* name;
        std::string input;
        // True runs decodeText on bytes in the charset, false runs encodeText on UTF-8 input.
        bool decode;
        Charset charset;
        std::string expected;
    };
    // The literal "a\xFF" "b" is in two pieces because b is a hex digit and would otherwise be
    // read as part of the escape.
    const Case cases[] = {
        {"lead byte without continuation", "\xC3(x", false, Charset::Windows1250, "?(x"},
        {"stray continuation byte", "\x80x", false, Charset::Windows1250, "?x"},
        {"invalid byte FF", "abc\xFF", false, Charset::Windows1250, "abc?"},
        {"cut multi-byte sequence at the end", "ab\xE6\x97", false, Charset::Windows1250, "ab?"},
        {"broken UTF-8 to UTF-16", "\xC3(", false, Charset::Utf16LE, bytes({'?', 0, '(', 0})},
        {"broken UTF-8 to UTF-8", "a\xFF" "b", false, Charset::Utf8, "a?b"},
        {"odd UTF-16 length", bytes({'A', 0, 'B'}), true, Charset::Utf16LE, "A?"},
        {"lone low surrogate", bytes({0x00, 0xDC, 'A', 0}), true, Charset::Utf16LE, "?A"},
        {"high surrogate before a letter", bytes({0x3D, 0xD8, 'A', 0, 'B', 0}), true,
         Charset::Utf16LE, "?AB"},
        {"high surrogate at the end", bytes({'A', 0, 0x3D, 0xD8}), true, Charset::Utf16LE, "A?"},
        {"byte 81 has no meaning in 1250", bytes({'a', 0x81, 'b'}), true, Charset::Windows1250,
         "a?b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out =
            c.decode ? decodeText(c.input, c.charset) : encodeText(c.input, c.charset);
        EXPECT_EQ(out, c.expected);
    }
}

}  // namespace
