/*
 * Paints one rectangle tile by tile, left to right and top to bottom, from the byte stream into
 * the framebuffer. decode checks the rectangle and resets both colours, then decodeTile consumes
 * one tile's bytes. Since m_bg and m_fg persist between tiles, no tile can be skipped or decoded
 * out of order.
 */
#include "core/viewer/HextileDecoder.h"

#include <algorithm>

#include "core/rfb/Transport.h"
#include "core/util/Errors.h"
#include "core/viewer/Framebuffer.h"

namespace viewer {

namespace {

constexpr uint8_t kRaw = 1;
constexpr uint8_t kBackgroundSpecified = 2;
constexpr uint8_t kForegroundSpecified = 4;
constexpr uint8_t kAnySubrects = 8;
constexpr uint8_t kSubrectsColoured = 16;
constexpr int32_t kTile = 16;

}  // namespace

void HextileDecoder::decode(const RectHeader& rect, rfb::ByteSource& in, Framebuffer& fb) {
    const int32_t x = rect.x, y = rect.y, w = rect.w, h = rect.h;
    fb.checkRect(x, y, w, h);
    m_bg = Framebuffer::rgb(0, 0, 0);
    m_fg = Framebuffer::rgb(0, 0, 0);
    // Tiles at the right and bottom edges are cut to what is left: a width of 40 gives tiles of
    // 16, 16 and 8.
    for (int32_t ty = y; ty < y + h; ty += kTile) {
        const int32_t th = std::min(kTile, y + h - ty);
        for (int32_t tx = x; tx < x + w; tx += kTile) {
            decodeTile(tx, ty, std::min(kTile, x + w - tx), th, in, fb);
        }
    }
}

void HextileDecoder::decodeTile(int32_t tx, int32_t ty, int32_t tw, int32_t th, rfb::ByteSource& in,
                                Framebuffer& fb) {
    const int32_t bpp = fb.bytesPerPixel();
    uint8_t subencoding = 0;
    in.readExact(&subencoding, 1);
    // A raw tile ignores the other flag bits and leaves both colours as they were for the next
    // tile.
    if (subencoding & kRaw) {
        m_raw.decodeRect(tx, ty, tw, th, in, fb);
        return;
    }
    uint8_t pixel[4];
    if (subencoding & kBackgroundSpecified) {
        in.readExact(pixel, static_cast<size_t>(bpp));
        m_bg = fb.pixelColor(pixel);
    }
    if (subencoding & kForegroundSpecified) {
        in.readExact(pixel, static_cast<size_t>(bpp));
        m_fg = fb.pixelColor(pixel);
    }
    const bool coloured = (subencoding & kSubrectsColoured) != 0;
    const size_t recordSize = coloured ? static_cast<size_t>(bpp) + 2 : 2;
    uint8_t count = 0;
    if (subencoding & kAnySubrects) in.readExact(&count, 1);
    // At most 255 records of at most 6 bytes: the capacity is reused across tiles.
    m_buf.resize(count * recordSize);
    in.readExact(m_buf.data(), m_buf.size());

    // All records are read before the Update is opened. If it is not mapped, the loop still checks
    // the geometry and keeps m_fg current.
    Framebuffer::Update update(fb);
    if (update.mapped()) Framebuffer::fillRect(update.pixels(), tx, ty, tw, th, m_bg);
    const uint8_t* rec = m_buf.data();
    for (int32_t i = 0; i < count; ++i, rec += recordSize) {
        // The colour carries over to later subrectangles and tiles even when nothing is drawn.
        if (coloured) m_fg = fb.pixelColor(rec);
        const uint8_t* geo = coloured ? rec + bpp : rec;
        // Each byte packs two 4-bit values, with sizes stored less one: 0x21 0x43 means x 2, y 1,
        // width 5, height 4.
        const int32_t sx = geo[0] >> 4, sy = geo[0] & 15;
        const int32_t sw = (geo[1] >> 4) + 1, sh = (geo[1] & 15) + 1;
        if (sx + sw > tw || sy + sh > th) throw util::Error("Subrectangle outside its rectangle");
        if (update.mapped()) Framebuffer::fillRect(update.pixels(), tx + sx, ty + sy, sw, sh, m_fg);
    }
}

}  // namespace viewer
