#include "core/rfb/ZlibOutStream.h"

#include <algorithm>

#include "core/rfb/ZlibChunk.h"
#include "core/util/Errors.h"

namespace rfb {

namespace {

// Input is fed, and output reserved, in steps of this size.
constexpr size_t kStep = 32768;

[[noreturn]] void throwZlib(int code) { throw util::Error(zError(code)); }

int initDeflate(z_stream& zs, int windowBits) {
    if (windowBits == 0) return deflateInit(&zs, Z_DEFAULT_COMPRESSION);
    return deflateInit2(&zs, 1, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY);
}

// One deflate call into a fresh kStep of outStream; keeps the produced bytes when keep is
// set. Returns zlib's result.
int deflateStep(z_stream& zs, std::vector<uint8_t>& outStream, int flush, bool keep) {
    const size_t start = outStream.size();
    outStream.resize(start + kStep);
    zs.next_out = outStream.data() + start;
    zs.avail_out = kStep;
    const int ret = deflate(&zs, flush);
    outStream.resize(keep ? start + kStep - zs.avail_out : start);
    return ret;
}

}  // namespace

ZlibOutStream::ZlibOutStream(int windowBits) {
    const int ret = initDeflate(m_zstream, windowBits);
    if (ret < 0) throwZlib(ret);
}

ZlibOutStream::~ZlibOutStream() { deflateEnd(&m_zstream); }

void ZlibOutStream::compressStream(std::span<const uint8_t> inStream,
                                   std::vector<uint8_t>& outStream, bool checkFinish) {
    if (m_finished) throw util::Error("zlib stream already finished");
    m_finished = true;

    for (size_t offset = 0; offset < inStream.size(); offset += kStep) {
        // zlib does not write through next_in; its type lacks const only for old callers.
        m_zstream.next_in = const_cast<Bytef*>(inStream.data() + offset);
        m_zstream.avail_in = static_cast<uInt>(std::min(kStep, inStream.size() - offset));
        do {
            const int ret = deflateStep(m_zstream, outStream, Z_SYNC_FLUSH, true);
            // Z_BUF_ERROR only says that a repeated flush had nothing left to write.
            if (ret < 0 && (ret != Z_BUF_ERROR || m_zstream.avail_in > 0)) throwZlib(ret);
        } while (m_zstream.avail_in > 0 || m_zstream.avail_out == 0);
    }

    m_zstream.next_in = nullptr;
    m_zstream.avail_in = 0;
    if (!checkFinish) {
        // Finishing output is made but not sent: the peer keeps its inflater open.
        deflateStep(m_zstream, outStream, Z_FINISH, false);
        return;
    }
    for (;;) {
        const int ret = deflateStep(m_zstream, outStream, Z_FINISH, true);
        if (ret < 0 && (ret != Z_BUF_ERROR || m_zstream.avail_out > 0)) throwZlib(ret);
        if (ret == Z_STREAM_END && m_zstream.avail_out > 0) return;
    }
}

int deflateChunk(rfb::DeflateRecord& stream, const uint8_t* input, uint32_t inputLength,
                 uint8_t* output, uint32_t& outputLength, int flush, int windowBits) {
    return rfb::detail::zlibChunk(
        stream.m_stream, stream.m_state,
        [windowBits](z_stream& zs) { return initDeflate(zs, windowBits); }, deflate, deflateEnd,
        input, inputLength, output, outputLength, flush);
}

DeflateRecord::~DeflateRecord() {
    if (m_state == State::Open) deflateEnd(&m_stream);
}

void DeflateRecord::reset() {
    if (m_state == State::Open) deflateEnd(&m_stream);
    m_stream = z_stream{};
    m_state = State::Unset;
}

}  // namespace rfb
