#include "core/util/Strings.h"

#include <gtest/gtest.h>

#include <string>

#include "support/TestSupport.h"

namespace {

using testing_support::thrownMessage;

TEST(StringsTest, Base64MatchesRfc4648Vectors) {
    // RFC 4648 section 10.
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        SCOPED_TRACE(plain);
        EXPECT_EQ(util::base64Encode(plain), encoded);
        EXPECT_EQ(util::base64Decode(encoded), plain);
    }
}

TEST(StringsTest, Base64CarriesAllByteValues) {
    // The upper part of the alphabet and high bytes: FB FF BF encode as "+/+/".
    EXPECT_EQ(util::base64Encode("\xFB\xFF\xBF"), "+/+/");
    EXPECT_EQ(util::base64Decode("+/+/"), "\xFB\xFF\xBF");
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    const std::string encoded = util::base64Encode(all);
    EXPECT_EQ(encoded.size(), 344u);
    EXPECT_EQ(encoded.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(util::base64Decode(encoded), all);
    // Line breaks and blanks inside the text are skipped.
    EXPECT_EQ(util::base64Decode("Zm9v\r\nYmFy"), "foobar");
}

TEST(StringsTest, Base64RejectsBadText) {
    const char* const texts[] = {
        "Zm9v!",     // character outside the alphabet
        "Zm-v",      // URL-safe alphabet is not ours
        "Z",         // one digit cannot make a byte
        "Zm9vY",     // five digits
        "Zg=",       // padding that does not complete a group
        "Zg===",     // three pad characters
        "Zg==Zg==",  // data after padding
        "=",
        "====",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(thrownMessage([&] { util::base64Decode(text); }), "Invalid base64 text");
    }
}

// A partner's text rewrites the terminal through C0 and C1 controls (ESC, CSI as U+009B or as
// a lone 0x9B byte in an 8-bit terminal); everything else, other languages included, stays.
TEST(StringsTest, VisibleTextShowsEveryControlAndNothingElse) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain", "hello ^ \\ world", "hello ^ \\ world"},
        {"escape sequence", "\x1b]0;owned\x07\x1b[2J", "^[]0;owned^G^[[2J"},
        {"line controls", "a\rb\nc\td\be", "a^Mb^Jc^Id^He"},
        {"NUL and DEL", std::string("x\0y\x7Fz", 5), "x^@y^?z"},
        {"C1 CSI as UTF-8",
         "\xC2\x9B"
         "31m",
         "\\x9b31m"},
        {"stray 8-bit CSI",
         "\x9B"
         "31m",
         "\\x9b31m"},
        {"cut sequence at the end", "ab\xE2\x82", "ab\\xe2\\x82"},
        {"non-ASCII kept", "Gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80 \xC2\xA0",
         "Gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80 \xC2\xA0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(util::visibleText(c.in), c.out);
    }
}

}  // namespace
