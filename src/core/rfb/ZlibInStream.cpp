#include "core/rfb/ZlibInStream.h"

#include <algorithm>
#include <string>

#include "core/rfb/ZlibChunk.h"
#include "core/util/Errors.h"

namespace rfb {

namespace {

// Input is fed, and growing output reserved, in steps of this size.
constexpr size_t kStep = 32768;
// Largest output window handed to zlib at once (its counters are 32-bit).
constexpr size_t kMaxWindow = size_t{1} << 30;

[[noreturn]] void throwZlib(int code) { throw util::Error(zError(code)); }

[[noreturn]] void throwOverflow(size_t maxOutput) {
    throw util::Error("Inflated data exceeds " + std::to_string(maxOutput) + " bytes");
}

// Output appended to a vector. One byte beyond the cap is offered so that an overflow shows
// up as produced output instead of as an ambiguous full buffer.
class VectorSink {
public:
    VectorSink(std::vector<uint8_t>& out, size_t maxOutput)
        : m_out(out), m_start(out.size()), m_maxOutput(maxOutput) {}

    std::span<uint8_t> space() {
        const size_t left = m_maxOutput - (m_out.size() - m_start);
        const size_t room = left >= kStep ? kStep : left + 1;
        m_committed = m_out.size();
        m_out.resize(m_committed + room);
        return {m_out.data() + m_committed, room};
    }

    void commit(size_t produced) {
        m_out.resize(m_committed + produced);
        if (m_out.size() - m_start > m_maxOutput) throwOverflow(m_maxOutput);
    }

private:
    std::vector<uint8_t>& m_out;
    size_t m_start;
    size_t m_maxOutput;
    size_t m_committed = 0;
};

// Output written into a fixed buffer. Once it is full, a one-byte probe tells whether zlib
// still has output.
class BufferSink {
public:
    explicit BufferSink(std::span<uint8_t> out) : m_out(out) {}

    std::span<uint8_t> space() {
        if (m_written == m_out.size()) return {&m_probe, 1};
        return m_out.subspan(m_written, std::min(m_out.size() - m_written, kMaxWindow));
    }

    void commit(size_t produced) {
        if (produced > 0 && m_written == m_out.size()) throwOverflow(m_out.size());
        m_written += produced;
    }

    size_t written() const { return m_written; }

private:
    std::span<uint8_t> m_out;
    size_t m_written = 0;
    uint8_t m_probe = 0;
};

// Sync-flushed inflate of all input, then the finishing call(s).
template <typename Sink>
void inflateAll(z_stream& zs, std::span<const uint8_t> input, bool checkFinish, Sink& sink) {
    for (size_t offset = 0; offset < input.size(); offset += kStep) {
        // zlib does not write through next_in; its type lacks const only for old callers.
        zs.next_in = const_cast<Bytef*>(input.data() + offset);
        zs.avail_in = static_cast<uInt>(std::min(kStep, input.size() - offset));
        do {
            const std::span<uint8_t> space = sink.space();
            zs.next_out = space.data();
            zs.avail_out = static_cast<uInt>(space.size());
            const int ret = inflate(&zs, Z_SYNC_FLUSH);
            sink.commit(space.size() - zs.avail_out);
            if (ret == Z_NEED_DICT || (ret < 0 && ret != Z_BUF_ERROR)) throwZlib(ret);
            if (ret == Z_STREAM_END && zs.avail_in > 0) {
                throw util::Error("Data after the end of the zlib stream");
            }
            // No progress with input and room left: stop instead of spinning.
            if (ret == Z_BUF_ERROR && zs.avail_in > 0 && zs.avail_out > 0) throwZlib(ret);
        } while (zs.avail_in > 0 || zs.avail_out == 0);
    }

    // An unfinished stream answers Z_FINISH with Z_BUF_ERROR at once and stays usable, which
    // is what keeps a connection-long stream open between rectangles.
    zs.next_in = nullptr;
    zs.avail_in = 0;
    for (;;) {
        const std::span<uint8_t> space = sink.space();
        zs.next_out = space.data();
        zs.avail_out = static_cast<uInt>(space.size());
        const int ret = inflate(&zs, Z_FINISH);
        if (!checkFinish && ret < 0) {
            sink.commit(0);
            return;
        }
        sink.commit(space.size() - zs.avail_out);
        if (ret == Z_NEED_DICT || (ret < 0 && ret != Z_BUF_ERROR)) throwZlib(ret);
        if (ret == Z_BUF_ERROR && zs.avail_out > 0) throw util::Error("Truncated zlib stream");
        if (ret == Z_STREAM_END && zs.avail_out > 0) return;
    }
}

}  // namespace

ZlibInStream::ZlibInStream(int windowBits) {
    const int ret =
        windowBits != 0 ? inflateInit2(&m_zstream, windowBits) : inflateInit(&m_zstream);
    if (ret < 0) throwZlib(ret);
}

ZlibInStream::~ZlibInStream() { inflateEnd(&m_zstream); }

namespace {

std::vector<uint8_t> historyOf(const z_stream& zs) {
    std::vector<uint8_t> window(kMaxZlibHistory);
    uInt length = 0;
    // inflateGetDictionary only reads the state; zlib's signature lacks the const.
    if (inflateGetDictionary(const_cast<z_stream*>(&zs), window.data(), &length) != Z_OK) {
        length = 0;
    }
    window.resize(length);
    return window;
}

// A raw inflate stream with history as its window.
int resumeStream(z_stream& zs, std::span<const uint8_t> history) {
    int ret = inflateInit2(&zs, -MAX_WBITS);
    if (ret != Z_OK) return ret;
    if (!history.empty()) {
        ret = inflateSetDictionary(&zs, history.data(), static_cast<uInt>(history.size()));
        if (ret != Z_OK) inflateEnd(&zs);
    }
    return ret;
}

}  // namespace

ZlibHistory ZlibInStream::history() const { return historyOf(m_zstream); }

std::unique_ptr<ZlibInStream> ZlibInStream::resumed(std::span<const uint8_t> history) {
    if (history.size() > kMaxZlibHistory) throwZlib(Z_STREAM_ERROR);
    auto stream = std::make_unique<ZlibInStream>(-MAX_WBITS);
    // A raw stream takes its window right after the start.
    if (!history.empty()) {
        const int ret = inflateSetDictionary(&stream->m_zstream, history.data(),
                                             static_cast<uInt>(history.size()));
        if (ret != Z_OK) throwZlib(ret);
    }
    return stream;
}

void ZlibInStream::decompressStream(std::span<const uint8_t> inStream,
                                    std::vector<uint8_t>& outStream, bool checkFinish,
                                    size_t maxOutput) {
    VectorSink sink(outStream, maxOutput);
    inflateAll(m_zstream, inStream, checkFinish, sink);
}

size_t ZlibInStream::decompressInto(std::span<const uint8_t> inStream, std::span<uint8_t> outBuffer,
                                    bool checkFinish) {
    BufferSink sink(outBuffer);
    inflateAll(m_zstream, inStream, checkFinish, sink);
    return sink.written();
}

void ZlibInStream::setInput(std::span<const uint8_t> inStream) {
    // zlib does not write through next_in; its type lacks const only for old callers.
    m_zstream.next_in = const_cast<Bytef*>(inStream.data());
    m_zstream.avail_in = static_cast<uInt>(inStream.size());
}

size_t ZlibInStream::inflateSome(std::span<uint8_t> out) {
    if (out.empty()) return 0;
    m_zstream.next_out = out.data();
    m_zstream.avail_out = static_cast<uInt>(std::min(out.size(), kMaxWindow));
    const uInt room = m_zstream.avail_out;
    const int ret = inflate(&m_zstream, Z_SYNC_FLUSH);
    const size_t produced = room - m_zstream.avail_out;
    if (ret == Z_NEED_DICT || (ret < 0 && ret != Z_BUF_ERROR)) throwZlib(ret);
    if (ret == Z_STREAM_END && m_zstream.avail_in > 0) {
        throw util::Error("Data after the end of the zlib stream");
    }
    // No progress with input and room left: stop instead of spinning.
    if (ret == Z_BUF_ERROR && m_zstream.avail_in > 0 && m_zstream.avail_out > 0) throwZlib(ret);
    return produced;
}

int inflateChunk(rfb::InflateRecord& stream, const uint8_t* input, uint32_t inputLength,
                 uint8_t* output, uint32_t& outputLength, int flush) {
    return rfb::detail::zlibChunk(
        stream.m_stream, stream.m_state, [](z_stream& zs) { return inflateInit(&zs); }, inflate,
        inflateEnd, input, inputLength, output, outputLength, flush);
}

int inflatePiece(rfb::InflateRecord& stream, const uint8_t*& input, uint32_t& inputLength,
                 uint8_t* output, uint32_t& outputLength) {
    using State = InflateRecord::State;
    z_stream& zs = stream.m_stream;
    if (stream.m_state == State::Ended) {
        outputLength = 0;
        return Z_STREAM_ERROR;
    }
    if (stream.m_state == State::Unset) {
        zs = z_stream{};
        const int ret = inflateInit(&zs);
        if (ret != Z_OK) {
            outputLength = 0;
            return ret;
        }
        stream.m_state = State::Open;
    }
    zs.next_in = const_cast<Bytef*>(input);
    zs.avail_in = inputLength;
    zs.next_out = output;
    zs.avail_out = outputLength;
    int ret = inflate(&zs, Z_SYNC_FLUSH);
    // No progress possible is zlib's Z_BUF_ERROR; the stream itself is fine.
    if (ret == Z_BUF_ERROR) ret = Z_OK;
    outputLength -= zs.avail_out;
    input += inputLength - zs.avail_in;
    inputLength = zs.avail_in;
    if (ret != Z_OK && ret != Z_STREAM_END) {
        inflateEnd(&zs);
        stream.m_state = State::Ended;
    }
    return ret;
}

InflateRecord::~InflateRecord() {
    if (m_state == State::Open) inflateEnd(&m_stream);
}

void InflateRecord::reset() {
    if (m_state == State::Open) inflateEnd(&m_stream);
    m_stream = z_stream{};
    m_state = State::Unset;
}

ZlibHistory InflateRecord::history() const {
    if (m_state != State::Open) return std::nullopt;
    return historyOf(m_stream);
}

bool InflateRecord::resume(const ZlibHistory& history) {
    reset();
    if (!history) return true;
    if (history->size() > kMaxZlibHistory || resumeStream(m_stream, *history) != Z_OK) {
        m_stream = z_stream{};
        return false;
    }
    m_state = State::Open;
    return true;
}

}  // namespace rfb
