#include "core/viewer/ZlibDecoder.h"

#include <zlib.h>

#include <algorithm>
#include <string>

#include "core/rfb/Transport.h"
#include "core/util/Errors.h"
#include "core/viewer/Framebuffer.h"
#include "core/viewer/PixelCopy.h"
#include "core/viewer/RectBuffers.h"

namespace viewer {

void ZlibDecoder::decode(const RectHeader& rect, rfb::ByteSource& in, Framebuffer& fb) {
    const int32_t x = rect.x, y = rect.y, w = rect.w, h = rect.h;
    fb.checkRect(x, y, w, h);
    const int32_t bpp = fb.bytesPerPixel();
    uint8_t lenBytes[4];
    in.readExact(lenBytes, sizeof lenBytes);
    const uint32_t n = pixels::be32(lenBytes);
    if (n > kMaxCompressedSize) throw util::Error("Zlib decoder: illegal compressed data size");
    const rectbuf::ReleaseAfter release(m_in, m_out);
    const uint8_t* compressed = rectbuf::readData(in, n, m_in);

    // checkRect keeps the rectangle inside the framebuffer, so this is at most 128 MiB; m_out
    // grows only as far as the data inflates. One byte more than expected is allowed so that
    // surplus data shows up as produced output.
    const size_t expected = static_cast<size_t>(w) * h * bpp;
    if (expected == 0 && n == 0) return;
    size_t produced = 0;
    const int ret = rectbuf::inflateInto(m_inflater, compressed, n, m_out, expected + 1, produced);
    // A server that finished its stream has nothing more to say on it: draw nothing.
    if (ret == Z_STREAM_END) return;
    if (ret != Z_OK) throw util::Error(std::string("Zlib decoder: ") + zError(ret));
    if (produced != expected) throw util::Error("Zlib decoder: wrong inflated data size");

    Framebuffer::Update update(fb);
    if (!update.mapped()) return;
    MappedPixels& px = update.pixels();
    const int32_t x0 = std::max(x, 0), x1 = std::min(x + w, px.width);
    const int32_t y0 = std::max(y, 0), y1 = std::min(y + h, px.height);
    if (x0 >= x1 || y0 >= y1) return;
    const size_t rowBytes = static_cast<size_t>(w) * bpp;
    const std::vector<uint32_t>& palette = fb.palette();
    for (int32_t row = y0; row < y1; ++row) {
        const uint8_t* src = m_out.data() + (row - y) * rowBytes + (x0 - x) * bpp;
        uint32_t* dst = px.row(row);
        if (bpp == 1) {
            for (int32_t col = x0; col < x1; ++col) dst[col] = Framebuffer::opaque(palette[*src++]);
        } else {
            pixels::copyOpaque(dst + x0, src, static_cast<size_t>(x1 - x0));
        }
    }
    px.dirty.unite({x0, y0, x1 - x0, y1 - y0});
}

}  // namespace viewer

namespace viewer {

std::vector<rfb::ZlibHistory> ZlibDecoder::streams() const { return {m_inflater.history()}; }

void ZlibDecoder::resumeStreams(const std::vector<rfb::ZlibHistory>& streams) {
    if (streams.size() != 1 || !m_inflater.resume(streams[0])) {
        throw util::Error("Damaged decoder state");
    }
}

}  // namespace viewer
