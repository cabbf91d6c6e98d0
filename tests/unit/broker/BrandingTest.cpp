/*
 * Checks how a folder's brand.ini and picture files turn into the texts, colour and file paths of
 * a Branding. A colour passes through two steps, each tested alone first: normaliseTextColor()
 * tidies the text and parseColorName() turns it into a number with alpha in the top byte. The last
 * two tests run readBranding() on a real temporary folder, complete and then nearly empty.
 */
#include "core/broker/Branding.h"

#include <gtest/gtest.h>

#include "support/TestSupport.h"

namespace {

using broker::normaliseTextColor;
using broker::parseColorName;
using broker::readBranding;
using testing_support::TempDir;
using testing_support::writeFile;

TEST(BrandingTest, TextColorGetsClPrefixUnlessDollarOrCl) {
    struct Case { const char* value; const char* expected; };
    // Blanks are trimmed before the prefix is decided: "  Red " becomes "Red" and then "clRed". A
    // "#" is no hexadecimal mark here, and empty text stays empty instead of becoming "cl".
    const Case cases[] = {
        {"Navy", "clNavy"},        {"  Red ", "clRed"},   {"clRed", "clRed"},
        {"$00FF00", "$00FF00"},    {" $12 ", "$12"},      {"#FF0000", "cl#FF0000"},
        {"", ""},                  {"   ", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(normaliseTextColor(c.value), c.expected);
    }
}

TEST(BrandingTest, ParsesColourNamesAndHexadecimal) {
    struct Case { const char* text; std::optional<uint32_t> expected; };
    // Up to six digits get alpha FF, so "$80" is 0xFF000080, while eight digits bring their own
    // alpha. Seven or nine digits give no colour. Names ignore case but need the "cl" prefix.
    const Case cases[] = {
        {"clNavy", 0xFF000080u},     {"clskyblue", 0xFFA6CAF0u}, {"clWHITE", 0xFFFFFFFFu},
        {"$FF8000", 0xFFFF8000u},    {"$80", 0xFF000080u},       {"$80FF0000", 0x80FF0000u},
        {"clNoSuchColour", std::nullopt}, {"$", std::nullopt},   {"$12G456", std::nullopt},
        {"$1234567", std::nullopt},  {"$123456789", std::nullopt}, {"Navy", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseColorName(c.text), c.expected);
    }
}

TEST(BrandingTest, ReadsTextsForTheEditionAndTheLastPictureFound) {
    TempDir dir;
    // The reader fills button_caption from a key spelled button_cation, so the spelling here has
    // to stay.
    writeFile(
        dir.path() / "brand.ini",
        "[BRAND]\nwindow_caption=Acme help\ntitle=Acme Support\ntext_user=Wait here\n"
        "text_admin=Type the number\nbutton_cation=Go\nexit_caption=Leave\nTEXT_COLOR=Maroon\n");
    writeFile(dir.path() / "brand.ico", "x");
    writeFile(dir.path() / "brand.jpg", "x");
    writeFile(dir.path() / "bckgrnd.jpg", "x");

    const broker::Branding admin = readBranding(dir.str(), false);
    EXPECT_EQ(admin.window_caption, "Acme help");
    EXPECT_EQ(admin.title, "Acme Support");
    EXPECT_EQ(admin.info_text, "Type the number");
    EXPECT_EQ(admin.button_caption, "Go");
    EXPECT_EQ(admin.exit_caption, "Leave");
    // Maroon has no prefix in the file, so this covers both colour steps together.
    EXPECT_EQ(admin.text_color, 0xFF800000u);
    EXPECT_EQ(admin.logo_file, dir.str() + "brand.jpg");
    EXPECT_EQ(admin.picture_file, dir.str() + "bckgrnd.jpg");

    // The second argument picks text_user when true and text_admin when false.
    EXPECT_EQ(readBranding(dir.str(), true).info_text, "Wait here");

    // The .jpg is still there, so the .png has to win over it.
    writeFile(dir.path() / "bckgrnd.png", "x");
    EXPECT_EQ(readBranding(dir.str(), true).picture_file, dir.str() + "bckgrnd.png");
}

TEST(BrandingTest, MissingFileOrKeysLeaveEverythingEmpty) {
    TempDir dir;
    const broker::Branding none = readBranding(dir.str(), false);
    EXPECT_EQ(none.title, "");
    EXPECT_FALSE(none.text_color.has_value());
    EXPECT_EQ(none.logo_file, "");
    EXPECT_EQ(none.picture_file, "");

    // Keys without a value count as not set, and exit_caption in another section is not picked up.
    writeFile(dir.path() / "brand.ini", "[BRAND]\ntitle=\nTEXT_COLOR=\n[OTHER]\nexit_caption=No\n");
    const broker::Branding empty = readBranding(dir.str(), false);
    EXPECT_EQ(empty.title, "");
    EXPECT_EQ(empty.exit_caption, "");
    EXPECT_FALSE(empty.text_color.has_value());
}

}  // namespace
