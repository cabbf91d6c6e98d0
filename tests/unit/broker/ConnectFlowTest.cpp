/*
 * Checks the decisions made between typing a connection number and opening a connection:
 * formatting and checking the number, choosing the repeater, telling public repeaters from private
 * ones and picking the colour model. The functions are called directly with tables of cases, and
 * the repeater probe is passed in as a lambda, so no network is needed. The result of the public
 * check matters later, since it is an input to the colour model.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/BuildConfig.h"
#include "core/broker/ConnectFlow.h"
#include "core/util/Strings.h"
#include "core/viewer/ColorModel.h"

namespace {

TEST(ConnectFlowTest, IdBoxKeepsNineDigitsGrouped) {
    struct Case {
        const char* typed;
        const char* shown;
    };
    // Non-digits are dropped, at most nine digits are kept and then grouped in threes. A blank
    // appears only when another digit follows, so "123" has none at its end.
    const Case cases[] = {
        {"12345678901", "123 456 789"},  // eleven digits: the first nine
        {"12-34.5 67 89", "123 456 789"},
        {"1234567", "123 456 7"},
        {"1234", "123 4"},
        {"123", "123"},
        {"123 456 789", "123 456 789"},  // its own output is stable
        {"12 3", "123"},
        {"ab c", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        EXPECT_EQ(broker::formatConnectionId(c.typed), c.shown);
    }
}

TEST(ConnectFlowTest, IdBoxTakesOnlyDigitKeys) {
    EXPECT_TRUE(broker::idBoxAcceptsChar(U'0'));
    EXPECT_TRUE(broker::idBoxAcceptsChar(U'9'));
    // Keys that produce no character arrive as 0 and have to pass, or editing the box would stop
    // working.
    EXPECT_TRUE(broker::idBoxAcceptsChar(0));  // arrows, Backspace
    EXPECT_FALSE(broker::idBoxAcceptsChar(U' '));
    EXPECT_FALSE(broker::idBoxAcceptsChar(U'a'));
    EXPECT_FALSE(broker::idBoxAcceptsChar(U'-'));
}

TEST(ConnectFlowTest, WrongIdLengthGivesTheLanguagesMessage) {
    // Blank and dash are removed, which leaves eight digits, one too few.
    const std::string id = broker::connectionIdFromBox("123 456-78");
    ASSERT_EQ(id, "12345678");
    struct Case {
        const char* language;
        const char* message;
    };
    // PL has no text of its own here and gets the English one.
    const Case cases[] = {
        {"EN", "Error! The length of the connection number is not 9 characters."},
        {"PL", "Error! The length of the connection number is not 9 characters."},
        {"DE", "Fehler! Die Länge der Verbindung Nummer ist nicht 9 Zeichen."},
        {"ES", "Error! El número de conexión no es de 9 caracteres."},
        {"FR", "Erreur ! Le numéro saisi doit avoir une longueur de 9 chiffres."},
        {"IT", "Errore! Il numero di connessione non é di 9 caratteri."},
        {"HU", "Hiba! A kapcsolódási szám hossza nem kilenc számjegy."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        EXPECT_EQ(broker::checkConnectionId(id, c.language), std::optional<std::string>(c.message));
        // Eight digits plus "90" make ten, so a number that is too long gets the same message as
        // one that is too short.
        EXPECT_EQ(broker::checkConnectionId(id + "90", c.language),
                  std::optional<std::string>(c.message));
    }
    EXPECT_EQ(broker::checkConnectionId(broker::connectionIdFromBox("123 456 789"), "DE"),
              std::nullopt);
}

TEST(ConnectFlowTest, ChoosesOwnRepeaterOrTheBrokers) {
    // The field ownAnswers is what the probe replies, and probed lists the hosts that must have
    // been asked, in order.
    struct Case {
        const char* name;
        bool useOwnRepeaterOnly;
        const char* ownRepeaterHost;
        bool ownAnswers;
        const char* defaultRepeater;
        const char* repeaterHost;
        const char* chosen;
        const char* key;
        std::vector<std::string> probed;
    };
    // With own only, the own host is taken without a probe, even when it is empty. Otherwise it is
    // used if it answers, then the default repeater, and last the host already set. The key "rk"
    // goes only with the own repeater; the others get an empty key.
    const Case cases[] = {
        {"own only, none configured", true, "", false, "pub.rep", "old", "", "rk", {}},
        {"own only, not probed", true, "own.rep", false, "pub.rep", "", "own.rep", "rk", {}},
        {"own answers", false, "own.rep", true, "pub.rep", "", "own.rep", "rk", {"own.rep"}},
        {"own silent", false, "own.rep", false, "pub.rep", "", "pub.rep", "", {"own.rep"}},
        {"no own repeater", false, "", true, "pub.rep", "", "pub.rep", "", {}},
        {"nothing new", false, "own.rep", false, "", "old", "old", "", {"own.rep"}},
        {"nothing at all", false, "", false, "", "", "", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> probed;
        const broker::RepeaterChoice choice =
            broker::chooseRepeater(c.useOwnRepeaterOnly, c.ownRepeaterHost, "rk", c.defaultRepeater,
                                   c.repeaterHost, [&](const std::string& host) {
                                       probed.push_back(host);
                                       return c.ownAnswers;
                                   });
        EXPECT_EQ(choice.repeaterHost, c.chosen);
        EXPECT_EQ(choice.repeaterKey, c.key);
        // The flag follows the mode and not the host: in the first row it is true although the
        // host is empty.
        EXPECT_EQ(choice.ownRepeater, std::string(c.key) == "rk");
        EXPECT_EQ(probed, c.probed);
    }
}

TEST(ConnectFlowTest, RecognisesPublicRepeaters) {
    struct Case {
        const char* host;
        const char* tarnwick;
        const char* suffix;
        bool isPublic;
    };
    // Case is ignored throughout. The suffix may stand anywhere in the host, but the second name
    // must match in full, so "pub.rep.net" does not match "pub.rep.net.evil". An empty suffix
    // matches nothing, and an empty host is not public even when the second name is empty too.
    const Case cases[] = {
        {"r1.tarnwick.example", "", ".TARNWICK.EXAMPLE", true},
        {"R1.Tarnwick.Example", "other", ".tarnwick.example", true},
        {"r1.tarnwick.example.org", "", ".TARNWICK.EXAMPLE", true},  // "contains"
        {"own.example.org", "", ".TARNWICK.EXAMPLE", false},
        {"Pub.Rep.Net", "pub.rep.net", ".TARNWICK.EXAMPLE", true},
        {"pub.rep.net", "pub.rep.net.evil", ".TARNWICK.EXAMPLE", false},
        {"own.example.org", "", "", false},  // no suffix built in
        {"", "", ".TARNWICK.EXAMPLE", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(broker::isRepeaterPublic(c.host, c.tarnwick, c.suffix), c.isPublic);
    }
    // Leaving out the third argument uses the built-in suffix. This needs a suffix that is not
    // empty, as an empty one would make the host private.
    const std::string builtIn = "rep7" + util::toLower(build_config::kPublicRepeaterSuffix);
    EXPECT_TRUE(broker::isRepeaterPublic(builtIn, ""));
    EXPECT_FALSE(broker::isRepeaterPublic("own.example.org", "pub.rep.net"));
}

// The colour model of the connection record is part of the same flow.
TEST(ConnectFlowTest, ColourModelFromVcolorAndRepeater) {
    struct Case {
        int32_t colorDepth;
        bool repeaterPublic;
        ColorModelKind model;
    };
    // Depths 256, 64, 8 and 4 choose their own model on both kinds of repeater. Other values, here
    // 0, 16 and 2, fall back to C256 on a public repeater and to C24bit on a private one.
    const Case cases[] = {
        {0, false, C24bit}, {0, true, C256}, {256, false, C256},  {256, true, C256},
        {64, false, C64},   {64, true, C64}, {8, false, C8},      {8, true, C8},
        {4, false, C4},     {4, true, C4},   {16, false, C24bit}, {2, true, C256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.colorDepth) + (c.repeaterPublic ? " public" : " private"));
        EXPECT_EQ(viewer::colorModelFor(c.colorDepth, c.repeaterPublic), c.model);
    }
}

}  // namespace
