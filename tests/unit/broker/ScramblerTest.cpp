#include "core/broker/Scrambler.h"

#include <gtest/gtest.h>

#include <string>

#include "core/util/Strings.h"

namespace {

using broker::getField;
using broker::textChecksum;
using broker::scrambleText;
using broker::versionAtLeast;

// ",n,n,...": every value 0..255 in plain decimal.
bool isDecimalList(const std::string& text) {
    if (text.empty() || text[0] != ',') return false;
    for (const std::string& part : util::split(text.substr(1), ',')) {
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
        if (part.find_first_not_of("0123456789") != std::string::npos) return false;
        if (std::stoi(part) > 255) return false;
    }
    return true;
}

// Canonical base64 of some bytes: decodes, and encodes back to the same text.
bool isBase64(const std::string& text) {
    try {
        return util::base64Encode(util::base64Decode(text)) == text;
    } catch (const std::exception&) {
        return false;
    }
}

// A broker line as the link sends it: time stamp, "¤", command.
const std::string kBrokerLine =
    "2024.03.01 14:05:09¤LUMORA_ADMIN_CONNECT_REQ;2.5;;00:1A:2B:3C:4D:5E;M1015";

TEST(BrokerTextTest, DefaultKeyIsThreeDigitsAndUsedForAnEmptyKey) {
    const std::string key = broker::defaultScramblerKey();
    EXPECT_EQ(key.size(), 3u);
    EXPECT_EQ(key.find_first_not_of("0123456789"), std::string::npos) << key;
    EXPECT_EQ(scrambleText("E", "", kBrokerLine, false, true),
              scrambleText("E", key, kBrokerLine, false, true));
    EXPECT_EQ(
        scrambleText("D", key, scrambleText("E", "", kBrokerLine, false, false), false, false),
        kBrokerLine);
}

TEST(BrokerTextTest, ScrambleThenUnscrambleGivesTheText) {
    const std::string sessionKey = "aB3dE5fG7hJ9kL1mN2pQ4rS6tU8vW0xY";  // randomText(32) shape
    const std::string texts[] = {
        kBrokerLine,
        "A",
        "",
        "Árvíztűrő tükörfúrógép; čřŠ €",
        "hash#inside#twice",
        "ends with hash#",
        std::string(3000, 'x') + "LUMORA_ID_DEL;123456789",
    };
    for (const std::string& key : {std::string(), sessionKey}) {
        for (bool unicode : {false, true}) {
            for (bool mime : {false, true}) {
                for (const std::string& text : texts) {
                    SCOPED_TRACE("key '" + key + "' unicode " + std::to_string(unicode) +
                                 " mime " + std::to_string(mime) + " text " + text.substr(0, 40));
                    const std::string wire = scrambleText("E", key, text, unicode, mime);
                    ASSERT_FALSE(wire.empty());
                    // base64 in one line, even for long texts; otherwise the decimal list.
                    EXPECT_TRUE(mime ? isBase64(wire) : isDecimalList(wire)) << wire.substr(0, 80);
                    EXPECT_EQ(scrambleText("D", key, wire, unicode, mime), text);
                }
            }
        }
    }
}

TEST(BrokerTextTest, HandComputedVectors) {
    // "A" with key "1", Windows-1250:
    //   checksum("A") = 65 - 65 = 0, so the text is "A#0" = bytes 65 35 48;
    //   XOR with "1" (49): 65^49 = 112, 35^49 = 18, 48^49 = 1      -> 112 18 1
    //   reverse                                                    -> 1 18 112
    //   +10                                                        -> 11 28 122
    //   decimal list ",11,28,122"; base64 of 0B 1C 7A is "Cxx6".
    EXPECT_EQ(scrambleText("E", "1", "A", false, false), ",11,28,122");
    EXPECT_EQ(scrambleText("E", "1", "A", false, true), "Cxx6");
    EXPECT_EQ(scrambleText("D", "1", ",11,28,122", false, false), "A");
    EXPECT_EQ(scrambleText("D", "1", "Cxx6", false, true), "A");

    // The same in UTF-16LE: "A#0" = 65 0 35 0 48 0 (zero bytes add nothing to the checksum);
    //   key "1" = 49 0: XOR -> 112 0 18 0 1 0; reverse -> 0 1 0 18 0 112; +10 -> 10 11 10 28 10
    //   122.
    EXPECT_EQ(scrambleText("E", "1", "A", true, false), ",10,11,10,28,10,122");
    EXPECT_EQ(scrambleText("D", "1", ",10,11,10,28,10,122", true, false), "A");
}

TEST(BrokerTextTest, TextBeginningWithCommaIsReadAsDecimalList) {
    // ",1" with key "947": checksum = (44-65) + (49-65) = -37, text ",1#-37"; its digit runs
    // are the bytes 1 37 ("#" and "-" only separate). XOR 57 52 -> 56 17; reverse -> 17 56;
    // +10 -> 27 66; decoded back to text as Windows-1250: ESC "B". mime has no say.
    EXPECT_EQ(scrambleText("E", "947", ",1", false, false), "\x1B" "B");
    EXPECT_EQ(scrambleText("E", "947", ",1", false, true), "\x1B" "B");
}

TEST(BrokerTextTest, DamagedOrForeignInputUnscramblesToEmpty) {
    const std::string wire = scrambleText("E", "key-one", kBrokerLine, false, true);
    struct Case {
        const char* name;
        std::string key;
        std::string text;
        bool mime;
    };
    const Case cases[] = {
        {"wrong key", "key-two", wire, true},
        {"default key instead of the session key", "", wire, true},
        // From the hand vector ",11,28,122" ("A#0"): the first wire byte carries the checksum
        // digit, the last one the text.
        {"checksum digit changed (A#3)", "1", ",12,28,122", false},
        {"text changed (@#0)", "1", ",11,28,123", false},
        // 11 122 unscrambles to "A0": no "#" at all.
        {"no hash", "1", ",11,122", false},
        {"not base64", "1", "not base64!", true},
        {"empty", "1", "", true},
        {"empty decimal list", "1", ",", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(scrambleText("D", c.key, c.text, false, c.mime), "");
    }
}

TEST(BrokerTextTest, CharactersOutsideWindows1250ReachTheBrokerAsQuestionMarks) {
    const std::string command = "LUMORA_USER_CONNECT_REQ;2.5;M1015;PC-日本";
    EXPECT_EQ(scrambleText("D", "", scrambleText("E", "", command, false, true), false, true),
              "LUMORA_USER_CONNECT_REQ;2.5;M1015;PC-??");
    // UTF-16LE carries them.
    EXPECT_EQ(scrambleText("D", "", scrambleText("E", "", command, true, true), true, true),
              command);
}

TEST(BrokerTextTest, TextChecksum) {
    struct Case {
        const char* text;
        bool unicode;
        int64_t expected;
    };
    const Case cases[] = {
        {"", false, 0},
        {"A", false, 0},
        {"AB", false, 1},         // 0 + 1
        {"0", false, -17},        // 48 - 65
        {"a b", false, 32 - 33 + 33},  // 97-65, 32-65, 98-65
        {"ő", false, 180},        // Windows-1250 F5 = 245
        {"日", false, -2},        // becomes "?" = 63
        {"A", true, 0},           // 65 00: the zero byte is skipped
        {"ő", true, -48},         // 51 01: 16 + (1 - 65)
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + (c.unicode ? " UTF-16LE" : " 1250"));
        EXPECT_EQ(textChecksum(c.text, c.unicode), c.expected);
    }
    std::string many(100000, '~');  // 126 - 65 = 61 each
    EXPECT_EQ(textChecksum(many, false), 6'100'000);
}

TEST(BrokerTextTest, GetField) {
    struct Case {
        const char* text;
        const char* direction;
        int n;
        const char* expected;
    };
    const char* reply = "LUMORA_ADMIN_CONNECT_REQ;OK;rep.example;2024.03.01 14:05:09";
    const Case cases[] = {
        {reply, "E", 1, "LUMORA_ADMIN_CONNECT_REQ"},
        {reply, "E", 2, "OK"},
        {reply, "E", 3, "rep.example"},
        {reply, "E", 4, "2024.03.01 14:05:09"},
        {reply, "E", 5, ""},
        {reply, "V", 1, "2024.03.01 14:05:09"},
        {reply, "V", 4, "LUMORA_ADMIN_CONNECT_REQ"},
        {reply, "V", 5, ""},
        {reply, "E", 0, reply},
        {"  a;b  ", "E", 0, "  a;b  "},  // n = 0: unchanged, not even trimmed
        {";a;b;", "E", 1, "a"},
        {";a;b;", "E", 2, "b"},
        {";a;b;", "E", 3, ""},
        {";a;b;", "V", 1, "b"},
        {"a;;c", "E", 2, ""},
        {"a;;c", "E", 3, "c"},
        {"a;;c", "V", 2, ""},
        {"GET_REPORT;NO;", "E", 3, ""},
        {"  a;b \r\n", "E", 1, "a"},
        {"\ta;b  ", "V", 1, "b"},
        {" a ; b ", "E", 1, "a "},  // only the ends of the whole text are trimmed
        {" a ; b ", "E", 2, " b"},
        {"", "E", 1, ""},
        {"single", "E", 1, "single"},
        {"single", "V", 1, "single"},
        {"single", "E", 2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " " + c.direction + std::to_string(c.n));
        EXPECT_EQ(getField(c.text, c.direction, ";", c.n), c.expected);
    }
}

TEST(BrokerTextTest, VerJoe) {
    struct Case {
        const char* version;
        const char* required;
        bool expected;
    };
    const Case cases[] = {
        {"1.14", "1.14", true},
        {"2.0", "1.14", true},
        {"1.9", "1.14", false},   // minor 9 is less than 14
        {"1.15", "1.14", true},
        {"1.14", "2.0", false},
        {"0.99", "1.0", false},
        {"2.5", "2.5.1", true},   // minor "5.1" is not a number: 0
        {"2.5beta", "2.5", false},
        {" 2 . 14 ", "2.14", true},  // blanks removed
        {"5", "0.3", true},       // no dot: major 0, minor 5
        {"5", "1.3", false},
        {"2.5", "2", true},       // "2" is major 0, minor 2
        {"abc", "0.1", false},    // both parts 0
        {"x.y", "0.0", true},
        {"", "", true},
        {"1.12345678901", "1.1234567891", false},  // minors cut to ten characters
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.version) + " vs " + c.required);
        EXPECT_EQ(versionAtLeast(c.version, c.required), c.expected);
    }
}

}  // namespace
