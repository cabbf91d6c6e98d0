// The report's exports and sorting: the CSV layout (byte-order mark, bare header, quoted values
// with doubled quotes, nothing for a null, ";" after every value), the HTML layout with every
// value and title escaped (the broker's data is outside input), the header-click direction
// rule, the terminal table, and saving an export in place.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/broker/ReportExport.h"
#include "core/util/Errors.h"
#include "support/TestSupport.h"

namespace {

using broker::ColumnType;
using broker::ReportTable;
using broker::ReportValue;

ReportTable table(std::vector<std::string> names, std::vector<std::vector<ReportValue>> rows) {
    ReportTable t;
    for (auto& n : names) t.columns.push_back({n, n, ColumnType::String, 40});
    t.rows = std::move(rows);
    return t;
}

const ReportValue kNull = std::monostate{};

// Every line has as many fields as the header (no ";" after the last one).
TEST(ReportExportTest, CsvKeepsTheLayoutAndQuotesValues) {
    EXPECT_EQ(broker::reportCsv(table({"A", "B"}, {{std::string("x"), kNull}})),
              "\xEF\xBB\xBF"
              "A;B\n\"x\";\n");
    EXPECT_EQ(broker::reportCsv(table({"A", "B", "C"}, {{kNull, kNull, std::string("z")}})),
              "\xEF\xBB\xBF"
              "A;B;C\n;;\"z\"\n");
    EXPECT_EQ(broker::reportCsv(table({"A"}, {{std::string("say \"hi\"")}, {int32_t{7}}})),
              "\xEF\xBB\xBF"
              "A\n\"say \"\"hi\"\"\"\n\"7\"\n");
}

TEST(ReportExportTest, HtmlEscapesValuesAndTitlesAndMarksEmptyCells) {
    const std::string html = broker::reportHtml(
        table({"A", "B<i>"}, {{std::string("<script>alert(1)</script>"), kNull},
                              {std::string("Tom & \"Jerry\""), std::string("")}}),
        "Report <b>");
    EXPECT_TRUE(html.starts_with("\xEF\xBB\xBF<html>\n<head><title>Report &lt;b&gt;</title>\n"));
    EXPECT_NE(html.find(".Column0 \r\n.Column1 \r\n\n</style>\n</head><body>\n\n"),
              std::string::npos);
    EXPECT_NE(html.find("<tr><th>A</th><th>B&lt;i&gt;</th></tr>\n"), std::string::npos);
    EXPECT_NE(html.find("<td class=\"column0\">&lt;script&gt;alert(1)&lt;/script&gt;</td>"
                        "<td class=\"column1\">&nbsp;</td>"),
              std::string::npos);
    EXPECT_NE(html.find("Tom &amp; &quot;Jerry&quot;</td><td class=\"column1\">&nbsp;</td>"),
              std::string::npos);
    EXPECT_EQ(html.find("<script>"), std::string::npos);
    EXPECT_TRUE(html.ends_with("</table>\n</body></html>\n"));
}

TEST(ReportExportTest, EveryHeaderClickFlipsTheDirectionStartingDescending) {
    ReportTable t = table({"Name", "N"}, {});
    t.columns[1].type = ColumnType::Integer;
    t.rows = {{std::string("bob"), int32_t{10}},
              {std::string("Alice"), int32_t{9}},
              {kNull, int32_t{100}}};
    auto column = [&](size_t c) {
        std::vector<std::string> out;
        for (const auto& r : t.rows) out.push_back(ReportTable::text(r[c]));
        return out;
    };
    broker::ReportSorter sorter;
    sorter.sortByColumn(t, 0);  // first click: descending, letters without regard to case
    EXPECT_EQ(column(0), (std::vector<std::string>{"bob", "Alice", ""}));
    sorter.sortByColumn(t, 0);  // same header: ascending, null first
    EXPECT_EQ(column(0), (std::vector<std::string>{"", "Alice", "bob"}));
    sorter.sortByColumn(t, 1);  // another header: the direction flips again, numbers as numbers
    EXPECT_EQ(column(1), (std::vector<std::string>{"100", "10", "9"}));
    EXPECT_TRUE(sorter.lastDescending());
}

TEST(ReportExportTest, TerminalTableAlignsColumns) {
    EXPECT_EQ(broker::reportText(table({"ID", "Note"}, {{std::string("123456789"), kNull},
                                                        {std::string("1"), std::string("ok")}})),
              "ID         Note\n---------  ----\n123456789  \n1          ok\n");
}

}  // namespace

// Headings a person reads: the broker's label (its name when there is none), with the zone of
// a time column.
TEST(ReportExportTest, ColumnTitlesAreLabelsWithTheirZone) {
    struct Case {
        const char* name;
        const char* label;
        const char* title;
    };
    const Case cases[] = {
        {"Partner_ID", "Partner ID", "Partner ID"},
        {"Start_Time(CET)", "Start time", "Start time (CET)"},
        {"Stop_Time(Local)", "Stop time", "Stop time (local time)"},
        {"Reg_Time", "", "Reg_Time"},
        {"Start_Time(CET)", "", "Start_Time(CET)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(broker::reportColumnTitle({c.name, c.label, ColumnType::String, 8}), c.title);
    }
}

// A column is as wide as its widest text (title or value) plus a margin, however large the
// size the broker gives it, within 4 and 30 "M" widths.
TEST(ReportExportTest, ColumnWidthFitsItsTexts) {
    ReportTable t;
    t.columns = {{"Repeater", "Repeater", ColumnType::String, 100},
                 {"N", "N", ColumnType::Integer, 0},
                 {"Note", "Note", ColumnType::Memo, 0},
                 {"Start_Time(CET)", "Start time", ColumnType::String, 8}};
    t.rows = {{std::string("127.0.0.1"), int32_t{1}, std::string(50, 'n'), std::string("10:00:00")},
              {std::string("repeater.example.test"), int32_t{22}, kNull, kNull}};
    const auto sevenPerCharacter = [](const std::string& s) {
        return static_cast<int>(7 * s.size());
    };
    const int em = 10;
    EXPECT_EQ(broker::reportColumnWidth(t, 0, sevenPerCharacter, em), 21 * 7 + 10);
    EXPECT_EQ(broker::reportColumnWidth(t, 1, sevenPerCharacter, em), 40);   // at least 4 em
    EXPECT_EQ(broker::reportColumnWidth(t, 2, sevenPerCharacter, em), 300);  // at most 30 em
    EXPECT_EQ(broker::reportColumnWidth(t, 3, sevenPerCharacter, em), 16 * 7 + 10);  // title
}

// A save replaces an earlier export whole; a failed one leaves the folder as it was, without
// a half file under any name.
TEST(ReportExportTest, SaveReplacesTheExportOrLeavesTheFolderAsItWas) {
    namespace fs = std::filesystem;
    testing_support::TempDir dir;
    auto entries = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path()))
            names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    };
    const fs::path csv = dir.path() / "lumora_conn_log.csv";
    testing_support::writeFile(csv, "an older and longer export");
    broker::writeReportFile(csv.string(), "new");
    EXPECT_EQ(testing_support::readFile(csv), "new");
    EXPECT_EQ(entries(), (std::vector<std::string>{"lumora_conn_log.csv"}));

    const fs::path taken = dir.path() / "lumora_conn_log.htm";  // a folder stands in the way
    fs::create_directory(taken);
    testing_support::writeFile(taken / "kept", "x");
    try {
        broker::writeReportFile(taken.string(), "<html>");
        ADD_FAILURE() << "no error";
    } catch (const util::Error& e) {
        EXPECT_EQ(e.kind(), util::ErrorKind::LocalFile);
        EXPECT_STRNE(e.what(), "");
    }
    EXPECT_EQ(entries(), (std::vector<std::string>{"lumora_conn_log.csv", "lumora_conn_log.htm"}));
    EXPECT_EQ(testing_support::readFile(taken / "kept"), "x");

    EXPECT_THROW(broker::writeReportFile((dir.path() / "missing" / "a.csv").string(), "x"),
                 util::Error);
    EXPECT_EQ(entries(), (std::vector<std::string>{"lumora_conn_log.csv", "lumora_conn_log.htm"}));
}
