/*
 * Decodes a rectangle in bands of rows, picking a way in for each: bytes the source lends are
 * converted where they lie, 32-bit rows already at hand are read into the framebuffer itself, and
 * the rest goes through m_buf. Each path consumes exactly the bytes of the rows it handles before
 * moving row on, so the stream stays in step. The direct path's Update goes out of scope before
 * the buffered read, which may have to wait for data.
 */
#include "core/viewer/RawDecoder.h"

#include <algorithm>

#include "core/rfb/Transport.h"
#include "core/viewer/Framebuffer.h"
#include "core/viewer/PixelCopy.h"

namespace viewer {

void RawDecoder::decode(const RectHeader& rect, rfb::ByteSource& in, Framebuffer& fb) {
    decodeRect(rect.x, rect.y, rect.w, rect.h, in, fb);
}

void RawDecoder::decodeRect(int32_t x, int32_t y, int32_t w, int32_t h, rfb::ByteSource& in,
                            Framebuffer& fb) {
    fb.checkRect(x, y, w, h);
    // Past this line rowBytes and h are at least 1, as the division and the clamp below need.
    if (w == 0 || h == 0) return;
    const int32_t bpp = fb.bytesPerPixel();
    const size_t rowBytes = static_cast<size_t>(w) * bpp;
    // With 1920 pixels of 4 bytes a row takes 7680 bytes, so a chunk is 262144 / 7680 = 34 rows; a
    // row larger than kChunkBytes still gives 1.
    const int32_t chunkRows =
        static_cast<int32_t>(std::clamp<size_t>(kChunkBytes / rowBytes, 1, static_cast<size_t>(h)));

    const std::vector<uint32_t>& palette = fb.palette();
    // Rows of pixel values into the framebuffer as opaque colours.
    const auto draw = [&](const uint8_t* src, int32_t row, int32_t n) {
        Framebuffer::Update update(fb);
        // The bytes are consumed by now: without a mapping the rows are not drawn, but the stream
        // position stays right.
        if (!update.mapped()) return;
        MappedPixels& px = update.pixels();
        for (int32_t i = 0; i < n; ++i, src += rowBytes) {
            uint32_t* dst = px.row(row + i) + x;
            if (bpp == 4) {
                pixels::copyOpaque(dst, src, static_cast<size_t>(w));
            } else {
                for (int32_t j = 0; j < w; ++j) dst[j] = Framebuffer::opaque(palette[src[j]]);
            }
        }
        px.dirty.unite({x, row, w, n});
    };

    for (int32_t row = y; row < y + h;) {
        const int32_t n = std::min(chunkRows, y + h - row);
        // A source in memory lends its bytes: one pass from there into the framebuffer.
        if (const uint8_t* src = in.borrow(n * rowBytes)) {
            draw(src, row, n);
            row += n;
            continue;
        }
        // 32-bit pixels are the framebuffer's ARGB words but for the alpha byte: rows that
        // have arrived already are read straight into it.
        if (bpp == 4) {
            // Whole rows only: 20000 bytes at hand with rows of 7680 give 2.
            const int32_t ready = static_cast<int32_t>(
                std::min<size_t>(in.bytesAtHand(n * rowBytes) / rowBytes, static_cast<size_t>(n)));
            if (ready > 0) {
                Framebuffer::Update update(fb);
                MappedPixels& px = update.pixels();
                if (update.mapped() && x + w <= px.width && row + ready <= px.height) {
                    if (x == 0 && w == px.width) {
                        in.readExact(reinterpret_cast<uint8_t*>(px.row(row)), ready * rowBytes);
                        pixels::makeOpaque(px.row(row), static_cast<size_t>(ready) * w);
                    } else {
                        for (int32_t i = 0; i < ready; ++i) {
                            uint32_t* dst = px.row(row + i) + x;
                            in.readExact(reinterpret_cast<uint8_t*>(dst), rowBytes);
                            pixels::makeOpaque(dst, static_cast<size_t>(w));
                        }
                    }
                    px.dirty.unite({x, row, w, ready});
                    row += ready;
                    continue;
                }
            }
        }
        if (m_buf.size() < static_cast<size_t>(n) * rowBytes) {
            m_buf.resize(static_cast<size_t>(chunkRows) * rowBytes);
        }
        in.readExact(m_buf.data(), static_cast<size_t>(n) * rowBytes);
        draw(m_buf.data(), row, n);
        row += n;
    }
}

}  // namespace viewer
