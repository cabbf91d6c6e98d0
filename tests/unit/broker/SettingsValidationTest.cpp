/*
 * Pins down the checks on a repeater address and its encryption key, the cut applied to a key
 * before it is stored, and the mapping between colour rows and stored colour values. The table
 * test hands the validator a probe that records the hosts it is asked about, so it checks the
 * message and also whether the repeater was contacted at all.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/broker/SettingsValidation.h"

namespace {

using broker::validateSettings;

const std::string kMinLength = "The repeater encryption key minimum length is 16 chars.";
const std::string kValidChars =
    "Valid ASCII chars for repeater encryption key: from(33) \"!\"  to(126) \"~\"";
const std::string kSemicolon = "There is an invalid char: \";\" in the repeater encryption key.";
const std::string kNoRepeater = "The repeater does not respond. Please check it.";

// Takes a string because the non-ASCII cases repeat a two-byte character. Zero times gives an
// empty string.
std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(SettingsValidationTest, ChecksRunInOrderAndStopAtTheFirstFailure) {
    struct Case {
        const char* name;
        std::string repeater;
        std::string key;
        bool repeaterAnswers;
        std::string message;  // empty: accepted
        // Hosts the probe must be asked about, in order. Empty means the validator has to finish
        // without calling it.
        std::vector<std::string> probed;
    };
    const std::string key16 = "0123456789abcdef";
    // An empty key skips the key checks but not the probe. For other keys the length comes first,
    // then the character range, then the semicolon: "0123 56;89abcdef" has 16 characters and both
    // faults, and the blank is the one reported.
    const Case cases[] = {
        {"nothing entered", "", "", false, "", {}},
        {"16 printable characters", "", key16, false, "", {}},
        {"both ends of the range", "", "!~" + repeat("x", 14), false, "", {}},
        {"15 characters", "", key16.substr(0, 15), false, kMinLength, {}},
        {"1 character", "", "a", false, kMinLength, {}},
        // Length counts characters, not bytes: ten two-byte characters are too short.
        {"10 non-ASCII characters", "", repeat("\xC3\xA9", 10), false, kMinLength, {}},
        {"16 non-ASCII characters", "", repeat("\xC3\xA9", 16), false, kValidChars, {}},
        {"blank", "", "0123456 89abcdef", false, kValidChars, {}},
        {"DEL (127)", "", key16 + "\x7F", false, kValidChars, {}},
        {"semicolon", "", "0123456;89abcdef", false, kSemicolon, {}},
        {"blank and semicolon", "", "0123 56;89abcdef", false, kValidChars, {}},
        // Only the first 64 characters are checked: the blank at 66 is cut off.
        {"70 characters, blank past 64", "", repeat("k", 65) + " kkkk", false, "", {}},
        {"repeater answers", "rep.example", key16, true, "", {"rep.example"}},
        {"repeater silent", "rep.example", key16, false, kNoRepeater, {"rep.example"}},
        {"repeater silent, empty key", "rep.example", "", false, kNoRepeater, {"rep.example"}},
        {"bad key is reported before the probe", "rep.example", "short", true, kMinLength, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> probed;
        const auto result = validateSettings(c.repeater, c.key, [&](const std::string& host) {
            probed.push_back(host);
            return c.repeaterAnswers;
        });
        // Acceptance comes back as no value, which value_or turns into the empty string used in
        // the table.
        EXPECT_EQ(result.value_or(""), c.message);
        EXPECT_EQ(probed, c.probed);
    }
}

TEST(SettingsValidationTest, RepeaterWithoutProbeDoesNotPass) {
    // An empty function stands in for the probe. The empty key is acceptable, so the message can
    // only come from the repeater check.
    EXPECT_EQ(validateSettings("rep.example", "", {}).value_or(""), kNoRepeater);
}

TEST(SettingsValidationTest, StoredKeyIsCutToSixtyFourCharacters) {
    EXPECT_EQ(broker::repeaterKeyFromInput(repeat("a", 64) + "bcdefg"), repeat("a", 64));
    // 70 characters are 140 bytes here and 64 of them are 128. A cut at 64 bytes would leave only
    // 32 characters.
    EXPECT_EQ(broker::repeaterKeyFromInput(repeat("\xC3\xA9", 70)), repeat("\xC3\xA9", 64));
    EXPECT_EQ(broker::repeaterKeyFromInput("short"), "short");
}

TEST(SettingsValidationTest, ColourRowsMapToStoredChoice) {
    const struct {
        int index;
        int colorDepth;
    } rows[] = {{0, 0}, {1, 256}, {2, 64}, {3, 4}};
    // Each pair is checked in both directions, so a change to one mapping function needs the
    // matching change in the other.
    for (const auto& row : rows) {
        EXPECT_EQ(broker::vcolorFromColorIndex(row.index), row.colorDepth) << row.index;
        EXPECT_EQ(broker::colorIndexFromVcolor(row.colorDepth), row.index) << row.colorDepth;
    }
    // No selection stores 256; a stored value without a row shows no selection.
    EXPECT_EQ(broker::vcolorFromColorIndex(-1), 256);
    EXPECT_EQ(broker::vcolorFromColorIndex(4), 256);
    EXPECT_EQ(broker::colorIndexFromVcolor(8), -1);
}

}  // namespace
