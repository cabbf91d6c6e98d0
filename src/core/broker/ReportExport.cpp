#include "core/broker/ReportExport.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/util/Errors.h"

namespace broker {

namespace {

const char* const kByteOrderMark = "\xEF\xBB\xBF";

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// -1, 0, 1 for a < b, a == b, a > b; null sorts first.
int compareValues(const ReportValue& a, const ReportValue& b) {
    const bool aNull = std::holds_alternative<std::monostate>(a);
    const bool bNull = std::holds_alternative<std::monostate>(b);
    // Two nulls are equal and a single null is the smaller side, so neither reaches the number or
    // text comparison.
    if (aNull || bNull) return aNull == bNull ? 0 : (aNull ? -1 : 1);
    // Stores the value in out and reports whether it counts as a number. Integers, floats and
    // truth values share one scale, so true equals 1 and 2 sorts before 2.5.
    auto number = [](const ReportValue& v, double& out) {
        if (const auto* i = std::get_if<int32_t>(&v)) return out = *i, true;
        if (const auto* d = std::get_if<double>(&v)) return out = *d, true;
        if (const auto* flag = std::get_if<bool>(&v)) return out = *flag ? 1 : 0, true;
        return false;
    };
    double x = 0, y = 0;
    if (number(a, x) && number(b, y)) return x < y ? -1 : (x > y ? 1 : 0);
    // Reached when at least one side is text; the other side is then compared in its display form.
    const std::string s = ReportTable::text(a);
    const std::string t = ReportTable::text(b);
    const size_t n = std::min(s.size(), t.size());
    for (size_t i = 0; i < n; ++i) {
        const char c = lowerAscii(s[i]);
        const char d = lowerAscii(t[i]);
        // Comparing as unsigned puts the bytes of non-ASCII UTF-8 characters after ASCII, whether
        // or not char is signed on the platform.
        if (c != d) return static_cast<unsigned char>(c) < static_cast<unsigned char>(d) ? -1 : 1;
    }
    // With an equal beginning the shorter text comes first: "ab" before "abc".
    return s.size() < t.size() ? -1 : (s.size() > t.size() ? 1 : 0);
}

bool isNull(const ReportValue& v) { return std::holds_alternative<std::monostate>(v); }

}  // namespace

void ReportSorter::sortByColumn(ReportTable& table, size_t column) {
    // An unknown column returns before the flip, so it does not use up a direction.
    if (column >= table.columns.size()) return;
    m_descending = !m_descending;
    const bool descending = m_descending;
    std::stable_sort(table.rows.begin(), table.rows.end(),
                     [column, descending](const auto& r, const auto& s) {
                         // Each row must have a cell for this column; parseReportPayload
                         // guarantees that by sizing its rows to the column list.
                         const int c = compareValues(r[column], s[column]);
                         // Descending tests c > 0 rather than reversing an ascending result, so
                         // rows with equal values keep their earlier order in both directions.
                         return descending ? c > 0 : c < 0;
                     });
}

std::string escapeHtml(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // One pass over the input means that the "&" of a reference just written is not escaped again.
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string reportColumnTitle(const ReportColumn& column) {
    std::string title = column.label.empty() ? column.name : column.label;
    for (const auto& [mark, zone] :
         {std::pair<const char*, const char*>{"(CET)", "CET"},
          std::pair<const char*, const char*>{"(Local)", "local time"}}) {
        if (column.name.find(mark) != std::string::npos && title.find(mark) == std::string::npos) {
            title += std::string(" (") + zone + ")";
        }
    }
    return title;
}

int reportColumnWidth(const ReportTable& table, size_t column,
                      const std::function<int(const std::string&)>& textWidth, int emWidth) {
    if (column >= table.columns.size()) return 4 * emWidth;
    int widest = textWidth(reportColumnTitle(table.columns[column]));
    for (const auto& row : table.rows) {
        if (column < row.size())
            widest = std::max(widest, textWidth(ReportTable::text(row[column])));
    }
    return std::clamp(widest + emWidth, 4 * emWidth, 30 * emWidth);
}

std::string reportCsv(const ReportTable& table) {
    std::string out = kByteOrderMark;
    for (size_t i = 0; i < table.columns.size(); ++i) {
        if (i > 0) out += ';';
        out += table.columns[i].name;
    }
    out += '\n';
    for (const auto& row : table.rows) {
        for (size_t i = 0; i < row.size(); ++i) {
            if (i > 0) out += ';';
            const ReportValue& v = row[i];
            if (!isNull(v)) {
                out += '"';
                for (const char c : ReportTable::text(v)) {
                    if (c == '"') out += '"';
                    out += c;
                }
                out += '"';
            }
        }
        out += '\n';
    }
    return out;
}

std::string reportHtml(const ReportTable& table, const std::string& title) {
    std::string out = kByteOrderMark;
    out += "<html>\n<head><title>" + escapeHtml(title) + "</title>\n<style type=text/css>\n";
    for (size_t i = 0; i < table.columns.size(); ++i) {
        out += ".Column" + std::to_string(i) + " \r\n";
    }
    out += "\n</style>\n</head><body>\n\n";
    out += "<table width=\"90%\" border=\"1\" cellspacing=\"0\" cellpadding=\"0\">\n<tr>";
    for (const ReportColumn& c : table.columns) {
        out += "<th>" + escapeHtml(reportColumnTitle(c)) + "</th>";
    }
    out += "</tr>\n";
    for (const auto& row : table.rows) {
        out += "<tr>";
        for (size_t i = 0; i < row.size(); ++i) {
            const std::string value = ReportTable::text(row[i]);
            out += "<td class=\"column" + std::to_string(i) + "\">" +
                   (value.empty() ? std::string("&nbsp;") : escapeHtml(value)) + "</td>";
        }
        out += "</tr>\n";
    }
    out += "</table>\n</body></html>\n";
    return out;
}

void writeReportFile(const std::string& path, const std::string& content) {
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) throw util::Error(std::strerror(errno), util::ErrorKind::LocalFile);
    int error = 0;
    size_t done = 0;
    while (error == 0 && done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            error = errno;
        }
    }
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && std::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        throw util::Error(std::strerror(error), util::ErrorKind::LocalFile);
    }
}

std::string reportText(const ReportTable& table) {
    // Widths in characters (UTF-8 continuation bytes do not count).
    auto width = [](const std::string& s) {
        // A continuation byte has the top bits 10, so "é" (C3 A9) counts once and the padding fits
        // characters, not bytes.
        return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) {
            return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        }));
    };
    std::vector<size_t> widths;
    for (const ReportColumn& c : table.columns) widths.push_back(width(c.name));
    for (const auto& row : table.rows) {
        for (size_t i = 0; i < row.size() && i < widths.size(); ++i) {
            widths[i] = std::max(widths[i], width(ReportTable::text(row[i])));
        }
    }
    // Joins cells with two blanks and pads all but the last, so lines carry no padding at the end.
    // The subtraction is unsigned: widths[i] must be at least the cell's width, which holds
    // because widths covers the header and every row.
    auto line = [&](const std::vector<std::string>& cells) {
        std::string out;
        for (size_t i = 0; i < cells.size(); ++i) {
            if (i > 0) out += "  ";
            out += cells[i];
            if (i + 1 < cells.size()) out += std::string(widths[i] - width(cells[i]), ' ');
        }
        return out + "\n";
    };
    std::vector<std::string> header;
    for (const ReportColumn& c : table.columns) header.push_back(c.name);
    std::string out = line(header);
    std::vector<std::string> rule;
    for (const size_t w : widths) rule.push_back(std::string(w, '-'));
    out += line(rule);
    for (const auto& row : table.rows) {
        std::vector<std::string> cells;
        for (const ReportValue& v : row) cells.push_back(ReportTable::text(v));
        out += line(cells);
    }
    return out;
}

}  // namespace broker
