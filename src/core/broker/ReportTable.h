// The in-memory table built from a report reply of the broker: typed columns and rows of
// nullable values, sortable, read by the reports window and its exports. Not thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace broker {

enum class ColumnType { String, Integer, Float, Boolean, Memo };

struct ReportColumn {
    std::string name;
    std::string label;  // carried, not shown
    ColumnType type = ColumnType::String;
    int size = 0;       // length of string columns
};

// std::monostate is the null value.
using ReportValue = std::variant<std::monostate, std::string, int32_t, double, bool>;

class ReportTable {
public:
    std::vector<ReportColumn> columns;
    std::vector<std::vector<ReportValue>> rows;

    // Index of the column with this exact name, or -1.
    int columnIndex(const std::string& name) const;
    // The value as the grid and the exports show it ("" for null; floats with ",").
    static std::string text(const ReportValue& v);
};

struct ReportOptions {
    bool useLocalTime = false;    // the reports window's local-time option
    int utcOffsetHours = 0;       // this machine's offset, for the "_Time" shift
    double serverTimeShift = 0;   // local clock minus broker clock, days
};

// Builds the table from the payload of a "GET_REPORT" "OK" reply (base64 of a zlib stream of
// UTF-16LE text, items ended by TAB). Throws util::Error with a readable reason for a
// payload that is not base64 or zlib, a column type other than C, I, F, B, M, more than 255
// columns, an inflated size beyond 64 MiB, or a value its column cannot hold.
ReportTable parseReportPayload(const std::string& payload, const ReportOptions& options);

// The reverse, used by the development broker and tests: columns as "name;label;type;size"
// items, then "FIELD_DEF_END", then one item per row with ";"-separated values.
std::string buildReportPayload(const std::vector<std::string>& columnDefinitions,
                               const std::vector<std::string>& rows);

}  // namespace broker
