#include "core/viewer/RecordingPlayer.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "core/util/Clock.h"
#include "core/util/Errors.h"
#include "core/viewer/Framebuffer.h"

namespace viewer {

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

RecordingPlayer::RecordingPlayer(std::unique_ptr<RecordingReader> recording, util::Clock& clock,
                                 Limits limits)
    : m_recording(std::move(recording)),
      m_clock(clock),
      m_limits(limits),
      m_replayer(*m_recording),
      m_keyframeIntervalMs(std::max<uint32_t>(limits.keyframeIntervalMs, 1)) {
    m_replayer.restart();
    // The picture at 0: every block stamped 0 (a first-version recording is one such block).
    decodeTo(blocksUpTo(0));
    anchor(0);
}

RecordingPlayer::~RecordingPlayer() = default;

Framebuffer& RecordingPlayer::framebuffer() { return m_replayer.liveFramebuffer(); }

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
    const double elapsed = static_cast<double>(m_clock.nowMs() - m_anchorClockMs) * m_speed;
    const double position = m_anchorPositionMs + std::max(elapsed, 0.0);
    return position >= duration ? duration : static_cast<uint32_t>(position);
}

bool RecordingPlayer::atEnd() {
    return !m_failure.empty() ||
           (m_nextBlock >= m_recording->blocks().size() && positionMs() >= durationMs());
}

void RecordingPlayer::setSpeed(double speed) {
    const uint32_t position = positionMs();
    m_speed = speed > 0 ? speed : kFastest;
    anchor(position);
}

void RecordingPlayer::play() {
    if (atEnd()) seek(0);
    if (!m_failure.empty()) return;
    m_playing = true;
    anchor(std::min(m_anchorPositionMs, durationMs()));
}

void RecordingPlayer::pause() {
    const uint32_t position = positionMs();
    m_playing = false;
    anchor(position);
}

size_t RecordingPlayer::blocksUpTo(uint32_t ms) const {
    const auto& blocks = m_recording->blocks();
    return static_cast<size_t>(
        std::upper_bound(blocks.begin(), blocks.end(), ms,
                         [](uint32_t t, const RecordingBlock& b) { return t < b.timeMs; }) -
        blocks.begin());
}

void RecordingPlayer::seek(uint32_t ms) {
    ms = std::min(ms, durationMs());
    m_failure.clear();
    const size_t target = blocksUpTo(ms);
    // The latest keyframe at or before the target; used when it lies ahead of where the
    // decoding stands or the target lies behind it.
    const auto after = std::upper_bound(
        m_keyframes.begin(), m_keyframes.end(), target,
        [](size_t block, const Keyframe& k) { return block < k.nextBlock; });
    const Keyframe* keyframe = after == m_keyframes.begin() ? nullptr : &*(after - 1);
    try {
        if (target < m_nextBlock || (keyframe != nullptr && keyframe->nextBlock > m_nextBlock)) {
            if (keyframe != nullptr) {
                m_replayer.restoreState(keyframe->state);
                m_nextBlock = keyframe->nextBlock;
            } else {
                m_replayer.restart(true);
                m_nextBlock = 0;
            }
        }
    } catch (const std::exception& e) {
        fail(e.what());
        return;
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
        if (target == m_nextBlock && target < blocks.size()) ++target;
    } else {
        target = blocksUpTo(positionMs());
    }
    const size_t before = m_nextBlock;
    decodeTo(target);
    if (m_nextBlock >= blocks.size() && positionMs() >= durationMs()) {
        anchor(durationMs());
        m_playing = false;
    }
    return m_nextBlock != before;
}

bool RecordingPlayer::decodeTo(size_t end) {
    end = std::min(end, m_recording->blocks().size());
    try {
        while (m_nextBlock < end) {
            decodeBlock();
            keepKeyframe();
        }
    } catch (const std::exception& e) {
        fail(e.what());
        return false;
    }
    return true;
}

void RecordingPlayer::decodeBlock() {
    const auto& blocks = m_recording->blocks();
    const size_t blockEnd = m_nextBlock + 1 < blocks.size() ? blocks[m_nextBlock + 1].offset
                                                            : m_recording->stream().size();
    // The block's messages; one that runs past the block's end is a damaged recording.
    while (m_recording->position() < blockEnd && m_replayer.decodeMessage(m_counts)) {
    }
    if (m_recording->position() != blockEnd) throw util::Error("A message runs past its block");
    ++m_nextBlock;
}

void RecordingPlayer::keepKeyframe() {
    const auto& blocks = m_recording->blocks();
    const uint32_t time = blocks[m_nextBlock - 1].timeMs;
    const size_t previousBlock = m_keyframes.empty() ? 0 : m_keyframes.back().nextBlock;
    const uint32_t previousTime = previousBlock == 0 ? 0 : blocks[previousBlock - 1].timeMs;
    if (m_nextBlock <= previousBlock || time < previousTime + m_keyframeIntervalMs) return;
    // Keyframes are taken in block order; one behind the last kept is not needed.
    m_keyframes.push_back({m_nextBlock, m_replayer.saveState()});
    const size_t each = m_keyframes.back().state.picture.pixels.size() * sizeof(uint32_t);
    while (m_keyframes.size() > 1 && m_keyframes.size() * each > m_limits.keyframeBudgetBytes) {
        // Thin out evenly: every other one goes, later ones come at twice the distance.
        std::vector<Keyframe> kept;
        for (size_t i = 1; i < m_keyframes.size(); i += 2) kept.push_back(std::move(m_keyframes[i]));
        m_keyframes = std::move(kept);
        m_keyframeIntervalMs *= 2;
    }
}

void RecordingPlayer::fail(const std::string& reason) {
    m_failure = "The recording is damaged and playback has stopped.\n" + reason;
    m_playing = false;
}

}  // namespace viewer
