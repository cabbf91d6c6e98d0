// Recordings of a server's byte stream: lumora-cli record/replay, recording from the
// remote-screen window, playback and the decode benchmark. A recording holds every byte the
// server sent after ServerInit (decrypted when the DSM layer was on, with its framing), cut
// into time-stamped blocks of whole messages, and what is needed to decode it again:
// framebuffer size, colour model (the pixel format the client asked for), the DSM framing
// state, the desktop name, the partner's ID and the start time.
//
// File format, all integers big-endian:
//   8 bytes   "LUMREC03"
//   2 + 2     framebuffer width, height
//   1         colour model (ColorModelKind; C24bit = 32-bit true colour, others 8-bit)
//   1         flags: bit 0 DSM framing (type byte twice, payload lengths), bit 1 DSM streaming,
//             bit 2 decoder streams follow the start time
//   16        the SetPixelFormat body sent to the server (RFC 6143 §7.4, informational)
//   4 + n     desktop name, UTF-8
//   4 + n     partner ID (may be empty)
//   8         start time, milliseconds since 1970-01-01 UTC
//   with flag bit 2 (a recording started mid-session): 1 byte count (at most 8), then per
//   stream 1 byte (0 not started, 1 started) and, when started, 4 + n its history (n at most
//   32 KiB): the decoders' zlib streams where the recording begins (UpdateDecoder::streams)
//   then blocks until the end of the file, each:
//   4         milliseconds since the start at which the block's last message was complete
//   4 + n     length and bytes: one or more whole server messages
//   or a keyframe block (the length's top bit set; not part of the stream the decoders read):
//   4         milliseconds since the start (the time of the block before it)
//   4 + n     0x80000000 | n, then the decoding state after the block before it:
//     8         stream offset at which it applies (the stream bytes of the blocks before it)
//     2 + 2     picture width, height (at most the header's)
//     1         pixel format: 0 = 32-bit words 0xAARRGGBB, little-endian
//     4 + n     the picture, zlib-compressed
//     2 + 2 + 2 + 2  cursor width, height (at most the header's), hot spot x, y
//     4 + 4     cursor position x, y (signed)
//     w*h*4     the cursor's pixels as the picture's (none for 0x0: no soft cursor)
//     1 + ...   the decoders' zlib streams, as in the header
//   Writers put one every few seconds of recording, so playback seeks from the nearest one.
// A block is written (and flushed) as soon as its messages are complete, so a recording cut
// off at any point (the program or the session ended) still holds every whole message before
// the cut. "LUMREC02" files are the same without keyframe blocks. Files of the first version
// ("LUMREC01": after the desktop name, an 8-byte stream length and the stream, without times) are
// read as one block at time 0. Not thread-safe: one thread writes or reads a recording.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/rfb/Transport.h"
#include "core/rfb/ZlibInStream.h"
#include "core/viewer/ColorModel.h"
#include "core/viewer/HeadlessClient.h"

namespace util {
class Clock;
}

namespace viewer {

class Framebuffer;
class UpdateDecoder;

struct RecordingHeader {
    int32_t width = 0;
    int32_t height = 0;
    ColorModelKind colorModel = C24bit;
    bool dsmFraming = false;
    bool dsmStreaming = false;
    std::string desktopName;
    std::string partnerId;
    int64_t startUnixMs = 0;  // 0: not known (a first-version file)
    // The decoders' zlib streams at the start; empty for a recording from the session's start.
    std::vector<rfb::ZlibHistory> streams;
    int version = 3;  // as read; the writer always writes the current one
};

// One block of a recording: where its bytes start in the stream and when it was complete.
struct RecordingBlock {
    uint64_t offset = 0;
    uint32_t timeMs = 0;
};

// A keyframe of a recording (a keyframe block, or one the player kept): the decoding state
// after block nextBlock - 1, with the picture zlib-packed.
struct RecordingKeyframe {
    size_t nextBlock = 0;  // the first block not in the picture
    uint32_t timeMs = 0;
    ReplayState state;  // state.offset: where decoding goes on; picture.pixels empty
    std::vector<uint8_t> packedPixels;
};

// The decoding state between two messages: the picture, the soft cursor and the decoders'
// zlib streams; offset is the stream position it belongs to. The one capture for the replay
// and the live session.
ReplayState decodingState(Framebuffer& fb, const UpdateDecoder& decoders, size_t offset);
// The picture zlib-packed at the fastest level (screens pack well), and back. unpackPicture
// throws "Damaged keyframe" unless the data unpacks to exactly pixels pixels.
std::vector<uint8_t> packPicture(const std::vector<uint32_t>& pixels);
std::vector<uint32_t> unpackPicture(const std::vector<uint8_t>& packed, size_t pixels);

// Writes a recording as the bytes arrive (it is a ByteSink for rfb::Transport::tap): the bytes
// of a message wait until the session says the message is complete, then go out as a block
// with its time. Throws util::Error "Cannot write <path>" when the file cannot be created or
// written.
class RecordingWriter : public rfb::ByteSink {
public:
    // clock (not owned; null: the system's steady clock) gives the blocks' times, counted
    // from the construction.
    RecordingWriter(const std::string& path, const RecordingHeader& header,
                    util::Clock* clock = nullptr);
    ~RecordingWriter() override;
    RecordingWriter(const RecordingWriter&) = delete;
    RecordingWriter& operator=(const RecordingWriter&) = delete;

    void received(const uint8_t* data, size_t n) override;
    // The bytes received so far form whole messages: they become a block.
    void messageComplete() override;
    // Drops bytes of an incomplete message and closes the file. Idempotent.
    void finish();
    // Bytes written in blocks (whole messages).
    uint64_t streamBytes() const { return m_bytes; }
    uint32_t lastBlockMs() const { return m_lastMs; }
    // From now on, after a block intervalMs or more past the last keyframe (or the start),
    // state() gives the decoding state to write as a keyframe block; called on the writing
    // thread. A picture larger than the header's is not written.
    void setKeyframeSource(std::function<ReplayState()> state, uint32_t intervalMs = 10000);
    // Bytes written in keyframe blocks.
    uint64_t keyframeBytes() const { return m_keyframeBytes; }

private:
    int64_t nowMs() const;
    void writeKeyframe(const ReplayState& state);

    std::string m_path;
    std::ofstream m_out;
    util::Clock* m_clock;  // not owned; may be null
    int64_t m_startMs = 0;
    std::vector<uint8_t> m_pending;  // bytes of messages not yet complete
    uint64_t m_bytes = 0;
    uint32_t m_lastMs = 0;
    bool m_finished = false;
    int32_t m_width = 0, m_height = 0;  // the header's framebuffer size
    std::function<ReplayState()> m_keyframeSource;
    uint32_t m_keyframeIntervalMs = 0;
    uint32_t m_lastKeyframeMs = 0;
    uint64_t m_keyframeBytes = 0;
};

// A whole recording in memory; also the ByteSource a replay reads from. A copy shares the
// recording's bytes (they never change after reading) and has its own reading position, so
// two copies may be read on two threads.
class RecordingReader : public rfb::ByteSource {
public:
    // Throws util::Error "Cannot read <path>", "<path> is not a recording" or
    // "<path>: recording is truncated" (a header cut short; a cut block is dropped).
    explicit RecordingReader(const std::string& path);
    // Reads a recording already in memory (the benchmark's prepared data).
    RecordingReader(std::vector<uint8_t> file, const std::string& name);

    const RecordingHeader& header() const { return m_header; }
    void readExact(uint8_t* dst, size_t n) override;
    size_t bytesAtHand(size_t) override { return remaining(); }
    const uint8_t* borrow(size_t n) override {
        if (remaining() < n) return nullptr;
        m_pos += n;
        return m_stream->data() + m_pos - n;
    }
    size_t remaining() const { return m_stream->size() - m_pos; }
    const std::vector<uint8_t>& stream() const { return *m_stream; }
    // The blocks in stream order (one block at time 0 for a first-version file).
    const std::vector<RecordingBlock>& blocks() const { return m_blocks; }
    // The time of the last block: the recording's duration.
    uint32_t durationMs() const { return m_blocks.empty() ? 0 : m_blocks.back().timeMs; }
    // The keyframe blocks that passed the checks, in block order (a damaged one is left out).
    const std::vector<std::shared_ptr<const RecordingKeyframe>>& keyframes() const {
        return m_keyframes;
    }
    size_t position() const { return m_pos; }
    void rewind() { m_pos = 0; }
    // Reading goes on at offset (at most the stream's length).
    void seek(size_t offset) { m_pos = std::min(offset, m_stream->size()); }

private:
    void parse(std::vector<uint8_t> file, const std::string& name);

    RecordingHeader m_header;
    std::shared_ptr<const std::vector<uint8_t>> m_stream;
    std::vector<RecordingBlock> m_blocks;
    std::vector<std::shared_ptr<const RecordingKeyframe>> m_keyframes;
    size_t m_pos = 0;
};

}  // namespace viewer
