#include "core/broker/ReportTable.h"

#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <memory>

#include "core/util/DateTime.h"
#include "core/util/Errors.h"
#include "core/util/Strings.h"
#include "core/util/TextEncoding.h"

namespace broker {
namespace {

constexpr size_t kMaxColumns = 255;
// 64 MiB of unpacked data, a bound on memory because a small payload can unpack to a very large
// text.
constexpr size_t kMaxInflated = 64u << 20;

std::string inflateZlib(const std::string& in) {
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) throw util::Error("Report data cannot be unpacked");
    // Created only after inflateInit succeeded; it releases zlib's state on the normal return and
    // on each throw below.
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, inflateEnd);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    std::string out;
    char buf[65536];
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        // Empty input ends here too, since inflate reports a buffer error when it can make no
        // progress.
        if (rc != Z_OK && rc != Z_STREAM_END) throw util::Error("Report data is damaged");
        out.append(buf, sizeof buf - zs.avail_out);
        if (out.size() > kMaxInflated) throw util::Error("Report data is too large");
        // Input used up while the buffer still has room means the stream stopped early. A full
        // buffer may hide pending output, so that case goes round again.
        if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0)
            throw util::Error("Report data is incomplete");
    }
    return out;
}

std::string deflateZlib(const std::string& in) {
    // size goes in as the worst-case capacity and comes back from compress as the real length, to
    // which out is then cut.
    uLongf size = compressBound(static_cast<uLong>(in.size()));
    std::string out(size, '\0');
    if (compress(reinterpret_cast<Bytef*>(out.data()), &size,
                 reinterpret_cast<const Bytef*>(in.data()), static_cast<uLong>(in.size())) != Z_OK)
        throw util::Error("Report data cannot be packed");
    out.resize(size);
    return out;
}

ColumnType columnType(const std::string& letter) {
    if (letter == "C") return ColumnType::String;
    if (letter == "I") return ColumnType::Integer;
    if (letter == "F") return ColumnType::Float;
    if (letter == "B") return ColumnType::Boolean;
    if (letter == "M") return ColumnType::Memo;
    throw util::Error("Unknown report column type: " + letter);
}

ReportValue convertValue(const ReportColumn& col, const std::string& text) {
    // Empty text is null for every column type, text columns included.
    if (text.empty()) return std::monostate{};
    switch (col.type) {
        case ColumnType::String:
            return col.size > 0 ? util::utf8Substr(text, 0, static_cast<size_t>(col.size)) : text;
        case ColumnType::Memo:
            return text;
        case ColumnType::Integer: {
            const std::string t = util::trim(text);
            try {
                size_t used = 0;
                const long long v = std::stoll(t, &used, 10);
                // The whole text must be used and fit 32 bits: "12x" and "3000000000" both fall
                // through to the error at the end.
                if (used == t.size() && v >= INT32_MIN && v <= INT32_MAX)
                    return static_cast<int32_t>(v);
            } catch (const std::exception&) {
            }
            break;
        }
        case ColumnType::Float: {
            std::string t = util::trim(text);
            // Accepts a decimal comma, so "3,14" is read as 3.14. Thousands separators are
            // refused: "1.234,5" becomes "1.234.5", where stod stops after 1.234.
            for (char& c : t)
                if (c == ',') c = '.';
            try {
                size_t used = 0;
                const double v = std::stod(t, &used);
                // stod also accepts "inf" and "nan"; refusing them keeps the values orderable when
                // the table is sorted.
                if (used == t.size() && std::isfinite(v)) return v;
            } catch (const std::exception&) {
            }
            break;
        }
        case ColumnType::Boolean: {
            const std::string t = util::toLower(util::trim(text));
            if (t == "true" || t == "1" || t == "t" || t == "y" || t == "yes") return true;
            if (t == "false" || t == "0" || t == "f" || t == "n" || t == "no") return false;
            break;
        }
    }
    throw util::Error("'" + text + "' is not a valid value for column " + col.name);
}

// Items of the inflated text: each ended by a TAB; reading stops at the first empty item, and
// text after the last TAB is not an item.
std::vector<std::string> items(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t tab = text.find('\t'); tab != std::string::npos; tab = text.find('\t', start)) {
        // For the items a, b, an empty one and c, the result is a and b. Callers can therefore
        // rely on each item being non-empty.
        if (tab == start) break;
        out.push_back(text.substr(start, tab - start));
        start = tab + 1;
    }
    return out;
}

// Moves each local time column by shift, in the units of parseDateTime. With a matching date
// column both cells are joined first, so 23:30 plus one hour gives 00:30 and also advances the
// date. Without one, the time cell must itself hold a readable date and time. A cell that cannot
// be parsed stays as it is.
void applyLocalTime(ReportTable& table, std::vector<ReportValue>& row, double shift) {
    for (const char* prefix : {"Start", "Stop", "Event", "Reg"}) {
        const int timeCol = table.columnIndex(std::string(prefix) + "_Time(Local)");
        if (timeCol < 0) continue;
        const int dateCol = table.columnIndex(std::string(prefix) + "_Date");
        std::string text = ReportTable::text(row[static_cast<size_t>(timeCol)]);
        if (dateCol >= 0) text = ReportTable::text(row[static_cast<size_t>(dateCol)]) + " " + text;
        const auto dt = util::parseDateTime(text);
        if (!dt) continue;
        const double shifted = *dt + shift;
        if (dateCol >= 0) {
            row[static_cast<size_t>(dateCol)] = convertValue(
                table.columns[static_cast<size_t>(dateCol)], util::formatDate(shifted));
            row[static_cast<size_t>(timeCol)] = convertValue(
                table.columns[static_cast<size_t>(timeCol)], util::formatTime(shifted));
        } else {
            row[static_cast<size_t>(timeCol)] = convertValue(
                table.columns[static_cast<size_t>(timeCol)], util::formatDateTime(shifted));
        }
    }
}

}  // namespace

// Exact, case-sensitive match on name, not label; the first of two equal names wins. Check for -1
// before casting the result to an index.
int ReportTable::columnIndex(const std::string& name) const {
    for (size_t i = 0; i < columns.size(); ++i)
        if (columns[i].name == name) return static_cast<int>(i);
    return -1;
}

std::string ReportTable::text(const ReportValue& v) {
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* i = std::get_if<int32_t>(&v)) return std::to_string(*i);
    if (const auto* b = std::get_if<bool>(&v)) return *b ? "True" : "False";
    if (const auto* d = std::get_if<double>(&v)) {
        char buf[64];
        // Fifteen significant digits hide binary rounding, so 0.1 shows as "0,1" and 2.0 as "2";
        // convertValue can read the comma form back.
        std::snprintf(buf, sizeof buf, "%.15g", *d);
        std::string s = buf;
        for (char& c : s)
            if (c == '.') c = ',';
        return s;
    }
    return {};
}

ReportTable parseReportPayload(const std::string& payload, const ReportOptions& options) {
    std::string packed;
    try {
        packed = util::base64Decode(payload);
    } catch (const util::Error&) {
        throw util::Error("Report data is not valid base64");
    }
    const std::string text = util::decodeText(inflateZlib(packed), util::Charset::Utf16LE);
    const std::vector<std::string> list = items(text);

    ReportTable table;
    size_t i = 0;
    for (; i < list.size() && list[i] != "FIELD_DEF_END"; ++i) {
        if (table.columns.size() == kMaxColumns) throw util::Error("Report has too many columns");
        const std::vector<std::string> def = util::split(list[i], ';');
        ReportColumn col;
        col.name = def[0];
        col.label = def.size() > 1 ? def[1] : "";
        col.type = columnType(def.size() > 2 ? def[2] : "");
        if (col.type == ColumnType::String) {
            try {
                col.size = std::stoi(def.size() > 3 ? def[3] : "");
            } catch (const std::exception&) {
                throw util::Error("Report column " + col.name + " has no valid size");
            }
            if (col.size <= 0 || col.size > 65535)
                throw util::Error("Report column " + col.name + " has no valid size");
        }
        if (options.useLocalTime) {
            const size_t p = col.name.find("_Time(CET)");
            if (p != std::string::npos) col.name.replace(p, 10, "_Time(Local)");
        }
        table.columns.push_back(std::move(col));
    }
    if (i == list.size()) throw util::Error("Report has no column definitions");

    // The broker writes "_Time" values in Central European time (summer time in summer);
    // they move to this machine's zone through UTC.
    const double localOffset = options.utcOffsetHours * util::kOneHour;
    for (++i; i < list.size(); ++i) {
        const std::vector<std::string> values = util::split(list[i], ';');
        std::vector<ReportValue> row(table.columns.size());
        for (size_t c = 0; c < table.columns.size(); ++c) {
            std::string value = c < values.size() ? values[c] : std::string();
            if (util::endsWith(table.columns[c].name, "_Time")) {
                if (const auto dt = util::parseDateTime(value))
                    value = util::formatDateTime(util::utcFromCentralEuropean(*dt) + localOffset);
            }
            row[c] = convertValue(table.columns[c], value);
        }
        if (options.useLocalTime) applyLocalTime(table, row, options.serverTimeShift);
        table.rows.push_back(std::move(row));
    }
    return table;
}

// The inverse of parseReportPayload's unpacking. Definitions and rows must be non-empty and free
// of TABs, because an empty item ends reading and would drop whatever follows it.
std::string buildReportPayload(const std::vector<std::string>& columnDefinitions,
                               const std::vector<std::string>& rows) {
    std::string text;
    for (const std::string& c : columnDefinitions) text += c + "\t";
    text += "FIELD_DEF_END\t";
    for (const std::string& r : rows) text += r + "\t";
    return util::base64Encode(deflateZlib(util::encodeText(text, util::Charset::Utf16LE)));
}

}  // namespace broker
