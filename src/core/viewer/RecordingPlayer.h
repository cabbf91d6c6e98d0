// Plays a recording (Recording.h) like a video: play, pause, speed, seek, on a clock. Decoding
// is the replay's (Replayer), a block of messages at a time, into the player's framebuffer;
// keyframes (the replay's state between messages) are kept every few seconds of the recording
// within a memory budget, so a seek backward starts from the nearest one before the target
// instead of the recording's start, and a seek forward decodes on (from a kept keyframe past
// the current position when there is one). Nothing is ever sent anywhere: there is no socket.
// Owned by the playback window (or a test or tool); the window's timer calls tick().
// Not thread-safe: one thread (the UI thread) uses it, the framebuffer's paint included.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/viewer/HeadlessClient.h"
#include "core/viewer/Recording.h"

namespace util {
class Clock;
}

namespace viewer {

class Framebuffer;

// A playback position as the window shows it: "M:SS", or "H:MM:SS" from an hour on.
std::string playbackTimeText(uint32_t ms);

class RecordingPlayer {
public:
    struct Limits {
        uint32_t keyframeIntervalMs = 5000;  // recording time between keyframes, at first
        // Keyframe memory; past it every other keyframe goes and the interval doubles.
        size_t keyframeBudgetBytes = size_t{256} << 20;
        // Recording time one tick decodes at most (the window stays responsive while playing
        // as fast as possible); a seek is not bounded.
        uint32_t fastTickMs = 2000;
    };
    // Speeds offered by the window; kFastest plays as fast as the decoding goes.
    static constexpr double kFastest = 0;

    // clock (not owned; must outlive this object) paces playing. Starts paused at 0 with the
    // picture the recording starts with decoded. Throws the recording's errors ("Invalid
    // framebuffer size <w>x<h>", "Damaged decoder state").
    RecordingPlayer(std::unique_ptr<RecordingReader> recording, util::Clock& clock);
    RecordingPlayer(std::unique_ptr<RecordingReader> recording, util::Clock& clock, Limits limits);
    ~RecordingPlayer();
    RecordingPlayer(const RecordingPlayer&) = delete;
    RecordingPlayer& operator=(const RecordingPlayer&) = delete;

    const RecordingHeader& header() const { return m_recording->header(); }
    uint32_t durationMs() const { return m_recording->durationMs(); }
    // The playback position in recording milliseconds (0 ... durationMs).
    uint32_t positionMs();
    bool playing() const { return m_playing; }
    // At the end or stopped by a failure: play() starts from the beginning again.
    bool atEnd();
    // 0.5, 1, 2, 4 ... or kFastest.
    void setSpeed(double speed);
    double speed() const { return m_speed; }
    void play();
    void pause();
    // Shows the recording as it was at ms (clamped to the duration); keeps playing or pausing.
    void seek(uint32_t ms);
    // Decodes what is due at the clock's time. True when the picture changed (repaint).
    bool tick();
    // Non-empty once a damaged recording stopped the playback: the text to show the user.
    const std::string& failure() const { return m_failure; }
    // The picture; paint it from view(). Changed only by tick, seek and the constructor.
    Framebuffer& framebuffer();
    // Messages decoded since construction (seeks included): what a seek cost.
    int64_t messagesDecoded() const { return m_counts.updates; }
    size_t keyframeCount() const { return m_keyframes.size(); }

private:
    struct Keyframe {
        size_t nextBlock = 0;  // the first block not in the picture
        ReplayState state;
    };
    // Decodes blocks up to (not including) block index end; false when a failure stopped it.
    bool decodeTo(size_t end);
    void decodeBlock();
    void keepKeyframe();
    // The number of blocks whose time is at or before ms.
    size_t blocksUpTo(uint32_t ms) const;
    void fail(const std::string& reason);
    // Restarts the clock's reference point at the current position.
    void anchor(uint32_t positionMs);

    std::unique_ptr<RecordingReader> m_recording;
    util::Clock& m_clock;  // not owned
    Limits m_limits;
    Replayer m_replayer;
    ReplayResult m_counts;
    std::vector<Keyframe> m_keyframes;  // in block order
    uint32_t m_keyframeIntervalMs;
    size_t m_nextBlock = 0;  // the first block not yet decoded
    bool m_playing = false;
    double m_speed = 1.0;
    uint32_t m_anchorPositionMs = 0;
    int64_t m_anchorClockMs = 0;
    std::string m_failure;
};

}  // namespace viewer
