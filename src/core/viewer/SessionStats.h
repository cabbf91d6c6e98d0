// The live quality figures of one remote-screen session: frames painted and updates received
// per second, wire bytes per second both ways, the encodings and their share of the bytes,
// decode and paint time per frame, and the round trip from an update request to the first byte
// of its answer. Rates and averages cover the last second of the clock; totals the whole
// session. Owned by the session (or a replay). Thread-safe: the session task feeds updates
// and rectangles, any thread notes requests and wire totals, the window notes its paints and
// reads snapshot(); one lock guards the whole state.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace util {
class Clock;
}

namespace viewer {

// Bytes of the rectangles of one encoding (pseudo-encodings too), header and DSM length included.
struct EncodingBytes {
    int32_t encoding = 0;
    uint64_t bytes = 0;
};

struct SessionFigures {
    // The last second: counts and bytes of the last 1000 ms (over a longer span when the
    // oldest wire total at hand is older, scaled to one second).
    double framesPerSecond = 0;
    double updatesPerSecond = 0;
    double bytesInPerSecond = 0;  // on the wire, after encryption
    double bytesOutPerSecond = 0;
    std::vector<EncodingBytes> encodings;  // the last second's rectangles, most bytes first
    // Averages over the last second; the last value measured when none fell in it; -1 when
    // never measured. Decode time runs from an update's first byte to its last rectangle
    // drawn, so it includes waiting for the rest of the update.
    double decodeMs = -1;
    double paintMs = -1;
    double roundTripMs = -1;
    // Since the start.
    int64_t framesPainted = 0;
    int64_t updatesReceived = 0;
    uint64_t bytesIn = 0;
    uint64_t bytesOut = 0;
    std::vector<EncodingBytes> totalEncodings;  // most bytes first
};

class SessionStats {
public:
    // clock is not owned and must outlive this object; the start is its time now.
    explicit SessionStats(util::Clock& clock);
    SessionStats(const SessionStats&) = delete;
    SessionStats& operator=(const SessionStats&) = delete;

    static constexpr int64_t kWindowUs = 1'000'000;

    // Session task: a FramebufferUpdate's type byte was just read. It answers the oldest
    // request not answered yet (round trip).
    void updateBegun();
    // Session task: one rectangle of the current update took bytes from the stream.
    void rectangleRead(int32_t encoding, uint64_t bytes);
    // Session task: the update's last rectangle is drawn.
    void updateEnded();
    // An update request is being sent. While one waits for its answer, later ones do not
    // restart the round trip.
    void requestSent();
    // The window painted a frame in paintUs microseconds.
    void framePainted(int64_t paintUs);
    // The byte counts of the connection's socket (or recording) now; the first call is the
    // zero point of the totals.
    void noteWireTotals(uint64_t bytesIn, uint64_t bytesOut);
    // The figures as of now.
    SessionFigures snapshot();

private:
    struct Timed {
        int64_t atUs;
        int64_t valueUs;
    };
    struct UpdateRecord {
        int64_t atUs;
        int64_t decodeUs;
        std::vector<EncodingBytes> encodings;
    };
    struct WireSample {
        int64_t atUs;
        uint64_t in;
        uint64_t out;
    };
    void dropOld(int64_t nowUs);

    util::Clock& m_clock;  // not owned
    std::mutex m_lock;
    // Guarded by m_lock:
    std::deque<UpdateRecord> m_updates;  // ended within the window
    std::deque<Timed> m_paints;          // within the window
    std::deque<Timed> m_roundTrips;      // within the window
    std::deque<WireSample> m_wire;       // the newest sample at or before the window, and newer
    bool m_haveWireBase = false;
    WireSample m_wireBase{};       // the first sample: zero point of the totals
    int64_t m_updateStartUs = -1;  // -1: no update being read
    std::vector<EncodingBytes> m_current;
    int64_t m_requestUs = -1;  // -1: no request waiting for its answer
    int64_t m_lastDecodeUs = -1, m_lastPaintUs = -1, m_lastRoundTripUs = -1;
    int64_t m_totalFrames = 0;
    int64_t m_totalUpdates = 0;
    std::vector<EncodingBytes> m_totalEncodings;
};

// The figures as lines for the connection-information window and lumora-cli ("Frames painted:
// 24.0/s (1200 in all)", ...), each ending in a line break.
std::string figuresText(const SessionFigures& figures);
// One line for the remote-screen window's overlay: frames per second, bytes per second in and
// the round trip.
std::string overlayText(const SessionFigures& figures);
// "TIGHT", "COPYRECT", "CURSOR", ... for the encodings line.
std::string encodingLabel(int32_t encoding);

}  // namespace viewer
