/*
 * Gathers timed events of a session and turns them into rates, averages, totals and display text.
 * Each noting method stamps its event with the clock and appends it to a queue under m_lock;
 * dropOld() trims the queues from the front, and snapshot() counts and averages what is left. An
 * update is built up in steps: updateBegun(), then rectangleRead() for its rectangles, then
 * updateEnded(), which moves the finished record into the window. The text functions work on a
 * SessionFigures copy alone and need no lock.
 */
#include "core/viewer/SessionStats.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <utility>

#include "core/util/Clock.h"
#include "core/viewer/UpdateDecoder.h"

namespace viewer {

namespace {

// Adds to the entry of this encoding, or appends a new one, so each encoding stands in the list
// once, in the order first seen.
void addBytes(std::vector<EncodingBytes>& list, int32_t encoding, uint64_t bytes) {
    for (EncodingBytes& e : list) {
        if (e.encoding == encoding) {
            e.bytes += bytes;
            return;
        }
    }
    list.push_back({encoding, bytes});
}

// Takes its list by value, so a caller can move a temporary in or keep its own list unsorted. The
// stable sort leaves encodings with equal bytes in their earlier order.
std::vector<EncodingBytes> mostFirst(std::vector<EncodingBytes> list) {
    std::stable_sort(list.begin(), list.end(), [](const EncodingBytes& a, const EncodingBytes& b) {
        return a.bytes > b.bytes;
    });
    return list;
}

// The average of the spans in the window, else the last one measured, in ms; -1 for never.
template <typename Entries, typename Span>
double averageMs(const Entries& entries, Span span, int64_t lastUs) {
    if (entries.empty()) return lastUs < 0 ? -1 : static_cast<double>(lastUs) / 1000.0;
    int64_t sum = 0;
    for (const auto& e : entries) sum += span(e);
    // Microseconds to milliseconds: spans of 2000 and 4000 give 6000 / 2 / 1000 = 3 ms.
    return static_cast<double>(sum) / static_cast<double>(entries.size()) / 1000.0;
}

// "1.5 KB" style sizes, 1024 to the step.
std::string sizeText(double bytes) {
    static const char* const units[] = {"B", "KB", "MB", "GB", "TB"};
    size_t unit = 0;
    // Stops at the last unit, so very large sizes stay in TB with a growing number instead of
    // running past the table.
    while (bytes >= 1024.0 && unit + 1 < std::size(units)) {
        bytes /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

std::string msText(double ms) {
    if (ms < 0) return "-";
    char text[32];
    // Short times keep two decimals: 3 gives "3.00 ms", 12.4 gives "12 ms".
    std::snprintf(text, sizeof text, ms < 10 ? "%.2f ms" : "%.0f ms", ms);
    return text;
}

std::string rateText(double perSecond) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", perSecond);
    return text;
}

std::string sharesText(const std::vector<EncodingBytes>& list) {
    uint64_t all = 0;
    for (const EncodingBytes& e : list) all += e.bytes;
    // Covers an empty list as well as entries without bytes, and keeps the division below from a
    // zero divisor.
    if (all == 0) return "-";
    std::string text;
    for (const EncodingBytes& e : list) {
        char share[16];
        // Each share is rounded by itself, so the sum may miss 100: three equal encodings show 33%
        // each.
        std::snprintf(share, sizeof share, " %.0f%%", 100.0 * double(e.bytes) / double(all));
        text += (text.empty() ? "" : ", ") + encodingLabel(e.encoding) + share;
    }
    return text;
}

}  // namespace

std::string encodingLabel(int32_t encoding) {
    // The parameter hides the namespace of the same name, but a name before :: is looked up only
    // among namespaces and types, so this still reaches encoding::name.
    const std::string name = encoding::name(encoding);
    if (!name.empty()) return name;
    switch (encoding) {
        case encoding::kCopyRect:
            return "COPYRECT";
        case encoding::kXCursor:
        case encoding::kRichCursor:
            return "CURSOR";
        case encoding::kPointerPos:
            return "POINTER";
        case encoding::kNewFBSize:
            return "DESKTOPSIZE";
        default:
            return "ENCODING " + std::to_string(encoding);
    }
}

SessionStats::SessionStats(util::Clock& clock) : m_clock(clock) {}

void SessionStats::updateBegun() {
    // Read before the lock, so waiting for another thread does not lengthen the measured span.
    const int64_t now = m_clock.nowUs();
    std::scoped_lock lock(m_lock);
    m_updateStartUs = now;
    // Drops the rectangles of an update that began but never ended; they stay counted in
    // m_totalEncodings.
    m_current.clear();
    // An update that comes with no request waiting gives no round trip. With requests at 100 ms
    // and 150 ms and the update at 180 ms, the result is 80 ms, and the next request starts a new
    // measurement.
    if (m_requestUs >= 0) {
        m_lastRoundTripUs = now - m_requestUs;
        m_roundTrips.push_back({now, m_lastRoundTripUs});
        m_requestUs = -1;
    }
}

void SessionStats::rectangleRead(int32_t encoding, uint64_t bytes) {
    std::scoped_lock lock(m_lock);
    // These bytes reach the last second's figures only when updateEnded() stores the record, while
    // the session totals below count them at once.
    addBytes(m_current, encoding, bytes);
    addBytes(m_totalEncodings, encoding, bytes);
}

void SessionStats::updateEnded() {
    const int64_t now = m_clock.nowUs();
    std::scoped_lock lock(m_lock);
    // An end without a begin has no start time to measure from and is ignored.
    if (m_updateStartUs < 0) return;
    m_lastDecodeUs = now - m_updateStartUs;
    // Stamped with its end, so an update counts whole in the second in which it finished, even if
    // it began earlier.
    m_updates.push_back({now, m_lastDecodeUs, std::move(m_current)});
    // A moved-from vector has unspecified contents; clearing makes it surely empty for the next
    // update.
    m_current.clear();
    m_updateStartUs = -1;
    ++m_totalUpdates;
    dropOld(now);
}

void SessionStats::requestSent() {
    const int64_t now = m_clock.nowUs();
    std::scoped_lock lock(m_lock);
    if (m_requestUs < 0) m_requestUs = now;
}

void SessionStats::framePainted(int64_t paintUs) {
    const int64_t now = m_clock.nowUs();
    std::scoped_lock lock(m_lock);
    m_lastPaintUs = paintUs;
    m_paints.push_back({now, paintUs});
    ++m_totalFrames;
    dropOld(now);
}

// Takes running totals, not increments. They must not go down, because snapshot() subtracts them
// as unsigned numbers and would wrap.
void SessionStats::noteWireTotals(uint64_t bytesIn, uint64_t bytesOut) {
    const int64_t now = m_clock.nowUs();
    std::scoped_lock lock(m_lock);
    const WireSample sample{now, bytesIn, bytesOut};
    if (!m_haveWireBase) {
        m_haveWireBase = true;
        m_wireBase = sample;
    }
    m_wire.push_back(sample);
    dropOld(now);
}

// The caller must hold m_lock. Entries are appended in time order, so removing from the front
// until one is young enough suffices.
void SessionStats::dropOld(int64_t nowUs) {
    const int64_t start = nowUs - kWindowUs;
    // Events at the window's start are a second old: they no longer count.
    while (!m_updates.empty() && m_updates.front().atUs <= start) m_updates.pop_front();
    while (!m_paints.empty() && m_paints.front().atUs <= start) m_paints.pop_front();
    while (!m_roundTrips.empty() && m_roundTrips.front().atUs <= start) m_roundTrips.pop_front();
    // The wire rate needs the newest total taken at or before the window's start.
    while (m_wire.size() > 1 && m_wire[1].atUs <= start) m_wire.pop_front();
}

SessionFigures SessionStats::snapshot() {
    const int64_t now = m_clock.nowUs();
    std::scoped_lock lock(m_lock);
    // Trimmed here too, so that the rates fall to zero in a quiet session where no new event would
    // do it.
    dropOld(now);
    SessionFigures f;
    // The count is the rate only because kWindowUs is exactly one second; another window length
    // would need a division here and in the next line.
    f.framesPerSecond = static_cast<double>(m_paints.size());
    f.updatesPerSecond = static_cast<double>(m_updates.size());
    for (const UpdateRecord& u : m_updates) {
        for (const EncodingBytes& e : u.encodings) addBytes(f.encodings, e.encoding, e.bytes);
    }
    f.encodings = mostFirst(std::move(f.encodings));
    const auto timed = [](const Timed& t) { return t.valueUs; };
    f.decodeMs = averageMs(
        m_updates, [](const UpdateRecord& u) { return u.decodeUs; }, m_lastDecodeUs);
    f.paintMs = averageMs(m_paints, timed, m_lastPaintUs);
    f.roundTripMs = averageMs(m_roundTrips, timed, m_lastRoundTripUs);
    if (!m_wire.empty()) {
        const WireSample& from = m_wire.front();
        const WireSample& to = m_wire.back();
        // A span shorter than the window (a young session) holds all its bytes: no scaling up.
        const double span =
            static_cast<double>(std::max<int64_t>(now - from.atUs, kWindowUs)) / 1e6;
        // With now at 5.0 s and samples of 100,000 bytes at 3.9 s and 210,000 at 4.5 s, the span
        // is 1.1 s and the rate 100,000 bytes a second. A single sample is both ends and gives 0.
        f.bytesInPerSecond = static_cast<double>(to.in - from.in) / span;
        f.bytesOutPerSecond = static_cast<double>(to.out - from.out) / span;
        f.bytesIn = to.in - m_wireBase.in;
        f.bytesOut = to.out - m_wireBase.out;
    }
    f.framesPainted = m_totalFrames;
    f.updatesReceived = m_totalUpdates;
    // Sorts a copy; the running list keeps its own order.
    f.totalEncodings = mostFirst(m_totalEncodings);
    return f;
}

std::string figuresText(const SessionFigures& f) {
    std::string text;
    text += "Frames painted: " + rateText(f.framesPerSecond) + "/s (" +
            std::to_string(f.framesPainted) + " in all)\n";
    text += "Updates received: " + rateText(f.updatesPerSecond) + "/s (" +
            std::to_string(f.updatesReceived) + " in all)\n";
    text += "Bytes in: " + sizeText(f.bytesInPerSecond) + "/s (" +
            sizeText(static_cast<double>(f.bytesIn)) + " in all)\n";
    text += "Bytes out: " + sizeText(f.bytesOutPerSecond) + "/s (" +
            sizeText(static_cast<double>(f.bytesOut)) + " in all)\n";
    text += "Encodings, last second: " + sharesText(f.encodings) + "\n";
    text += "Encodings, in all: " + sharesText(f.totalEncodings) + "\n";
    text += "Decode time: " + msText(f.decodeMs) + " per update\n";
    text += "Paint time: " + msText(f.paintMs) + " per frame\n";
    text += "Round trip: " + msText(f.roundTripMs) + "\n";
    return text;
}

// For 24 frames, 100,000 bytes a second and 80 ms this gives "24.0 fps  |  97.7 KB/s in  |  80 ms
// round trip"; a round trip never measured shows as "-".
std::string overlayText(const SessionFigures& f) {
    return rateText(f.framesPerSecond) + " fps  |  " + sizeText(f.bytesInPerSecond) + "/s in  |  " +
           msText(f.roundTripMs) + " round trip";
}

}  // namespace viewer
