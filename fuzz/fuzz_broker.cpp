// The broker's replies as the link reads them: the line unscrambled with the session key
// (base64) or the stored-key form (decimal list), in Windows-1250 and UTF-16LE, its fields split
// by ";" from either end, version texts compared, and a report payload (base64 of zlib of
// UTF-16LE items) turned into a table. The first byte chooses the path; the rest is the reply.
// Printable ASCII texts (not beginning with ",") must also survive a scramble and unscramble
// unchanged.
#include <cstdint>
#include <exception>
#include <string>

#include "FuzzSupport.h"
#include "core/broker/ReportTable.h"
#include "core/broker/Scrambler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::scratchFolder();
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const bool unicode = (mode & 0x10) != 0;
    const std::string key = (mode & 0x20) != 0 ? "" : "4711";
    try {
        switch (mode % 4) {
            case 0:
            case 1: {
                const std::string clear = broker::scrambleText("D", key, text, unicode, mode % 4 == 0);
                for (int n = 0; n <= 5; ++n) {
                    broker::getField(clear, "E", ";", n);
                    broker::getField(clear, "V", ";", n);
                }
                break;
            }
            case 2: {
                broker::ReportOptions options;
                options.useLocalTime = (mode & 0x40) != 0;
                options.utcOffsetHours = (mode >> 4) % 4 - 2;
                options.serverTimeShift = 0.25;
                const broker::ReportTable table = broker::parseReportPayload(text, options);
                for (const auto& row : table.rows) {
                    if (row.size() != table.columns.size()) __builtin_trap();
                    for (const auto& v : row) broker::ReportTable::text(v);
                }
                break;
            }
            case 3: {
                const size_t cut = text.find('\n');
                broker::versionAtLeast(text.substr(0, cut),
                                       cut == std::string::npos ? "" : text.substr(cut + 1));
                // A text that begins with "," is read as the decimal-list form in either
                // direction, so it has no round trip.
                bool printable = text.empty() || text[0] != ',';
                for (char c : text) printable = printable && c >= 0x20 && c < 0x7F;
                if (printable) {
                    const bool mime = (mode & 0x40) != 0;
                    const std::string wire = broker::scrambleText("E", key, text, unicode, mime);
                    if (broker::scrambleText("D", key, wire, unicode, mime) != text) __builtin_trap();
                }
                break;
            }
        }
    } catch (const std::exception&) {
        // A payload that is not base64 or zlib, or a bad column, is refused with a reason.
    }
    return 0;
}
