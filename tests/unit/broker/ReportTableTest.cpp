#include "core/broker/ReportTable.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/util/Errors.h"
#include "core/util/Strings.h"
#include "support/TestSupport.h"

namespace {

using broker::ColumnType;
using broker::parseReportPayload;
using broker::ReportOptions;
using broker::ReportTable;
using broker::ReportValue;
using testing_support::thrownMessage;

// The broker's side written out by hand: UTF-16LE bytes, zlib stream, base64.
std::string utf16le(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) {
        // The low byte comes first: "ř" (U+0159) gives 59 01. The emoji is two char16_t units and
        // so becomes four bytes.
        out += static_cast<char>(c & 0xFF);
        out += static_cast<char>(c >> 8);
    }
    return out;
}

std::string zlibPack(const std::string& bytes) {
    // Enough room for the worst case. compress reads size as the room available and overwrites it
    // with the length really used.
    uLongf size = compressBound(static_cast<uLong>(bytes.size()));
    std::string out(size, '\0');
    EXPECT_EQ(
        compress(reinterpret_cast<Bytef*>(out.data()), &size,
                 reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uLong>(bytes.size())),
        Z_OK);
    // Cuts off the unused zero bytes, which would otherwise follow the zlib stream into the
    // payload.
    out.resize(size);
    return out;
}

std::string handPayload(const std::u16string& text) {
    return util::base64Encode(zlibPack(utf16le(text)));
}

// One value as "type:value", "-" for null, so a whole table compares as one text.
std::string show(const ReportValue& v) {
    if (std::holds_alternative<std::monostate>(v)) return "-";
    if (const auto* s = std::get_if<std::string>(&v)) return "s:" + *s;
    if (const auto* i = std::get_if<int32_t>(&v)) return "i:" + std::to_string(*i);
    // std::to_string writes six decimals, so 1.5 shows as "f:1.500000".
    if (const auto* d = std::get_if<double>(&v)) return "f:" + std::to_string(*d);
    return std::get<bool>(v) ? "b:true" : "b:false";
}

// Every value ends in "|" and every row in a line break, so null values at the end of a row still
// show.
std::string show(const ReportTable& t) {
    std::string out;
    for (const auto& c : t.columns) out += c.name + " ";
    out += "\n";
    for (const auto& row : t.rows) {
        for (const ReportValue& v : row) out += show(v) + "|";
        out += "\n";
    }
    return out;
}

// A definition is name;label;type;size and a row is its values joined by ";". The rows cover a
// decimal comma, booleans as "True" and "0", an empty first value, and a row with fewer values
// than columns.
const std::u16string kAllTypes =
    u"Partner;Partner name;C;20\tSessions;Sessions;I;0\tRatio;Ratio;F;0\t"
    u"Active;Active;B;0\tNote;Note;M;0\tFIELD_DEF_END\t"
    u"Kovács Ödön;12;1,5;True;first 😀 note\t"
    u";-3;-0,25;0;\t"
    u"Řehoř\t";

TEST(ReportTableTest, HandMadePayloadWithAllColumnTypes) {
    const ReportTable t = parseReportPayload(handPayload(kAllTypes), {});

    // Stops the test on a wrong count, because the loop below reads five columns by index.
    ASSERT_EQ(t.columns.size(), 5u);
    const ColumnType types[] = {ColumnType::String, ColumnType::Integer, ColumnType::Float,
                                ColumnType::Boolean, ColumnType::Memo};
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(t.columns[i].type, types[i]) << i;
    EXPECT_EQ(t.columns[0].label, "Partner name");
    EXPECT_EQ(t.columns[0].size, 20);

    EXPECT_EQ(show(t),
              "Partner Sessions Ratio Active Note \n"
              "s:Kovács Ödön|i:12|f:1.500000|b:true|s:first 😀 note|\n"
              // An empty first value keeps its place; empty values are null.
              "-|i:-3|f:-0.250000|b:false|-|\n"
              // A short row leaves the other columns null.
              "s:Řehoř|-|-|-|-|\n");
}

TEST(ReportTableTest, BuiltPayloadReadsLikeTheHandMadeOne) {
    // The builder takes items without TABs or the end mark and adds both itself.
    const std::string built = broker::buildReportPayload(
        {"Partner;Partner name;C;20", "Sessions;Sessions;I;0", "Ratio;Ratio;F;0",
         "Active;Active;B;0", "Note;Note;M;0"},
        {"Kovács Ödön;12;1,5;True;first 😀 note", ";-3;-0,25;0;", "Řehoř"});
    // Compares the parsed tables and not the base64 texts, so a different but valid compression
    // would still pass.
    EXPECT_EQ(show(parseReportPayload(built, {})),
              show(parseReportPayload(handPayload(kAllTypes), {})));
}

TEST(ReportTableTest, ValueTexts) {
    EXPECT_EQ(ReportTable::text(ReportValue{}), "");
    EXPECT_EQ(ReportTable::text(ReportValue{std::string("x;y")}), "x;y");
    EXPECT_EQ(ReportTable::text(ReportValue{int32_t{-3}}), "-3");
    EXPECT_EQ(ReportTable::text(ReportValue{1.5}), "1,5");  // program-wide decimal comma
    EXPECT_EQ(ReportTable::text(ReportValue{true}), "True");
}

TEST(ReportTableTest, ItemsEndAtTabsAndReadingStopsAtTheFirstEmptyItem) {
    struct Case {
        const char* name;
        std::u16string text;
        std::string expected;
    };
    // An item counts only once its TAB is read: in "one\ttwo" the second row is dropped. Two TABs
    // in a row make an empty item, which ends the reading even though "two" follows.
    const Case cases[] = {
        {"last row without TAB is lost", u"A;a;C;5\tFIELD_DEF_END\tone\ttwo", "A \ns:one|\n"},
        {"empty item ends the rows", u"A;a;C;5\tFIELD_DEF_END\tone\t\ttwo\t", "A \ns:one|\n"},
        {"no rows", u"A;a;C;5\tFIELD_DEF_END\t", "A \n"},
        // Values are split at each TAB, whatever their length.
        {"long values", u"A;a;M;0\tFIELD_DEF_END\t" + std::u16string(5000, u'x') + u"\ty\t",
         "A \ns:" + std::string(5000, 'x') + "|\ns:y|\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(show(parseReportPayload(handPayload(c.text), {})), c.expected);
    }
}

TEST(ReportTableTest, TimeColumnsMoveFromBrokerTimeToLocalTime) {
    // The broker writes "_Time" values in Central European time: UTC+1 in winter, UTC+2 in
    // summer time (2024: from March 31 to October 27).
    const std::u16string head =
        u"Reg_Time;Registered;C;19\tNote_Time_Text;x;C;19\tOther_TIME;x;C;19\tFIELD_DEF_END\t";
    struct Case {
        int utcOffset;
        std::u16string value;
        const char* expected;  // Reg_Time after the shift
    };
    const Case cases[] = {
        {1, u"2027.01.15 13:00:00", "s:2027.01.15 13:00:00"},  // January in Central Europe
        {0, u"2024.03.01 10:00:00", "s:2024.03.01 09:00:00"},
        {3, u"2024.03.01 10:00:00", "s:2024.03.01 12:00:00"},
        {2, u"2024.07.01 10:00:00", "s:2024.07.01 10:00:00"},  // summer time
        {0, u"2024.07.01 10:00:00", "s:2024.07.01 08:00:00"},
        {-5, u"2024.03.01 10:00:00", "s:2024.03.01 04:00:00"},
        {0, u"2024.03.31 01:59:59", "s:2024.03.31 00:59:59"},  // the last second of winter
        {0, u"2024.03.31 03:00:00", "s:2024.03.31 01:00:00"},
        {0, u"2024.10.27 02:59:59", "s:2024.10.27 00:59:59"},  // shown twice: summer taken
        {0, u"2024.10.27 03:00:00", "s:2024.10.27 02:00:00"},
        {0, u"2024.03.01 00:30:00", "s:2024.02.29 23:30:00"},  // across a leap day
        {12, u"2024.12.31 20:30:15", "s:2025.01.01 07:30:15"},
        {0, u"2024.03.01 01:00:00", "s:2024.03.01"},  // midnight is written as the date alone
        {0, u"not a time", "s:not a time"},           // kept as it is
        {0, u"2023.02.29 10:00:00", "s:2023.02.29 10:00:00"},
        {0, u"", "-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.utcOffset);
        const std::u16string row = c.value + u";2024.03.01 10:00:00;2024.03.01 10:00:00\t";
        ReportOptions options;
        options.utcOffsetHours = c.utcOffset;
        const ReportTable t = parseReportPayload(handPayload(head + row), options);
        ASSERT_EQ(t.rows.size(), 1u);
        EXPECT_EQ(show(t.rows[0][0]), c.expected);
        // Only names ending in exactly "_Time" are shifted.
        EXPECT_EQ(show(t.rows[0][1]), "s:2024.03.01 10:00:00");
        EXPECT_EQ(show(t.rows[0][2]), "s:2024.03.01 10:00:00");
    }
}

TEST(ReportTableTest, LocalTimeOptionRenamesAndCorrectsColumns) {
    const std::u16string text =
        u"Partner;p;C;9\tStart_Date;d;C;10\tStart_Time(CET);t;C;8\tStop_Time(CET);s;C;19\t"
        u"Event_Time(CET)_Time(CET);e;C;19\tFIELD_DEF_END\t"
        u"123456789;2024.03.01;23:30:00;2024.03.01 12:00:00;2024.03.01 12:00:00\t"
        u"987654321;2024.12.31;22:30:00;2024.12.31 22:30:00;x\t";

    ReportOptions local;
    local.useLocalTime = true;
    // The shift is a fraction of a day: 1.5 / 24 is 0.0625.
    local.serverTimeShift = 1.5 / 24;  // the local clock is 90 minutes ahead of the broker's
    local.utcOffsetHours = 0;          // no "_Time" column here: no other shift
    // Start_Date and Start_Time move together: 2024.03.01 23:30 plus 90 minutes is 2024.03.02
    // 01:00. In the second row midnight stays "00:00:00" in the time-only column, while the full
    // Stop_Time becomes the date alone. In the doubled name only the first "(CET)" is replaced,
    // and that column's values are not shifted.
    EXPECT_EQ(show(parseReportPayload(handPayload(text), local)),
              "Partner Start_Date Start_Time(Local) Stop_Time(Local) "
              "Event_Time(Local)_Time(CET) \n"
              "s:123456789|s:2024.03.02|s:01:00:00|s:2024.03.01 13:30:00|s:2024.03.01 12:00:00|\n"
              "s:987654321|s:2025.01.01|s:00:00:00|s:2025.01.01|s:x|\n");

    // Without useLocalTime the shift has no effect: names and values come out as the broker sent
    // them.
    ReportOptions broker;
    broker.serverTimeShift = 1.5 / 24;
    EXPECT_EQ(show(parseReportPayload(handPayload(text), broker)),
              "Partner Start_Date Start_Time(CET) Stop_Time(CET) Event_Time(CET)_Time(CET) \n"
              "s:123456789|s:2024.03.01|s:23:30:00|s:2024.03.01 12:00:00|s:2024.03.01 12:00:00|\n"
              "s:987654321|s:2024.12.31|s:22:30:00|s:2024.12.31 22:30:00|s:x|\n");
}

TEST(ReportTableTest, AtMost255Columns) {
    auto columns = [](int n) {
        std::u16string text;
        for (int i = 0; i < n; ++i) {
            // Produces definitions such as "C0;l;I;0", each with its own name and its closing TAB.
            for (char c : "C" + std::to_string(i) + ";l;I;0\t") text += static_cast<char16_t>(c);
        }
        return text + u"FIELD_DEF_END\t";
    };
    // 255 is the last accepted count and 256 the first refused, so both sides of the limit are
    // tested.
    EXPECT_EQ(parseReportPayload(handPayload(columns(255)), {}).columns.size(), 255u);
    EXPECT_EQ(thrownMessage([&] { parseReportPayload(handPayload(columns(256)), {}); }),
              "Report has too many columns");
}

TEST(ReportTableTest, BadPayloadsThrowReadableErrors) {
    // A good payload before base64, so the case that uses half of it fails only because the stream
    // is cut.
    const std::string packed = zlibPack(utf16le(u"A;a;C;5\tFIELD_DEF_END\tone\t"));
    struct Case {
        const char* name;
        std::string payload;
        const char* message;
    };
    // The messages follow the decoding steps. An empty payload is valid base64 but no zlib stream,
    // so it counts as damaged, while a stream that begins well and then stops is incomplete. After
    // unpacking, errors name the column or the type letter. 4294967296 is 2 to the power of 32,
    // beyond the largest 32-bit integer, 2147483647, and is refused rather than wrapped to 0.
    const Case cases[] = {
        {"not base64", "@@not base64@@", "Report data is not valid base64"},
        {"not zlib", util::base64Encode("plain text, not a zlib stream"), "Report data is damaged"},
        {"empty", "", "Report data is damaged"},
        {"cut zlib stream", util::base64Encode(packed.substr(0, packed.size() / 2)),
         "Report data is incomplete"},
        {"unknown type letter", handPayload(u"A;a;X;5\tFIELD_DEF_END\t"),
         "Unknown report column type: X"},
        {"integer column with letters",
         handPayload(u"Sessions;s;I;0\tFIELD_DEF_END\t7\tabc\t"),
         "'abc' is not a valid value for column Sessions"},
        {"float column with letters", handPayload(u"Ratio;r;F;0\tFIELD_DEF_END\t1,5x\t"),
         "'1,5x' is not a valid value for column Ratio"},
        {"integer beyond 32 bits", handPayload(u"N;n;I;0\tFIELD_DEF_END\t4294967296\t"),
         "'4294967296' is not a valid value for column N"},
        {"boolean column with a word", handPayload(u"On;o;B;0\tFIELD_DEF_END\tmaybe\t"),
         "'maybe' is not a valid value for column On"},
        {"string column without size", handPayload(u"A;a;C;\tFIELD_DEF_END\t"),
         "Report column A has no valid size"},
        {"no end of definitions", handPayload(u"A;a;C;5\t"), "Report has no column definitions"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Checks the error's type on its own, as the message comparison below looks at the text
        // alone.
        EXPECT_THROW(parseReportPayload(c.payload, {}), util::Error);
        EXPECT_EQ(thrownMessage([&] { parseReportPayload(c.payload, {}); }), c.message);
    }
}

}  // namespace
