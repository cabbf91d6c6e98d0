#include "core/viewer/Recording.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <iterator>

#include "core/util/Clock.h"
#include "core/util/Errors.h"

namespace viewer {

namespace {

constexpr char kMagicV1[8] = {'L', 'U', 'M', 'R', 'E', 'C', '0', '1'};
constexpr char kMagic[8] = {'L', 'U', 'M', 'R', 'E', 'C', '0', '2'};
constexpr uint64_t kMaxStream = uint64_t{1} << 40;
// A block holds whole messages; a live session bounds one message far below this.
constexpr uint64_t kMaxBlock = uint64_t{1} << 32;
constexpr uint64_t kMaxStreams = 8;

void putBE(std::ofstream& out, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.put(static_cast<char>(v >> (8 * i) & 0xFF));
}

// The SetPixelFormat body the colour model sends (RFC 6143 §7.4).
std::vector<uint8_t> pixelFormatBytes(ColorModelKind model) {
    if (model == C24bit) return {32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0};
    if (model == C64 || model == C4) return {8, 6, 0, 1, 0, 3, 0, 3, 0, 3, 4, 2, 0, 0, 0, 0};
    if (model == C8 || model == C2) return {8, 3, 0, 1, 0, 1, 0, 1, 0, 1, 2, 1, 0, 0, 0, 0};
    return {8, 8, 0, 1, 0, 7, 0, 7, 0, 3, 0, 3, 6, 0, 0, 0};
}

}  // namespace

RecordingWriter::RecordingWriter(const std::string& path, const RecordingHeader& header,
                                 util::Clock* clock)
    : m_path(path), m_out(path, std::ios::binary | std::ios::trunc), m_clock(clock) {
    if (!m_out) throw util::Error("Cannot write " + path);
    m_startMs = nowMs();
    m_out.write(kMagic, sizeof kMagic);
    putBE(m_out, static_cast<uint64_t>(header.width), 2);
    putBE(m_out, static_cast<uint64_t>(header.height), 2);
    putBE(m_out, static_cast<uint64_t>(header.colorModel), 1);
    putBE(m_out,
          (header.dsmFraming ? 1u : 0u) | (header.dsmStreaming ? 2u : 0u) |
              (header.streams.empty() ? 0u : 4u),
          1);
    const std::vector<uint8_t> pf = pixelFormatBytes(header.colorModel);
    m_out.write(reinterpret_cast<const char*>(pf.data()), static_cast<std::streamsize>(pf.size()));
    putBE(m_out, header.desktopName.size(), 4);
    m_out << header.desktopName;
    putBE(m_out, header.partnerId.size(), 4);
    m_out << header.partnerId;
    const int64_t unixMs = header.startUnixMs != 0
                               ? header.startUnixMs
                               : std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
    putBE(m_out, static_cast<uint64_t>(unixMs), 8);
    if (!header.streams.empty()) {
        putBE(m_out, header.streams.size(), 1);
        for (const rfb::ZlibHistory& stream : header.streams) {
            putBE(m_out, stream ? 1 : 0, 1);
            if (!stream) continue;
            putBE(m_out, stream->size(), 4);
            m_out.write(reinterpret_cast<const char*>(stream->data()),
                        static_cast<std::streamsize>(stream->size()));
        }
    }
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

void RecordingWriter::received(const uint8_t* data, size_t n) {
    if (m_finished) return;
    m_pending.insert(m_pending.end(), data, data + n);
}

void RecordingWriter::messageComplete() {
    if (m_finished || m_pending.empty()) return;
    const int64_t elapsed = std::max<int64_t>(nowMs() - m_startMs, 0);
    // Times never go back, and stay within the 32-bit field (49 days).
    m_lastMs = std::max(m_lastMs, static_cast<uint32_t>(std::min<int64_t>(elapsed, UINT32_MAX)));
    putBE(m_out, m_lastMs, 4);
    putBE(m_out, m_pending.size(), 4);
    m_out.write(reinterpret_cast<const char*>(m_pending.data()),
                static_cast<std::streamsize>(m_pending.size()));
    m_out.flush();
    if (!m_out) {
        m_finished = true;
        throw util::Error("Cannot write " + m_path);
    }
    m_bytes += m_pending.size();
    m_pending.clear();
}

void RecordingWriter::finish() {
    if (m_finished) return;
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

void RecordingReader::parse(std::vector<uint8_t> file, const std::string& name) {
    size_t pos = 0;
    auto need = [&](size_t n) {
        if (file.size() - pos < n) throw util::Error(name + ": recording is truncated");
    };
    auto get = [&](int bytes) {
        need(static_cast<size_t>(bytes));
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v = v << 8 | file[pos++];
        return v;
    };
    auto getText = [&]() {
        const uint64_t length = get(4);
        need(length);
        std::string text(reinterpret_cast<const char*>(file.data() + pos), length);
        pos += length;
        return text;
    };
    const bool v1 = file.size() >= sizeof kMagicV1 &&
                    std::memcmp(file.data(), kMagicV1, sizeof kMagicV1) == 0;
    const bool v2 =
        file.size() >= sizeof kMagic && std::memcmp(file.data(), kMagic, sizeof kMagic) == 0;
    if (!v1 && !v2) throw util::Error(name + " is not a recording");
    m_header.version = v1 ? 1 : 2;
    pos = sizeof kMagic;
    m_header.width = static_cast<int32_t>(get(2));
    m_header.height = static_cast<int32_t>(get(2));
    const uint64_t model = get(1);
    if (model < C24bit || model > C2) throw util::Error(name + " is not a recording");
    m_header.colorModel = static_cast<ColorModelKind>(model);
    const uint64_t flags = get(1);
    m_header.dsmFraming = flags & 1;
    m_header.dsmStreaming = flags & 2;
    need(16);
    pos += 16;
    m_header.desktopName = getText();
    m_blocks.clear();
    if (v1) {
        const uint64_t streamLength = get(8);
        if (streamLength > kMaxStream) throw util::Error(name + " is not a recording");
        need(streamLength);
        // The stream is most of the file: keep the buffer and drop the header in front.
        file.resize(pos + streamLength);
        file.erase(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(pos));
        m_stream = std::make_shared<const std::vector<uint8_t>>(std::move(file));
        m_blocks.push_back({0, 0});
        return;
    }
    m_header.partnerId = getText();
    m_header.startUnixMs = static_cast<int64_t>(get(8));
    if (flags & 4) {
        const uint64_t count = get(1);
        if (count > kMaxStreams) throw util::Error(name + " is not a recording");
        for (uint64_t i = 0; i < count; ++i) {
            if (get(1) == 0) {
                m_header.streams.emplace_back();
                continue;
            }
            const uint64_t length = get(4);
            if (length > rfb::kMaxZlibHistory) throw util::Error(name + " is not a recording");
            need(length);
            m_header.streams.emplace_back(std::vector<uint8_t>(file.begin() + pos, file.begin() + pos + length));
            pos += length;
        }
    }
    // The blocks' bytes are moved together in place: the stream reuses the file's buffer.
    size_t out = 0;
    while (file.size() - pos >= 8) {
        const auto timeMs = static_cast<uint32_t>(get(4));
        const uint64_t length = get(4);
        // A block cut off by the end of the file is an incomplete message: dropped.
        if (length > kMaxBlock || file.size() - pos < length) break;
        // Times never go back, whatever the file says.
        const uint32_t time = m_blocks.empty() ? timeMs : std::max(timeMs, m_blocks.back().timeMs);
        m_blocks.push_back({out, time});
        std::memmove(file.data() + out, file.data() + pos, length);
        out += length;
        pos += length;
    }
    file.resize(out);
    m_stream = std::make_shared<const std::vector<uint8_t>>(std::move(file));
}

void RecordingReader::readExact(uint8_t* dst, size_t n) {
    if (remaining() < n) throw util::Error("End of recording");
    std::memcpy(dst, m_stream->data() + m_pos, n);
    m_pos += n;
}

}  // namespace viewer
