/*
 * Brings a rectangle's bytes into memory and through zlib, using buffers that the caller owns and
 * passes in again. A buffer keeps its size between calls, so only n or produced tells how many of
 * its bytes are valid. ReleaseAfter refers to two such buffers and must not outlive them.
 */
#include "core/viewer/RectBuffers.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

#include "core/rfb/Transport.h"
#include "core/rfb/ZlibInStream.h"

namespace viewer::rectbuf {

const uint8_t* readData(rfb::ByteSource& in, size_t n, std::vector<uint8_t>& buf) {
    if (const uint8_t* lent = in.borrow(n)) return lent;
    if (buf.size() >= n) {
        in.readExact(buf.data(), n);
        return buf.data();
    }
    // A length of 2.5 MiB with an empty buffer is read as 1, 1 and 0.5 MiB.
    for (size_t done = 0; done < n;) {
        const size_t part = std::min(n - done, kPiece);
        if (buf.size() < done + part) buf.resize(done + part);
        in.readExact(buf.data() + done, part);
        done += part;
    }
    return buf.data();
}

int inflateInto(rfb::InflateRecord& stream, const uint8_t* data, size_t n,
                std::vector<uint8_t>& out, size_t limit, size_t& produced) {
    produced = 0;
    const uint8_t* input = data;
    uint32_t inputLeft = static_cast<uint32_t>(std::min<size_t>(n, UINT32_MAX));
    for (;;) {
        // A buffer kept from a larger rectangle is used only up to limit.
        size_t usable = std::min(out.size(), limit);
        // Full: either the limit is reached or the buffer grows. From empty with a limit of 5 MiB
        // the sizes are 1, 2, 4 and 5 MiB.
        if (produced == usable) {
            if (usable == limit) return Z_OK;
            out.resize(std::min(limit, std::max(out.size() * 2, kPiece)));
            usable = out.size();
        }
        uint32_t room = static_cast<uint32_t>(
            std::min<size_t>(usable - produced, std::numeric_limits<uint32_t>::max()));
        const uint32_t inputBefore = inputLeft;
        const int ret = rfb::inflatePiece(stream, input, inputLeft, out.data() + produced, room);
        produced += room;
        if (ret != Z_OK) return ret;
        // All input taken and room to spare: zlib has flushed everything it had.
        if (inputLeft == 0 && produced < usable) return Z_OK;
        // Neither input nor output moved, so another round would repeat for ever.
        if (room == 0 && inputLeft == inputBefore) return Z_OK;
    }
}

ReleaseAfter::~ReleaseAfter() {
    if (m_a.capacity() > kKeptBytes) std::vector<uint8_t>().swap(m_a);
    if (m_b.capacity() > kKeptBytes) std::vector<uint8_t>().swap(m_b);
}

}  // namespace viewer::rectbuf
