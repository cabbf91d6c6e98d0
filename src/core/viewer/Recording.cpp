#include "core/viewer/Recording.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iterator>

#include "core/util/Errors.h"

namespace viewer {

namespace {

constexpr char kMagic[8] = {'L', 'U', 'M', 'R', 'E', 'C', '0', '1'};
constexpr uint64_t kMaxStream = uint64_t{1} << 40;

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

RecordingWriter::RecordingWriter(const std::string& path, const RecordingHeader& header)
    : m_path(path), m_out(path, std::ios::binary | std::ios::trunc) {
    if (!m_out) throw util::Error("Cannot write " + path);
    m_out.write(kMagic, sizeof kMagic);
    putBE(m_out, static_cast<uint64_t>(header.width), 2);
    putBE(m_out, static_cast<uint64_t>(header.height), 2);
    putBE(m_out, static_cast<uint64_t>(header.colorModel), 1);
    putBE(m_out, (header.dsmFraming ? 1u : 0u) | (header.dsmStreaming ? 2u : 0u), 1);
    const std::vector<uint8_t> pf = pixelFormatBytes(header.colorModel);
    m_out.write(reinterpret_cast<const char*>(pf.data()), static_cast<std::streamsize>(pf.size()));
    putBE(m_out, header.desktopName.size(), 4);
    m_out << header.desktopName;
    m_lengthPos = m_out.tellp();
    putBE(m_out, 0, 8);
    m_streamPos = m_out.tellp();
    if (!m_out) throw util::Error("Cannot write " + path);
}

RecordingWriter::~RecordingWriter() {
    try {
        finish(m_bytes);
    } catch (const std::exception&) {
        // The caller that cares calls finish() itself and sees the error.
    }
}

void RecordingWriter::received(const uint8_t* data, size_t n) {
    if (m_finished) return;
    m_out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n));
    m_bytes += n;
}

void RecordingWriter::finish(uint64_t keepBytes) {
    if (m_finished) return;
    m_finished = true;
    m_bytes = std::min(keepBytes, m_bytes);
    m_out.seekp(m_lengthPos);
    putBE(m_out, m_bytes, 8);
    m_out.close();
    if (!m_out) throw util::Error("Cannot write " + m_path);
    std::error_code ec;
    std::filesystem::resize_file(m_path, static_cast<uintmax_t>(m_streamPos) + m_bytes, ec);
    if (ec) throw util::Error("Cannot write " + m_path);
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
    if (file.size() < sizeof kMagic || std::memcmp(file.data(), kMagic, sizeof kMagic) != 0) {
        throw util::Error(name + " is not a recording");
    }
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
    const uint64_t nameLength = get(4);
    need(nameLength);
    m_header.desktopName.assign(reinterpret_cast<const char*>(file.data() + pos), nameLength);
    pos += nameLength;
    const uint64_t streamLength = get(8);
    if (streamLength > kMaxStream) throw util::Error(name + " is not a recording");
    need(streamLength);
    // The stream is most of the file: keep the buffer and drop the header in front.
    file.resize(pos + streamLength);
    file.erase(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(pos));
    m_stream = std::move(file);
}

void RecordingReader::readExact(uint8_t* dst, size_t n) {
    if (remaining() < n) throw util::Error("End of recording");
    std::memcpy(dst, m_stream.data() + m_pos, n);
    m_pos += n;
}

}  // namespace viewer
