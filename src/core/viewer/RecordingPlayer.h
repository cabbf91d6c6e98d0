// Plays a recording (Recording.h) like a video: play, pause, speed, seek, on a clock. Decoding
// is the replay's (Replayer), a block of messages at a time, into the player's framebuffer.
// Seeking fast anywhere needs keyframes (the replay's state between messages, the picture
// zlib-packed): the recording's own keyframe blocks are used from the moment it is open; for a
// recording without them a background task decodes the whole recording once after opening and
// keeps one every few seconds of recording within a memory budget. A seek restores the nearest
// keyframe before the target (or goes on from the current picture when that is nearer) and
// decodes on; a keyframe that does not unpack is dropped and an earlier one taken.
// Nothing is ever sent anywhere: there is no socket.
// Owned by the playback window (or a test or tool); the window's timer calls tick().
// Threads: the public methods are called by one thread (the UI thread, which also paints the
// framebuffer); the indexing task (a std::jthread owned here) only adds keyframes, under
// m_keyframeLock, decoding its own copy of the recording.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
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
        uint32_t keyframeIntervalMs = 4000;  // recording time between keyframes, at first
        // Packed keyframe memory; past it every other keyframe goes and the interval doubles.
        size_t keyframeBudgetBytes = size_t{256} << 20;
        // Recording time one tick decodes at most while playing as fast as possible (the
        // window stays responsive); a seek is not bounded.
        uint32_t fastTickMs = 2000;
    };
    // Speeds offered by the window; kFastest plays as fast as the decoding goes.
    static constexpr double kFastest = 0;

    // clock (not owned; must outlive this object) paces playing. Starts paused at 0 with the
    // picture the recording starts with decoded, and starts the indexing task when the
    // recording holds no keyframes. Throws the
    // recording's errors ("Invalid framebuffer size <w>x<h>", "Damaged decoder state").
    RecordingPlayer(std::unique_ptr<RecordingReader> recording, util::Clock& clock);
    RecordingPlayer(std::unique_ptr<RecordingReader> recording, util::Clock& clock, Limits limits);
    // Stops the indexing task and waits for it (it checks between blocks).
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

    // --- Figures (tests, the seek benchmark) -------------------------------------------------
    // Until the indexing task has been through the recording (or stopped at damage in it); at
    // once for a recording with keyframes.
    void waitForIndex();
    // Messages decoded for the picture since construction (seeks included): what a seek cost.
    int64_t messagesDecoded() const { return m_counts.updates; }
    size_t keyframeCount() const;
    size_t keyframeBytes() const;

private:
    using Keyframe = RecordingKeyframe;
    // Decodes blocks up to (not including) block index end; a failure stops the playback.
    void decodeTo(size_t end);
    // The latest keyframe at or before block index block, or null.
    std::shared_ptr<const Keyframe> keyframeAtOrBefore(size_t block) const;
    // Throws "Damaged keyframe" before touching the picture when the pixels do not unpack.
    void restore(const Keyframe& keyframe);
    void dropKeyframe(const Keyframe& keyframe);
    // The number of blocks whose time is at or before ms.
    size_t blocksUpTo(uint32_t ms) const;
    void fail(const std::string& reason);
    // Restarts the clock's reference point at the current position.
    void anchor(uint32_t positionMs);
    // recording: the task's own copy (made before it starts, while nothing else reads).
    void indexTask(std::stop_token stop, RecordingReader& recording) noexcept;
    void keepKeyframe(Replayer& replayer, size_t nextBlock);

    std::unique_ptr<RecordingReader> m_recording;
    util::Clock& m_clock;  // not owned
    const Limits m_limits;
    Replayer m_replayer;
    ReplayResult m_counts;
    size_t m_nextBlock = 0;  // the first block not yet decoded into the picture
    bool m_playing = false;
    double m_speed = 1.0;
    uint32_t m_anchorPositionMs = 0;
    int64_t m_anchorClockMs = 0;
    std::string m_failure;

    mutable std::mutex m_keyframeLock;
    std::condition_variable m_indexChanged;
    // Guarded by m_keyframeLock (the task adds and thins; the UI thread takes shared copies):
    std::vector<std::shared_ptr<const Keyframe>> m_keyframes;  // in block order
    uint32_t m_keyframeIntervalMs;
    size_t m_keyframeBytes = 0;
    bool m_indexDone = false;

    // Last: destroyed (stopped and joined) first, while everything it uses still exists.
    std::jthread m_indexer;
};

}  // namespace viewer
