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

}  // namespace
