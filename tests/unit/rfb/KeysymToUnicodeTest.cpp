#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/rfb/KeysymToUnicode.h"
#include "support/TestSupport.h"

namespace {

using testing_support::thrownMessage;

struct Pair {
    int32_t keysym;
    int32_t ucs;
};

// The data the table is generated from, read independently of the generated code.
std::vector<Pair> readTsv() {
    std::ifstream in(KEYSYM_TSV);
    // A non-fatal check, since gtest's ASSERT macros need a function returning void. If the file
    // cannot be opened, the caller still gets an empty vector.
    EXPECT_TRUE(in) << "cannot open " << KEYSYM_TSV;
    std::string line;
    // Takes the header off before the loop; swapped columns fail here instead of silently
    // exchanging the two values.
    std::getline(in, line);
    EXPECT_EQ(line, "keysym\tucs");
    std::vector<Pair> pairs;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::istringstream fields(line);
        std::string keysym;
        std::string ucs;
        fields >> keysym >> ucs;
        // Base 16 accepts digits with or without a 0x prefix. std::stol throws on a field without
        // digits, such as a missing second column, so a malformed row ends the test.
        pairs.push_back({static_cast<int32_t>(std::stol(keysym, nullptr, 16)),
                         static_cast<int32_t>(std::stol(ucs, nullptr, 16))});
    }
    return pairs;
}

// All bounds are inclusive. The gap from 127 to 159 holds control codes, which get no pass-through
// and are expected to come from the table.
bool isPrintableLatin1(int32_t code) {
    return (code >= 32 && code <= 126) || (code >= 160 && code <= 255);
}

// Checks the table pair by pair against rows, and both lookups for every row: a keysym gives
// its Unicode value; a Unicode value gives the keysym equal to it where a row has one (the
// euro sign), else the first keysym holding it (Latin-1 passes).
void expectTableMatches(const rfb::KeysymToUnicode& table, const std::vector<Pair>& rows) {
    ASSERT_EQ(table.size(), static_cast<int32_t>(rows.size()));
    std::map<int32_t, int32_t> firstKeysymOfUcs;
    for (const Pair& row : rows) firstKeysymOfUcs.emplace(row.ucs, row.keysym);
    for (const Pair& row : rows) {
        if (row.keysym == row.ucs) firstKeysymOfUcs[row.ucs] = row.keysym;
    }
    for (size_t i = 0; i < rows.size(); ++i) {
        const Pair& row = rows[i];
        SCOPED_TRACE(::testing::Message() << "row " << i << std::hex << " keysym 0x" << row.keysym
                                          << " ucs 0x" << row.ucs);
        EXPECT_EQ(table.getKeysym(static_cast<int32_t>(i)), row.keysym);
        EXPECT_EQ(table.getUcs(static_cast<int32_t>(i)), row.ucs);
        EXPECT_EQ(table.keysymToUnicode(row.keysym), row.ucs);
        const int32_t expected = isPrintableLatin1(row.ucs) ? row.ucs : firstKeysymOfUcs[row.ucs];
        EXPECT_EQ(table.unicodeToKeysym(row.ucs, true), expected);
    }
}

TEST(KeysymToUnicodeTest, HoldsEveryPairOfTheDataInOrder) {
    const std::vector<Pair> rows = readTsv();
    // Pins the data itself: comparing only table and file would also pass if both had lost the
    // same rows.
    ASSERT_EQ(rows.size(), 758u);
    expectTableMatches(rfb::KeysymToUnicode(1000), rows);
}

TEST(KeysymToUnicodeTest, ConvertsByTheRangeRules) {
    const rfb::KeysymToUnicode table(1000);
    struct Case {
        const char* name;
        std::function<int32_t()> call;
        int32_t expected;
    };
    const Case cases[] = {
        {"Ucs2Keysym pair", [&] { return table.unicodeToKeysym(0x0104, true); }, 0x01A1},
        {"Ucs2Keysym not Unix", [&] { return table.unicodeToKeysym(0x0104, false); }, 0x0104},
        {"Ucs2Keysym ASCII", [&] { return table.unicodeToKeysym(0x41, true); }, 0x41},
        {"Ucs2Keysym no pair", [&] { return table.unicodeToKeysym(0x4E2D, true); }, 0x4E2D},
        {"Ucs2Keysym twice, lower keysym", [&] { return table.unicodeToKeysym(0x2500, true); },
         0x08A3},
        // X keymaps have the euro sign only as 0x20AC; the older 0x13A4 types nothing.
        {"Ucs2Keysym euro, its own keysym", [&] { return table.unicodeToKeysym(0x20AC, true); },
         0x20AC},
        // U+003C and U+00AF have pairs (0x0BA3, 0x0BC0), but printable Latin-1 passes through.
        {"Ucs2Keysym Latin-1 with pair", [&] { return table.unicodeToKeysym(0x3C, true); }, 0x3C},
        {"Ucs2Keysym upper Latin-1", [&] { return table.unicodeToKeysym(0xAF, true); }, 0xAF},
        {"Keysym2Ucs pair", [&] { return table.keysymToUnicode(0x01A1); }, 0x0104},
        {"Keysym2Ucs to ASCII", [&] { return table.keysymToUnicode(0x0BA3); }, 0x3C},
        {"Keysym2Ucs Latin-1", [&] { return table.keysymToUnicode(0xE9); }, 0xE9},
        {"Keysym2Ucs unknown", [&] { return table.keysymToUnicode(0xFFFF); }, 0xFFFF},
        {"Keysym2Ucs Unicode keysym", [&] { return table.keysymToUnicode(0x10020AC); }, 0x20AC},
        {"Keysym2Ucs Unicode first", [&] { return table.keysymToUnicode(0x1000000); }, 0},
        {"Keysym2Ucs Unicode last", [&] { return table.keysymToUnicode(0x1FFFFFF); }, 0xFFFFFF},
        {"Keysym2Ucs above Unicode", [&] { return table.keysymToUnicode(0x2000000); }, 0x2000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), c.expected);
    }
}

TEST(KeysymToUnicodeTest, AddedPairsGrowTheTableAndComeLastInLookups) {
    rfb::KeysymToUnicode table(0);  // no room at all: every pair goes through the growth path
    expectTableMatches(table, readTsv());

    const Pair added[] = {
        {0x0F00, 0x4E2D},
        {0x0100, 0x0104},  // lower keysym than 0x01A1's, but later in the table
        {0x01A1, 0x0041},  // keysym already present
    };
    for (const Pair& pair : added) table.addPair(pair.keysym, pair.ucs);
    ASSERT_EQ(table.size(), 761);
    for (int32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(table.getKeysym(758 + i), added[i].keysym);
        EXPECT_EQ(table.getUcs(758 + i), added[i].ucs);
    }
    EXPECT_EQ(table.unicodeToKeysym(0x4E2D, true), 0x0F00);
    EXPECT_EQ(table.keysymToUnicode(0x0F00), 0x4E2D);
    // Position decides in both directions, not numeric order: the pairs that were there first
    // still answer for U+0104 and for keysym 0x01A1.
    EXPECT_EQ(table.unicodeToKeysym(0x0104, true), 0x01A1);
    EXPECT_EQ(table.keysymToUnicode(0x01A1), 0x0104);
    EXPECT_EQ(table.keysymToUnicode(0x0100), 0x0104);
}

TEST(KeysymToUnicodeTest, RemoveMovesLaterPairsUpAndKeepsLookupsRight) {
    std::vector<Pair> rows = readTsv();
    rfb::KeysymToUnicode table(1000);
    // 0x08A3 is the lower of the two keysyms for U+2500; 0x09F1 must take over.
    const int32_t lowerBoxKeysym = 0x08A3;
    int32_t index = 0;
    while (index < table.size() && table.getKeysym(index) != lowerBoxKeysym) ++index;
    ASSERT_LT(index, table.size());

    // index was found in the untouched table, so this removal comes first; taking out entry 0
    // before it would shift the wanted pair down by one.
    table.remove(index);
    rows.erase(rows.begin() + index);
    table.remove(0);
    rows.erase(rows.begin());
    table.remove(table.size() - 1);
    rows.pop_back();

    expectTableMatches(table, rows);
    EXPECT_EQ(table.unicodeToKeysym(0x2500, true), 0x09F1);
    // With its pair gone the keysym counts as unknown and is returned as it is. The same holds for
    // 0x01A1 below, which remove(0) took out.
    EXPECT_EQ(table.keysymToUnicode(lowerBoxKeysym), lowerBoxKeysym);
    EXPECT_EQ(table.keysymToUnicode(0x01A1), 0x01A1);
    EXPECT_EQ(table.unicodeToKeysym(0x20AC, true), 0x13A4);  // only the 0x20AC pair went
}

TEST(KeysymToUnicodeTest, RejectsIndexOutsideTable) {
    rfb::KeysymToUnicode table(1000);
    const std::function<void()> calls[] = {
        [&] { table.remove(table.size()); },
        [&] { table.remove(-1); },
        [&] { table.getKeysym(table.size()); },
        [&] { table.getUcs(-1); },
    };
    for (const auto& call : calls) EXPECT_EQ(thrownMessage(call), "IndexOutOfBoundsException");
    // The two refused remove() calls must leave the table as it was.
    EXPECT_EQ(table.size(), 758);
}

}  // namespace
