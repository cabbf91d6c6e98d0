/*
 * Looks up the main texts by language code and compares the instruction and the exit hint with
 * exact texts, including the fallback to English for an unknown or empty code.
 */
#include "core/broker/MainTexts.h"

#include <gtest/gtest.h>

namespace {

TEST(MainTextsTest, InstructionQuotesTheConnectCaptionOfTheLanguage) {
    struct Case { const char* language; const char* instruction; const char* exitHint; };
    // The caption inside the quotes changes with the language: "Connect..." becomes "Verbinden..."
    // or "Csatlakozás...". The Hungarian ending "-t" stays outside the quotes, as it belongs to
    // the sentence.
    const Case cases[] = {
        {"EN", "Ask your partner for the connection numbers, then press \"Connect...\"", "Exit"},
        {"DE", "Bitte fragen Sie die Verbindungsnummer Ihres Partners ein und klicken sie auf "
               "\"Verbinden...\"", "Beenden"},
        {"HU", "Kérdezze meg a partnerétől a kapcsolódási számokat, majd nyomjon "
               "\"Csatlakozás...\"-t", "Kilép"},
        // Languages without a translation fall back to English.
        {"PT", "Ask your partner for the connection numbers, then press \"Connect...\"", "Exit"},
        {"", "Ask your partner for the connection numbers, then press \"Connect...\"", "Exit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        const broker::MainTexts t = broker::mainTexts(c.language);
        EXPECT_EQ(t.instruction, c.instruction);
        EXPECT_EQ(t.exitHint, c.exitHint);
    }
}

}  // namespace
