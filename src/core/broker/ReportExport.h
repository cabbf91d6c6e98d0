// What the reports window and lumora-cli report do with a report table: sort it by a column
// (each header click flips the direction, the first one sorting descending), size and title
// its grid columns, and write it as CSV (UTF-8 with a byte-order mark, ";"-separated, quoted
// values) or as an HTML table, or as plain columns for a terminal. The table's values come from the
// broker: the HTML escapes every value and title.
#pragma once

#include <functional>
#include <string>

#include "core/broker/ReportTable.h"

namespace broker {

// The one report the supporter edition asks for, and its title.
inline constexpr const char* kConnectionsReport = "lumora_conn_log";
inline constexpr const char* kConnectionsReportTitle = "Lumora connections";

// The header-click rule: remembers the direction of the last sort.
class ReportSorter {
public:
    // Sorts rows by the column (stable; text compared without regard to ASCII case, numbers as
    // numbers, nulls first when ascending); the direction flips on every call.
    void sortByColumn(ReportTable& table, size_t column);
    bool lastDescending() const { return m_descending; }

private:
    bool m_descending = false;
};

// What a person reads as the column's heading (the grid, the HTML): the broker's label, or
// the name when it has none; a zone in the name ("Start_Time(CET)", "_Time(Local)") is added
// as "Start time (CET)" or "Start time (local time)".
std::string reportColumnTitle(const ReportColumn& column);

// A grid column's width in pixels: the widest of its title and its values as textWidth
// measures them, plus one emWidth for the cell's margins, kept between 4 and 30 emWidth (a
// longer value is cut short in the grid; the column can still be widened by hand).
int reportColumnWidth(const ReportTable& table, size_t column,
                      const std::function<int(const std::string&)>& textWidth, int emWidth);

// A header of the column names (the stable keys for spreadsheets and scripts) and one line per
// row, every field separated by ";", values quoted, nothing for a null.
std::string reportCsv(const ReportTable& table);
// Headings are the column titles.
std::string reportHtml(const ReportTable& table, const std::string& title);
// Columns padded to their widest value, a header line and a rule, for a terminal.
std::string reportText(const ReportTable& table);
// Saves an export: written under a temporary name beside path (mode 0600, mkstemp) and renamed over
// path once complete. Throws util::Error (LocalFile) with the system's reason; a failed save
// leaves nothing behind and an earlier file at path as it was.
void writeReportFile(const std::string& path, const std::string& content);
// "&", "<", ">" and '"' as HTML character references.
std::string escapeHtml(const std::string& text);

}  // namespace broker
