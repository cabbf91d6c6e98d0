/*
 * Paints a background over the rectangle and then the subrectangles in stream order, so later ones
 * cover earlier ones. Each chunk of records is read before a Framebuffer::Update is opened, so
 * waiting for data does not hold one. When the update is not mapped, the records are still read,
 * which keeps the stream in step for the next rectangle.
 */
#include "core/viewer/RreDecoder.h"

#include <algorithm>

#include "core/rfb/Transport.h"
#include "core/util/Errors.h"
#include "core/viewer/Framebuffer.h"
#include "core/viewer/PixelCopy.h"

namespace viewer {

void RreDecoder::decode(const RectHeader& rect, rfb::ByteSource& in, Framebuffer& fb) {
    const int32_t x = rect.x, y = rect.y, w = rect.w, h = rect.h;
    fb.checkRect(x, y, w, h);
    const int32_t bpp = fb.bytesPerPixel();
    uint8_t head[8];
    in.readExact(head, 4 + static_cast<size_t>(bpp));
    const uint32_t nSubrects = pixels::be32(head);
    {
        Framebuffer::Update update(fb);
        if (update.mapped()) {
            Framebuffer::fillRect(update.pixels(), x, y, w, h, fb.pixelColor(head + 4));
        }
    }

    // With 4 bytes per pixel a record takes 8 bytes in the compact form and 12 otherwise.
    const size_t recordSize = static_cast<size_t>(bpp) + (m_compact ? 4 : 8);
    for (uint32_t done = 0; done < nSubrects;) {
        const uint32_t n = std::min(kRecordsPerChunk, nSubrects - done);
        m_buf.resize(n * recordSize);
        in.readExact(m_buf.data(), m_buf.size());
        done += n;

        Framebuffer::Update update(fb);
        if (!update.mapped()) continue;
        const uint8_t* rec = m_buf.data();
        for (uint32_t i = 0; i < n; ++i, rec += recordSize) {
            const uint32_t color = fb.pixelColor(rec);
            const uint8_t* geo = rec + bpp;
            const uint32_t sx = m_compact ? geo[0] : pixels::be16(geo);
            const uint32_t sy = m_compact ? geo[1] : pixels::be16(geo + 2);
            const uint32_t sw = m_compact ? geo[2] : pixels::be16(geo + 4);
            const uint32_t sh = m_compact ? geo[3] : pixels::be16(geo + 6);
            // Positions are relative to the rectangle. Each value is at most 65535, so the sums
            // cannot wrap: at width 100, sx 90 with sw 10 passes and sw 11 fails.
            if (sx + sw > static_cast<uint32_t>(w) || sy + sh > static_cast<uint32_t>(h)) {
                throw util::Error("Subrectangle outside its rectangle");
            }
            Framebuffer::fillRect(update.pixels(), x + static_cast<int32_t>(sx),
                                  y + static_cast<int32_t>(sy), static_cast<int32_t>(sw),
                                  static_cast<int32_t>(sh), color);
        }
    }
}

}  // namespace viewer
