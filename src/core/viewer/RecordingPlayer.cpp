/*
 * Maps a position in recording time to a number of blocks and decodes blocks until the picture has
 * reached it. The position is an anchor plus the clock time since it was set, so play, pause,
 * speed changes and seeks all set a new anchor. tick() and seek() both end in decodeTo(), which
 * moves m_nextBlock, the count of blocks already in the picture. The indexing task works with its
 * own reader and replayer and meets the playback only in the keyframe list and its counters.
 * Damage met while decoding is kept as text in m_failure, and a later seek clears it.
 */
#include "core/viewer/RecordingPlayer.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "core/util/Clock.h"
#include "core/util/Errors.h"
#include "core/util/Log.h"
#include "core/viewer/Framebuffer.h"

namespace viewer {

namespace {

// The messages of one block through the replay. A message that runs past the block's end
// means a damaged recording: blocks hold whole messages.
void decodeBlock(const RecordingReader& recording, Replayer& replayer, size_t block,
                 ReplayResult& counts) {
    const auto& blocks = recording.blocks();
    // A block ends where the next one starts, and the last one where the stream ends: with offsets
    // 0 and 500 in a stream of 900 bytes, the ends are 500 and 900.
    const size_t blockEnd =
        block + 1 < blocks.size() ? blocks[block + 1].offset : recording.stream().size();
    // The position is tested before each message, so decoding stops exactly at the boundary. The
    // comparison afterwards also catches a decodeMessage() that returned false before the block
    // was used up.
    while (recording.position() < blockEnd && replayer.decodeMessage(counts)) {
    }
    if (recording.position() != blockEnd) throw util::Error("A message runs past its block");
}

}  // namespace

// Fractions of a second are cut off, not rounded: 59999 gives "0:59". 3725000 ms is 3725 s and
// gives "1:02:05".
std::string playbackTimeText(uint32_t ms) {
    const uint32_t seconds = ms / 1000;
    char text[32];
    if (seconds >= 3600) {
        std::snprintf(text, sizeof text, "%u:%02u:%02u", seconds / 3600, seconds / 60 % 60,
                      seconds % 60);
    } else {
        std::snprintf(text, sizeof text, "%u:%02u", seconds / 60, seconds % 60);
    }
    return text;
}

RecordingPlayer::RecordingPlayer(std::unique_ptr<RecordingReader> recording, util::Clock& clock)
    : RecordingPlayer(std::move(recording), clock, Limits{}) {}

// The interval is raised to at least 1 because thinning doubles it, and a 0 would stay 0 for ever.
RecordingPlayer::RecordingPlayer(std::unique_ptr<RecordingReader> recording, util::Clock& clock,
                                 Limits limits)
    : m_recording(std::move(recording)),
      m_clock(clock),
      m_limits(limits),
      m_replayer(*m_recording),
      m_keyframeIntervalMs(std::max<uint32_t>(limits.keyframeIntervalMs, 1)) {
    // An exception from here reaches the caller, while damage in the first blocks is caught in
    // decodeTo() and only leaves m_failure set.
    m_replayer.restart();
    // The picture at 0: every block stamped 0 (a first-version recording is one such block).
    decodeTo(blocksUpTo(0));
    anchor(0);
    const auto& keyframes = m_recording->keyframes();
    if (!keyframes.empty()) {
        // Written while recording: no pass over the recording is needed.
        m_keyframes = keyframes;
        // No lock is needed, since the indexing task is not started on this path. The memory
        // budget is not applied to these keyframes either; only keepKeyframe() thins.
        for (const auto& keyframe : keyframes) m_keyframeBytes += keyframe->packedPixels.size();
        m_indexDone = true;
        return;
    }
    // Its own reading position over the same bytes.
    m_indexer = std::jthread([this, recording = std::make_unique<RecordingReader>(*m_recording)](
                                 std::stop_token stop) { indexTask(stop, *recording); });
}

RecordingPlayer::~RecordingPlayer() = default;

Framebuffer& RecordingPlayer::framebuffer() { return m_replayer.liveFramebuffer(); }

// Both halves must be set together: positionMs() adds the clock time since m_anchorClockMs to
// m_anchorPositionMs.
void RecordingPlayer::anchor(uint32_t positionMs) {
    m_anchorPositionMs = positionMs;
    m_anchorClockMs = m_clock.nowMs();
}

uint32_t RecordingPlayer::positionMs() {
    const uint32_t duration = durationMs();
    if (!m_playing) return std::min(m_anchorPositionMs, duration);
    if (m_speed == kFastest) {
        // As far as the decoding has come.
        const auto& blocks = m_recording->blocks();
        return m_nextBlock == 0 ? 0 : blocks[m_nextBlock - 1].timeMs;
    }
    // With the anchor at 10000, 1500 ms later at speed 2 the position is 13000. A clock that steps
    // back leaves it at the anchor instead of before it.
    const double elapsed = static_cast<double>(m_clock.nowMs() - m_anchorClockMs) * m_speed;
    const double position = m_anchorPositionMs + std::max(elapsed, 0.0);
    return position >= duration ? duration : static_cast<uint32_t>(position);
}

// Having decoded the last block is not enough, because the recording may run on for a while after
// that block's time.
bool RecordingPlayer::atEnd() {
    return !m_failure.empty() ||
           (m_nextBlock >= m_recording->blocks().size() && positionMs() >= durationMs());
}

void RecordingPlayer::setSpeed(double speed) {
    // Read before m_speed changes, otherwise the time since the last anchor would be counted at
    // the new speed: 10 s played at 1 would become 40 s on switching to 4.
    const uint32_t position = positionMs();
    m_speed = speed > 0 ? speed : kFastest;
    anchor(position);
}

void RecordingPlayer::play() {
    if (atEnd()) seek(0);
    // seek(0) clears an old failure, but decoding the first blocks can fail again; then the player
    // stays stopped.
    if (!m_failure.empty()) return;
    m_playing = true;
    anchor(std::min(m_anchorPositionMs, durationMs()));
}

void RecordingPlayer::pause() {
    // Read while m_playing is still true, since a paused player reports only its old anchor.
    const uint32_t position = positionMs();
    m_playing = false;
    anchor(position);
}

// Needs the blocks sorted by time. With times 0, 0, 500 and 900, ms 499 gives 2 and 500 gives 3,
// which is also the index of the first block after ms.
size_t RecordingPlayer::blocksUpTo(uint32_t ms) const {
    const auto& blocks = m_recording->blocks();
    return static_cast<size_t>(
        std::upper_bound(blocks.begin(), blocks.end(), ms,
                         [](uint32_t t, const RecordingBlock& b) { return t < b.timeMs; }) -
        blocks.begin());
}

std::shared_ptr<const RecordingPlayer::Keyframe> RecordingPlayer::keyframeAtOrBefore(
    size_t block) const {
    // The lock covers only the lookup. The returned shared pointer keeps the keyframe alive even
    // if the indexing task thins it out of the list meanwhile.
    std::scoped_lock lock(m_keyframeLock);
    const auto after = std::upper_bound(
        m_keyframes.begin(), m_keyframes.end(), block,
        [](size_t b, const std::shared_ptr<const Keyframe>& k) { return b < k->nextBlock; });
    return after == m_keyframes.begin() ? nullptr : *(after - 1);
}

void RecordingPlayer::restore(const Keyframe& keyframe) {
    // Works on a copy, as the keyframe is shared and holds its pixels only in packed form.
    // m_nextBlock is set last, so an exception leaves it unchanged.
    ReplayState state = keyframe.state;
    state.picture.pixels = unpackPicture(
        keyframe.packedPixels, static_cast<size_t>(state.picture.width) * state.picture.height);
    m_replayer.restoreState(state);
    m_nextBlock = keyframe.nextBlock;
}

void RecordingPlayer::dropKeyframe(const Keyframe& keyframe) {
    std::scoped_lock lock(m_keyframeLock);
    // Compared by address: if the indexing task has already thinned this keyframe out, nothing
    // matches and the byte count is not reduced twice.
    std::erase_if(m_keyframes, [&](const std::shared_ptr<const Keyframe>& k) {
        if (k.get() != &keyframe) return false;
        m_keyframeBytes -= k->packedPixels.size();
        return true;
    });
}

void RecordingPlayer::seek(uint32_t ms) {
    ms = std::min(ms, durationMs());
    m_failure.clear();
    const size_t target = blocksUpTo(ms);
    // From the keyframe when the target lies behind the picture or the keyframe lies ahead
    // of it; else decoding on from the picture is the shorter way.
    for (;;) {
        const std::shared_ptr<const Keyframe> keyframe = keyframeAtOrBefore(target);
        try {
            // With 50 blocks in the picture and a target of 80, a keyframe at 70 is restored,
            // while one at 40 is ignored and decoding goes on from 50. A target of 30 has to go
            // back, to a keyframe or to the start.
            if (target < m_nextBlock || (keyframe && keyframe->nextBlock > m_nextBlock)) {
                if (keyframe) {
                    try {
                        restore(*keyframe);
                    } catch (const std::exception& e) {
                        // Nothing changed yet: an earlier keyframe (or the start) does instead.
                        util::logLine('d', "Viewer", std::string("playback: ") + e.what());
                        // Taking it out of the list is what lets the loop end, as the next round
                        // cannot find the same keyframe again.
                        dropKeyframe(*keyframe);
                        continue;
                    }
                } else {
                    m_replayer.restart(true);
                    m_nextBlock = 0;
                }
            }
        } catch (const std::exception& e) {
            fail(e.what());
            return;
        }
        break;
    }
    decodeTo(target);
    anchor(ms);
}

bool RecordingPlayer::tick() {
    if (!m_playing || !m_failure.empty()) return false;
    const auto& blocks = m_recording->blocks();
    size_t target = 0;
    if (m_speed == kFastest) {
        // Bounded per tick so the window still paints and answers in between.
        const uint32_t from = m_nextBlock == 0 ? 0 : blocks[m_nextBlock - 1].timeMs;
        target = blocksUpTo(from + m_limits.fastTickMs);
        // When the next block lies further ahead than fastTickMs, the target has not moved. One
        // block is taken anyway, or playing would stand still at that gap.
        if (target == m_nextBlock && target < blocks.size()) ++target;
    } else {
        target = blocksUpTo(positionMs());
    }
    const size_t before = m_nextBlock;
    decodeTo(target);
    if (m_nextBlock >= blocks.size() && positionMs() >= durationMs()) {
        // Once m_playing is false, positionMs() returns the anchor, which would otherwise still be
        // the place where playing last began.
        anchor(durationMs());
        m_playing = false;
    }
    return m_nextBlock != before;
}

// Only goes forward: an end at or below m_nextBlock does nothing, so going back is left to seek().
void RecordingPlayer::decodeTo(size_t end) {
    end = std::min(end, m_recording->blocks().size());
    try {
        while (m_nextBlock < end) {
            decodeBlock(*m_recording, m_replayer, m_nextBlock, m_counts);
            // Counted only after the whole block went through, so after a failure m_nextBlock is
            // the index of the damaged block.
            ++m_nextBlock;
        }
    } catch (const std::exception& e) {
        fail(e.what());
    }
}

void RecordingPlayer::fail(const std::string& reason) {
    m_failure = "The recording is damaged and playback has stopped.\n" + reason;
    m_playing = false;
}

// --- Indexing task ---------------------------------------------------------------------------

void RecordingPlayer::indexTask(std::stop_token stop, RecordingReader& recording) noexcept {
    try {
        // Its own decoders and framebuffer.
        recording.rewind();
        Replayer replayer(recording);
        replayer.restart();
        ReplayResult counts;
        const size_t blocks = recording.blocks().size();
        for (size_t next = 0; next < blocks && !stop.stop_requested(); ++next) {
            decodeBlock(recording, replayer, next, counts);
            keepKeyframe(replayer, next + 1);
        }
    } catch (const std::exception& e) {
        // Damage: the keyframes end before it; the playback reports it when it gets there.
        util::logLine('d', "Viewer", std::string("playback index: ") + e.what());
    }
    {
        // Set after damage or a stop request too, so that waitForIndex() returns. Changing it
        // under the lock keeps a waiter from missing the notification between its test and its
        // sleep.
        std::scoped_lock lock(m_keyframeLock);
        m_indexDone = true;
    }
    m_indexChanged.notify_all();
}

void RecordingPlayer::keepKeyframe(Replayer& replayer, size_t nextBlock) {
    const auto& blocks = m_recording->blocks();
    // nextBlock counts the blocks decoded so far and is at least 1, so the last one decoded is at
    // nextBlock - 1.
    const uint32_t time = blocks[nextBlock - 1].timeMs;
    {
        std::scoped_lock lock(m_keyframeLock);
        // The distance runs from the last keyframe kept, or from 0 when there is none. At an
        // interval of 4000, blocks at 3900, 4200, 8100 and 8300 give keyframes at 4200 and 8300.
        const uint32_t previous =
            m_keyframes.empty() ? 0 : blocks[m_keyframes.back()->nextBlock - 1].timeMs;
        if (time < previous + m_keyframeIntervalMs) return;
    }
    // Made outside the lock: packing a large picture takes a while.
    auto keyframe = std::make_shared<Keyframe>();
    keyframe->nextBlock = nextBlock;
    keyframe->timeMs = time;
    keyframe->state = replayer.saveState();
    keyframe->packedPixels = packPicture(keyframe->state.picture.pixels);
    // Only the packed pixels stay in memory; restore() unpacks them into its own copy of the
    // state.
    keyframe->state.picture.pixels = {};
    const size_t bytes = keyframe->packedPixels.size();
    // The list was unlocked during packing, but only this task appends to it, so block order still
    // holds.
    std::scoped_lock lock(m_keyframeLock);
    m_keyframes.push_back(std::move(keyframe));
    m_keyframeBytes += bytes;
    while (m_keyframes.size() > 1 && m_keyframeBytes > m_limits.keyframeBudgetBytes) {
        // Thin out evenly: every other one goes, later ones come at twice the distance.
        std::vector<std::shared_ptr<const Keyframe>> kept;
        m_keyframeBytes = 0;
        // Starting at index 1, keyframes at 4, 8, 12 and 16 s leave 8 and 16 s. The outer loop
        // repeats this until the budget is met or one keyframe is left, however large.
        for (size_t i = 1; i < m_keyframes.size(); i += 2) {
            m_keyframeBytes += m_keyframes[i]->packedPixels.size();
            kept.push_back(std::move(m_keyframes[i]));
        }
        m_keyframes = std::move(kept);
        m_keyframeIntervalMs *= 2;
    }
}

void RecordingPlayer::waitForIndex() {
    std::unique_lock lock(m_keyframeLock);
    m_indexChanged.wait(lock, [this] { return m_indexDone; });
}

size_t RecordingPlayer::keyframeCount() const {
    std::scoped_lock lock(m_keyframeLock);
    return m_keyframes.size();
}

size_t RecordingPlayer::keyframeBytes() const {
    std::scoped_lock lock(m_keyframeLock);
    return m_keyframeBytes;
}

}  // namespace viewer
