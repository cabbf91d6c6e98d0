// Recordings of a server's byte stream for lumora-cli record/replay and the decode benchmark.
// A recording holds every byte the server sent after ServerInit (decrypted when the DSM layer
// was on, with its framing) and what is needed to decode it again: framebuffer size, colour
// model (the pixel format the client asked for) and the DSM framing state.
//
// File format, all integers big-endian:
//   8 bytes   "LUMREC01"
//   2 + 2     framebuffer width, height
//   1         colour model (ColorModelKind; C24bit = 32-bit true colour, others 8-bit)
//   1         flags: bit 0 DSM framing (type byte twice, payload lengths), bit 1 DSM streaming
//   16        the SetPixelFormat body sent to the server (RFC 6143 §7.4, informational)
//   4 + n     desktop name, UTF-8
//   8 + n     stream length and the stream bytes
// Not thread-safe: one thread writes or reads a recording.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "core/rfb/Transport.h"
#include "core/viewer/ColorModel.h"

namespace viewer {

struct RecordingHeader {
    int32_t width = 0;
    int32_t height = 0;
    ColorModelKind colorModel = C24bit;
    bool dsmFraming = false;
    bool dsmStreaming = false;
    std::string desktopName;
};

// Writes a recording as the bytes arrive (it is a ByteSink for rfb::Transport::tap). Throws
// util::Error "Cannot write <path>" when the file cannot be created or written.
class RecordingWriter : public rfb::ByteSink {
public:
    RecordingWriter(const std::string& path, const RecordingHeader& header);
    ~RecordingWriter() override;
    RecordingWriter(const RecordingWriter&) = delete;
    RecordingWriter& operator=(const RecordingWriter&) = delete;

    void received(const uint8_t* data, size_t n) override;
    // Keeps the first keepBytes stream bytes (the end of the last complete message), writes
    // the stream length into the header and closes the file. Idempotent.
    void finish(uint64_t keepBytes);
    uint64_t streamBytes() const { return m_bytes; }

private:
    std::string m_path;
    std::ofstream m_out;
    std::streamoff m_lengthPos = 0;
    std::streamoff m_streamPos = 0;
    uint64_t m_bytes = 0;
    bool m_finished = false;
};

// A whole recording in memory; also the ByteSource a replay reads from.
class RecordingReader : public rfb::ByteSource {
public:
    // Throws util::Error "Cannot read <path>", "<path> is not a recording" or
    // "<path>: recording is truncated".
    explicit RecordingReader(const std::string& path);
    // Reads a recording already in memory (the benchmark's prepared data).
    RecordingReader(std::vector<uint8_t> file, const std::string& name);

    const RecordingHeader& header() const { return m_header; }
    void readExact(uint8_t* dst, size_t n) override;
    size_t bytesAtHand(size_t) override { return remaining(); }
    const uint8_t* borrow(size_t n) override {
        if (remaining() < n) return nullptr;
        m_pos += n;
        return m_stream.data() + m_pos - n;
    }
    size_t remaining() const { return m_stream.size() - m_pos; }
    const std::vector<uint8_t>& stream() const { return m_stream; }
    void rewind() { m_pos = 0; }

private:
    void parse(std::vector<uint8_t> file, const std::string& name);

    RecordingHeader m_header;
    std::vector<uint8_t> m_stream;
    size_t m_pos = 0;
};

}  // namespace viewer
