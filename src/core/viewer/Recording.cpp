/*
 * Writes a server's byte stream to a file as time-stamped blocks and reads such a file back into
 * memory as one continuous stream. When writing, received() gathers bytes, messageComplete() makes
 * them a block and, when due, adds a snapshot of the decoding state, and finish() closes the file,
 * after which these calls do nothing. When reading, parse() checks the header, strips the block
 * heads and keeps the accepted snapshots apart from the stream. Both sides count stream bytes
 * without heads or snapshots, and a snapshot is accepted only where the two counts agree.
 */
#include "core/viewer/Recording.h"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <iterator>

#include "core/util/Clock.h"
#include "core/util/Errors.h"
#include "core/viewer/Framebuffer.h"
#include "core/viewer/UpdateDecoder.h"

namespace viewer {

namespace {

static_assert(std::endian::native == std::endian::little,
              "keyframe pictures are stored as the host's little-endian words");

constexpr char kMagicV1[8] = {'L', 'U', 'M', 'R', 'E', 'C', '0', '1'};
constexpr char kMagicV2[8] = {'L', 'U', 'M', 'R', 'E', 'C', '0', '2'};
constexpr char kMagic[8] = {'L', 'U', 'M', 'R', 'E', 'C', '0', '3'};
// Bounds the length field of a first-version file (1 TiB); later versions store no total length.
constexpr uint64_t kMaxStream = uint64_t{1} << 40;
// A block holds whole messages; a live session bounds one message far below this.
constexpr uint64_t kMaxBlock = uint64_t{1} << 32;
// In a third-version file the length's top bit marks a keyframe block.
constexpr uint64_t kKeyframeMark = uint64_t{1} << 31;
constexpr uint64_t kMaxStreams = 8;
constexpr uint8_t kPixelsArgb32 = 0;

// Appends the low bytes of v, highest first: 0x1234 in 2 bytes goes out as 0x12, 0x34. Anything
// above the field's width is dropped without an error, so callers must pass values that fit.
void putBE(std::vector<uint8_t>& out, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i) & 0xFF));
}

void putBytes(std::vector<uint8_t>& out, const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    out.insert(out.end(), p, p + n);
}

void write(std::ofstream& out, const std::vector<uint8_t>& bytes) {
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// Reads a bounded stretch of a file; running past its end throws error.
struct Parser {
    // Not owned: the buffer must stay where it is for as long as the parser is used.
    const uint8_t* data;
    size_t size;
    // Never past size, since each advance follows a check; need() relies on it for its
    // subtraction.
    size_t pos;
    std::string error;

    // Compares with what is left rather than adding n to pos, so a huge length from the file
    // cannot wrap around and pass.
    void need(uint64_t n) const {
        if (size - pos < n) throw util::Error(error);
    }
    uint64_t get(int bytes) {
        need(static_cast<size_t>(bytes));
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v = v << 8 | data[pos++];
        return v;
    }
    // The check comes before the allocation, so a damaged length field throws instead of asking
    // for gigabytes.
    std::vector<uint8_t> take(uint64_t n) {
        need(n);
        std::vector<uint8_t> out(data + pos, data + pos + n);
        pos += n;
        return out;
    }
};

// The decoders' zlib streams (UpdateDecoder::streams): count, then each started flag and
// history. The header's and the keyframes' one serialisation.
void putStreams(std::vector<uint8_t>& out, const std::vector<rfb::ZlibHistory>& streams) {
    putBE(out, streams.size(), 1);
    for (const rfb::ZlibHistory& stream : streams) {
        // A stream that has not started is the single byte 0, while a started one with an empty
        // history is 1 and a zero length; the reader keeps the two apart.
        putBE(out, stream ? 1 : 0, 1);
        if (!stream) continue;
        putBE(out, stream->size(), 4);
        putBytes(out, stream->data(), stream->size());
    }
}

// Throws invalid for counts or sizes outside the bounds.
std::vector<rfb::ZlibHistory> getStreams(Parser& in, const std::string& invalid) {
    std::vector<rfb::ZlibHistory> streams;
    const uint64_t count = in.get(1);
    if (count > kMaxStreams) throw util::Error(invalid);
    for (uint64_t i = 0; i < count; ++i) {
        if (in.get(1) == 0) {
            streams.emplace_back();
            continue;
        }
        const uint64_t length = in.get(4);
        // Refused here even if the file does hold that many bytes.
        if (length > rfb::kMaxZlibHistory) throw util::Error(invalid);
        streams.emplace_back(in.take(length));
    }
    return streams;
}

// The SetPixelFormat body the colour model sends (RFC 6143 §7.4).
std::vector<uint8_t> pixelFormatBytes(ColorModelKind model) {
    // After four leading bytes come three 16-bit maxima and three shifts. For C64 the maxima of 3
    // at shifts 4, 2 and 0 make 6 bits, 64 colours; the last return, for models not named here,
    // has maxima 7, 7 and 3 at shifts 0, 3 and 6, all 8 bits.
    if (model == C24bit) return {32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0};
    if (model == C64 || model == C4) return {8, 6, 0, 1, 0, 3, 0, 3, 0, 3, 4, 2, 0, 0, 0, 0};
    if (model == C8 || model == C2) return {8, 3, 0, 1, 0, 1, 0, 1, 0, 1, 2, 1, 0, 0, 0, 0};
    return {8, 8, 0, 1, 0, 7, 0, 7, 0, 3, 0, 3, 6, 0, 0, 0};
}

// A keyframe block's body; throws for anything outside the bounds of the header's
// framebuffer size or a picture that is not there. The pixels are unpacked when used.
RecordingKeyframe parseKeyframe(Parser in, const RecordingHeader& header) {
    // The parser is a copy, so the caller's position does not move and it must skip the block
    // itself.
    const std::string invalid = "Damaged keyframe";
    RecordingKeyframe keyframe;
    ReplayState& state = keyframe.state;
    state.offset = static_cast<size_t>(in.get(8));
    state.picture.width = static_cast<int32_t>(in.get(2));
    state.picture.height = static_cast<int32_t>(in.get(2));
    // The pixel format byte is read inside the condition, after the size checks have passed;
    // moving it would shift every field after it.
    if (state.picture.width < 1 || state.picture.height < 1 || state.picture.width > header.width ||
        state.picture.height > header.height || in.get(1) != kPixelsArgb32) {
        throw util::Error(invalid);
    }
    const uint64_t packedLength = in.get(4);
    keyframe.packedPixels = in.take(packedLength);
    state.cursorWidth = static_cast<int32_t>(in.get(2));
    state.cursorHeight = static_cast<int32_t>(in.get(2));
    state.hotX = static_cast<int32_t>(in.get(2));
    state.hotY = static_cast<int32_t>(in.get(2));
    // Going through uint32_t restores the sign: 0xFFFFFFFF is read as -1.
    state.cursorX = static_cast<int32_t>(static_cast<uint32_t>(in.get(4)));
    state.cursorY = static_cast<int32_t>(static_cast<uint32_t>(in.get(4)));
    // A cursor is either absent (0x0) or has both sides; 16x0 would be neither.
    if (state.cursorWidth > header.width || state.cursorHeight > header.height ||
        (state.cursorWidth == 0) != (state.cursorHeight == 0)) {
        throw util::Error(invalid);
    }
    const size_t cursorPixels = static_cast<size_t>(state.cursorWidth) * state.cursorHeight;
    // Checked before the resize, so a cursor size the block has no bytes for allocates nothing.
    in.need(cursorPixels * 4);
    state.cursorShape.resize(cursorPixels);
    // No soft cursor (0x0) leaves the shape empty: its data() may be null, which memcpy must
    // never be given, even for no bytes.
    if (cursorPixels > 0) std::memcpy(state.cursorShape.data(), in.data + in.pos, cursorPixels * 4);
    in.pos += cursorPixels * 4;
    state.streams = getStreams(in, invalid);
    // The fields must fill the block exactly; bytes left over mean that some length in it was
    // wrong.
    if (in.pos != in.size) throw util::Error(invalid);
    return keyframe;
}

}  // namespace

ReplayState decodingState(Framebuffer& fb, const UpdateDecoder& decoders, size_t offset) {
    ReplayState state;
    state.offset = offset;
    state.streams = decoders.streams();
    const Framebuffer::View view = fb.view(false);
    state.picture.width = view.width;
    state.picture.height = view.height;
    // Without pixels the picture keeps its size but stays empty. writeKeyframe then finds the
    // pixel count wrong and writes nothing.
    if (view.pixels != nullptr) {
        state.picture.pixels.assign(view.pixels,
                                    view.pixels + static_cast<size_t>(view.width) * view.height);
    }
    if (view.cursor != nullptr) {
        state.cursorShape.assign(
            view.cursor, view.cursor + static_cast<size_t>(view.cursorWidth) * view.cursorHeight);
    }
    state.cursorWidth = view.cursorWidth;
    state.cursorHeight = view.cursorHeight;
    state.hotX = view.hotX;
    state.hotY = view.hotY;
    state.cursorX = view.cursorX;
    state.cursorY = view.cursorY;
    return state;
}

std::vector<uint8_t> packPicture(const std::vector<uint32_t>& pixels) {
    const auto size = static_cast<uLong>(pixels.size() * sizeof(uint32_t));
    // compressBound gives the worst case, so the output cannot run out of room; length goes in as
    // the capacity and comes back as the bytes used.
    std::vector<uint8_t> packed(compressBound(size));
    uLongf length = packed.size();
    if (compress2(packed.data(), &length, reinterpret_cast<const Bytef*>(pixels.data()), size,
                  Z_BEST_SPEED) != Z_OK) {
        throw util::Error("Cannot keep a keyframe");
    }
    packed.resize(length);
    // The worst-case buffer is slightly larger than the raw picture, and resize alone would keep
    // all of it allocated.
    packed.shrink_to_fit();
    return packed;
}

std::vector<uint32_t> unpackPicture(const std::vector<uint8_t>& packed, size_t pixels) {
    std::vector<uint32_t> out(pixels);
    uLongf length = static_cast<uLongf>(pixels * sizeof(uint32_t));
    // Both conditions are needed: data that unpacks to too much fails in uncompress, while data
    // that unpacks to too little succeeds with a smaller length.
    if (uncompress(reinterpret_cast<Bytef*>(out.data()), &length, packed.data(),
                   static_cast<uLong>(packed.size())) != Z_OK ||
        length != pixels * sizeof(uint32_t)) {
        throw util::Error("Damaged keyframe");
    }
    return out;
}

RecordingWriter::RecordingWriter(const std::string& path, const RecordingHeader& header,
                                 util::Clock* clock)
    : m_path(path),
      m_out(path, std::ios::binary | std::ios::trunc),
      m_clock(clock),
      m_width(header.width),
      m_height(header.height) {
    if (!m_out) throw util::Error("Cannot write " + path);
    // Block times count from here on nowMs(), independent of the wall-clock start time stored in
    // the header.
    m_startMs = nowMs();
    std::vector<uint8_t> head;
    putBytes(head, kMagic, sizeof kMagic);
    putBE(head, static_cast<uint64_t>(header.width), 2);
    putBE(head, static_cast<uint64_t>(header.height), 2);
    putBE(head, static_cast<uint64_t>(header.colorModel), 1);
    // Bit 2 must agree with the putStreams call at the end of the header, or a reader would take
    // the streams for the first block.
    putBE(head,
          (header.dsmFraming ? 1u : 0u) | (header.dsmStreaming ? 2u : 0u) |
              (header.streams.empty() ? 0u : 4u),
          1);
    const std::vector<uint8_t> pf = pixelFormatBytes(header.colorModel);
    putBytes(head, pf.data(), pf.size());
    putBE(head, header.desktopName.size(), 4);
    putBytes(head, header.desktopName.data(), header.desktopName.size());
    putBE(head, header.partnerId.size(), 4);
    putBytes(head, header.partnerId.data(), header.partnerId.size());
    const int64_t unixMs = header.startUnixMs != 0
                               ? header.startUnixMs
                               : std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
    putBE(head, static_cast<uint64_t>(unixMs), 8);
    if (!header.streams.empty()) putStreams(head, header.streams);
    write(m_out, head);
    // Flushed so that a full or unwritable disk shows up at construction rather than at the first
    // block.
    m_out.flush();
    if (!m_out) throw util::Error("Cannot write " + path);
}

RecordingWriter::~RecordingWriter() {
    try {
        finish();
    } catch (const std::exception&) {
        // The caller that cares calls finish() itself and sees the error.
    }
}

int64_t RecordingWriter::nowMs() const {
    if (m_clock != nullptr) return m_clock->nowMs();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void RecordingWriter::setKeyframeSource(std::function<ReplayState()> state, uint32_t intervalMs) {
    m_keyframeSource = std::move(state);
    // At least 1 ms, so blocks completed in the same millisecond as a keyframe do not each bring
    // another. The interval still counts from m_lastKeyframeMs, which starts at 0: a source set 30
    // s into a recording gets its first keyframe with the next block.
    m_keyframeIntervalMs = std::max<uint32_t>(intervalMs, 1);
}

void RecordingWriter::received(const uint8_t* data, size_t n) {
    if (m_finished) return;
    m_pending.insert(m_pending.end(), data, data + n);
}

// The order matters: the block is written and m_bytes advanced before the keyframe, because the
// keyframe stores m_bytes as the offset at which it applies.
void RecordingWriter::messageComplete() {
    if (m_finished || m_pending.empty()) return;
    const int64_t elapsed = std::max<int64_t>(nowMs() - m_startMs, 0);
    // Times never go back, and stay within the 32-bit field (49 days).
    m_lastMs = std::max(m_lastMs, static_cast<uint32_t>(std::min<int64_t>(elapsed, UINT32_MAX)));
    std::vector<uint8_t> head;
    putBE(head, m_lastMs, 4);
    putBE(head, m_pending.size(), 4);
    write(m_out, head);
    write(m_out, m_pending);
    m_bytes += m_pending.size();
    m_pending.clear();
    if (m_keyframeSource && m_lastMs >= m_lastKeyframeMs + m_keyframeIntervalMs) {
        // Set even if writeKeyframe then declines the state, so the next try comes a full interval
        // later, not at the next block.
        m_lastKeyframeMs = m_lastMs;
        writeKeyframe(m_keyframeSource());
    }
    m_out.flush();
    // The stream's error state persists, so this one check covers every write above. Setting
    // m_finished first keeps later calls from appending to a broken file.
    if (!m_out) {
        m_finished = true;
        throw util::Error("Cannot write " + m_path);
    }
}

void RecordingWriter::writeKeyframe(const ReplayState& state) {
    const size_t pixels = static_cast<size_t>(state.picture.width) * state.picture.height;
    const size_t cursorPixels = static_cast<size_t>(state.cursorWidth) * state.cursorHeight;
    // The same bounds as parseKeyframe applies, plus the pixel counts, which must match because
    // the reader derives them from the sizes.
    if (state.picture.width < 1 || state.picture.height < 1 || state.picture.width > m_width ||
        state.picture.height > m_height || state.picture.pixels.size() != pixels ||
        state.cursorWidth > m_width || state.cursorHeight > m_height ||
        (state.cursorWidth == 0) != (state.cursorHeight == 0) ||
        state.cursorShape.size() != cursorPixels) {
        return;  // a reader would refuse it
    }
    const std::vector<uint8_t> packed = packPicture(state.picture.pixels);
    std::vector<uint8_t> body;
    putBE(body, m_bytes, 8);
    putBE(body, static_cast<uint64_t>(state.picture.width), 2);
    putBE(body, static_cast<uint64_t>(state.picture.height), 2);
    putBE(body, kPixelsArgb32, 1);
    putBE(body, packed.size(), 4);
    putBytes(body, packed.data(), packed.size());
    for (const int32_t v : {state.cursorWidth, state.cursorHeight, state.hotX, state.hotY}) {
        putBE(body, static_cast<uint16_t>(v), 2);
    }
    putBE(body, static_cast<uint32_t>(state.cursorX), 4);
    putBE(body, static_cast<uint32_t>(state.cursorY), 4);
    putBytes(body, state.cursorShape.data(), cursorPixels * 4);
    putStreams(body, state.streams);
    // The size must leave the top bit free, since that bit is the keyframe mark: a body of 1000
    // bytes is written as 0x800003E8.
    if (body.size() >= kKeyframeMark) return;
    std::vector<uint8_t> head;
    putBE(head, m_lastMs, 4);
    putBE(head, kKeyframeMark | body.size(), 4);
    write(m_out, head);
    write(m_out, body);
    m_keyframeBytes += head.size() + body.size();
}

void RecordingWriter::finish() {
    if (m_finished) return;
    // Set before closing, so that after a failed close the destructor's call returns at once.
    m_finished = true;
    m_pending.clear();
    m_out.close();
    if (!m_out) throw util::Error("Cannot write " + m_path);
}

RecordingReader::RecordingReader(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw util::Error("Cannot read " + path);
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    parse(std::move(file), path);
}

RecordingReader::RecordingReader(std::vector<uint8_t> file, const std::string& name) {
    parse(std::move(file), name);
}

// Reads the header in file order, then turns the file's own buffer into the stream. The parser
// points into that buffer, so until the last read nothing may make the vector reallocate.
void RecordingReader::parse(std::vector<uint8_t> file, const std::string& name) {
    const std::string invalid = name + " is not a recording";
    Parser in{file.data(), file.size(), 0, name + ": recording is truncated"};
    auto getText = [&]() {
        const uint64_t length = in.get(4);
        const std::vector<uint8_t> bytes = in.take(length);
        return std::string(bytes.begin(), bytes.end());
    };
    auto magic = [&](const char(&m)[8]) {
        return file.size() >= sizeof m && std::memcmp(file.data(), m, sizeof m) == 0;
    };
    // 0 stands for no known signature; the three have the same length, so the header starts at the
    // same place in each.
    const int version = magic(kMagicV1) ? 1 : magic(kMagicV2) ? 2 : magic(kMagic) ? 3 : 0;
    if (version == 0) throw util::Error(invalid);
    m_header.version = version;
    in.pos = sizeof kMagic;
    m_header.width = static_cast<int32_t>(in.get(2));
    m_header.height = static_cast<int32_t>(in.get(2));
    const uint64_t model = in.get(1);
    if (model < C24bit || model > C2) throw util::Error(invalid);
    m_header.colorModel = static_cast<ColorModelKind>(model);
    const uint64_t flags = in.get(1);
    m_header.dsmFraming = flags & 1;
    m_header.dsmStreaming = flags & 2;
    // The pixel format body is skipped unread; colorModel alone carries the choice.
    in.need(16);
    in.pos += 16;
    m_header.desktopName = getText();
    m_blocks.clear();
    m_keyframes.clear();
    if (version == 1) {
        const uint64_t streamLength = in.get(8);
        if (streamLength > kMaxStream) throw util::Error(invalid);
        in.need(streamLength);
        // The stream is most of the file: keep the buffer and drop the header in front.
        const size_t pos = in.pos;
        // Cuts off whatever follows the declared stream, then the header in front. The parser's
        // position is meaningless after this, hence the return just below.
        file.resize(pos + streamLength);
        file.erase(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(pos));
        m_stream = std::make_shared<const std::vector<uint8_t>>(std::move(file));
        m_blocks.push_back({0, 0});
        return;
    }
    m_header.partnerId = getText();
    m_header.startUnixMs = static_cast<int64_t>(in.get(8));
    if (flags & 4) m_header.streams = getStreams(in, invalid);
    // The blocks' bytes are moved together in place: the stream reuses the file's buffer. A
    // keyframe block is read before anything is moved over it.
    size_t out = 0;
    // Fewer than 8 bytes cannot hold a block head, so a head cut off at the end is dropped quietly
    // instead of raising the truncation error.
    while (file.size() - in.pos >= 8) {
        const auto timeMs = static_cast<uint32_t>(in.get(4));
        uint64_t length = in.get(4);
        // In a second-version file the top bit is an ordinary part of the length.
        const bool keyframe = version >= 3 && (length & kKeyframeMark) != 0;
        if (keyframe) length &= ~kKeyframeMark;
        // A block cut off by the end of the file is an incomplete message: dropped.
        if (length > kMaxBlock || file.size() - in.pos < length) break;
        // Times never go back, whatever the file says.
        const uint32_t time = m_blocks.empty() ? timeMs : std::max(timeMs, m_blocks.back().timeMs);
        if (keyframe) {
            try {
                auto k = std::make_shared<RecordingKeyframe>(parseKeyframe(
                    Parser{file.data(), in.pos + length, in.pos, "Damaged keyframe"}, m_header));
                // It applies where it stands in the stream, after a later one never.
                const bool inOrder =
                    m_keyframes.empty() || m_keyframes.back()->nextBlock < m_blocks.size();
                // After blocks of 100 and 50 bytes, out is 150: the keyframe must name offset 150
                // and gets nextBlock 2.
                if (k->state.offset != out || !inOrder) throw util::Error("Damaged keyframe");
                k->nextBlock = m_blocks.size();
                k->timeMs = time;
                m_keyframes.push_back(std::move(k));
            } catch (const std::exception&) {
                // Left out: playback decodes from an earlier keyframe instead.
            }
            // Moves on by the declared length whether or not the keyframe was accepted, so a
            // damaged one does not hide the blocks after it.
            in.pos += length;
            continue;
        }
        m_blocks.push_back({out, time});
        // The ranges may overlap, which memmove allows. Since out is always behind in.pos, the
        // copy ends before the first unread byte.
        std::memmove(file.data() + out, file.data() + in.pos, length);
        out += length;
        in.pos += length;
    }
    // Only ever shrinks: it drops the leftover bytes behind the gathered stream.
    file.resize(out);
    m_stream = std::make_shared<const std::vector<uint8_t>>(std::move(file));
}

void RecordingReader::readExact(uint8_t* dst, size_t n) {
    // Checked before copying, so a read that asks for too much consumes nothing and leaves the
    // position as it was.
    if (remaining() < n) throw util::Error("End of recording");
    std::memcpy(dst, m_stream->data() + m_pos, n);
    m_pos += n;
}

}  // namespace viewer
