// The Zlib (RFC 6143 §7.7.5) and ZRLE (§7.7.6) decoders of TVncCanvas.
#include <zlib.h>

#include <algorithm>
#include <string>

#include "core/util/Errors.h"
#include "core/viewer/VncCanvas.h"

namespace {

// Largest compressed length accepted for one Zlib or ZRLE rectangle.
constexpr uint32_t kMaxCompressedSize = 0x4000000;  // 64 MiB
constexpr int32_t kZrleTile = 64;
// A run never covers more than one tile; longer lengths stop accumulating here.
constexpr int64_t kMaxRun = kZrleTile * kZrleTile;

[[noreturn]] void throwRunOverflow() {
    throw util::Error("ZRLE decoder: assertion failed (len <= end-ptr)");
}

[[noreturn]] void throwPaletteIndex() {
    throw util::Error("ZRLE decoder: palette index beyond the palette");
}

}  // namespace

void TVncCanvas::handleZlibRect(int32_t x, int32_t y, int32_t w, int32_t h) {
    // Runs before the sizes are used for buffers and offsets below.
    checkRect(x, y, w, h);
    uint8_t lenBytes[4];
    readBytes(lenBytes, sizeof lenBytes);
    // The length is big-endian: the bytes 00 00 01 00 mean 256.
    const uint32_t n = uint32_t{lenBytes[0]} << 24 | uint32_t{lenBytes[1]} << 16 |
                       uint32_t{lenBytes[2]} << 8 | lenBytes[3];
    if (n > kMaxCompressedSize) throw util::Error("Zlib decoder: illegal compressed data size");
    m_zlibIn.resize(n);
    readBytes(m_zlibIn.data(), n);

    // checkRect keeps the rectangle inside the framebuffer, so this is at most 1 GiB. One byte
    // more than expected is offered so that surplus data shows up as produced output.
    const size_t expected = static_cast<size_t>(w) * h * bytesPerPixel;
    // An empty rectangle with compressed bytes still goes through the inflater, because skipping
    // them would put the stream out of step for the next rectangle.
    if (expected == 0 && n == 0) return;
    m_zlibOut.resize(expected + 1);
    uint32_t produced = static_cast<uint32_t>(m_zlibOut.size());
    // zlibInflater lives on between rectangles, since later data may refer back to earlier output.
    // Each rectangle with data must therefore be inflated, drawn or not.
    const int ret =
        inflateChunk(zlibInflater, m_zlibIn.data(), n, m_zlibOut.data(), produced, Z_SYNC_FLUSH);
    // A server that finished its stream has nothing more to say on it: draw nothing.
    if (ret == Z_STREAM_END) return;
    if (ret != Z_OK) throw util::Error(std::string("Zlib decoder: ") + zError(ret));
    // A 10x10 rectangle at 4 bytes per pixel expects 400 bytes and offers 401, so both 399 and 401
    // produced bytes are refused.
    if (produced != expected) throw util::Error("Zlib decoder: wrong inflated data size");

    PixelUpdate update(*this, false);
    if (!update.mapped()) return;
    viewer::MappedPixels& pixels = update.pixels();
    // Clipped to the mapped bitmap, whose size is taken as it is now; x1 and y1 are exclusive.
    const int32_t x0 = std::max(x, 0), x1 = std::min(x + w, pixels.width);
    const int32_t y0 = std::max(y, 0), y1 = std::min(y + h, pixels.height);
    if (x0 >= x1 || y0 >= y1) return;
    const size_t rowBytes = static_cast<size_t>(w) * bytesPerPixel;
    for (int32_t row = y0; row < y1; ++row) {
        // Rows are laid out by the full rectangle width, so the offset skips the rows above the
        // clip and the columns left of it.
        const uint8_t* src = m_zlibOut.data() + (row - y) * rowBytes + (x0 - x) * bytesPerPixel;
        uint32_t* dst = pixels.row(row);
        if (bytesPerPixel == 1) {
            for (int32_t col = x0; col < x1; ++col) dst[col] = jc2dc(colorPalette[*src++]);
        } else {
            // The fourth byte of each pixel is padding and is stepped over.
            for (int32_t col = x0; col < x1; ++col, src += 4)
                dst[col] = i2dc(src[2], src[1], src[0]);
        }
    }
    pixels.dirty.unite({x0, y0, x1 - x0, y1 - y0});
}

void TVncCanvas::handleZRLERect(int32_t x, int32_t y, int32_t w, int32_t h) {
    checkRect(x, y, w, h);
    uint8_t lenBytes[4];
    readBytes(lenBytes, sizeof lenBytes);
    const uint32_t n = uint32_t{lenBytes[0]} << 24 | uint32_t{lenBytes[1]} << 16 |
                       uint32_t{lenBytes[2]} << 8 | lenBytes[3];
    if (n > kMaxCompressedSize) throw util::Error("ZRLE decoder: illegal compressed data size");
    m_zlibIn.resize(n);
    readBytes(m_zlibIn.data(), n);

    // Created once and kept, because the ZRLE data of a connection forms one zlib stream; a new
    // object per rectangle would lose the history later data refers to.
    if (!zrleDCStream) zrleDCStream = std::make_unique<TZlibInStream>(47);
    // The most a rectangle can need: per tile a sub-encoding byte and a 127-entry palette, per
    // pixel at most four bytes (a CPIXEL and a run byte, or two bytes of palette RLE).
    const size_t tiles =
        static_cast<size_t>((w + kZrleTile - 1) / kZrleTile) * ((h + kZrleTile - 1) / kZrleTile);
    // Limits what a small compressed block can expand to. A 65x64 rectangle has 2 tiles: 2 * 382 +
    // 65 * 64 * 4 = 17404 bytes.
    const size_t maxOutput = tiles * (1 + 127 * 3) + static_cast<size_t>(w) * h * 4;
    zrleOutStream.clear();
    // The read position belongs to the buffer just cleared, so the two are reset together.
    m_zrlePos = 0;
    try {
        zrleDCStream->ZDecompressStream(m_zlibIn, zrleOutStream, false, maxOutput);
    } catch (const util::Error& e) {
        throw util::Error(std::string("ZRLE decoder: ") + e.what());
    }

    // The data has been inflated either way, so the stream stays in step when nothing is drawn.
    PixelUpdate update(*this, false);
    if (!update.mapped()) return;
    viewer::MappedPixels& pixels = update.pixels();
    if (zrleTilePixels.size() < static_cast<size_t>(kZrleTile * kZrleTile)) {
        zrleTilePixels.resize(kZrleTile * kZrleTile);
    }
    for (int32_t ty = y; ty < y + h; ty += kZrleTile) {
        // Tiles at the right and bottom edges are smaller: a height of 100 gives tiles of 64 and
        // 36.
        const int32_t th = std::min(kZrleTile, y + h - ty);
        for (int32_t tx = x; tx < x + w; tx += kZrleTile) {
            const int32_t tw = std::min(kZrleTile, x + w - tx);
            // The top bit selects run lengths, the low seven give the palette size: 0x05 is packed
            // indices over 5 colours, 0x82 is runs over 2, and 0 is raw pixels.
            const uint8_t s = *zrleTake(1);
            const bool rle = (s & 0x80) != 0;
            const int32_t palSize = s & 0x7F;
            readZrlePalette(m_zrlePalette.data(), palSize);
            // A single colour fills the tile and no pixel data follows, so the tile buffer is not
            // needed.
            if (palSize == 1) {
                drawRect(tx, ty, tw, th, m_zrlePalette[0], pixels);
                continue;
            }
            if (!rle) {
                if (palSize == 0) {
                    readZrleRawPixels(tw, th);
                } else {
                    readZrlePackedPixels(tw, th, m_zrlePalette.data(), palSize);
                }
            } else if (palSize == 0) {
                readZrlePlainRLEPixels(tw, th);
            } else {
                readZrlePackedRLEPixels(tw, th, m_zrlePalette.data(), palSize);
            }
            handleUpdatedZrleTile(tx, ty, tw, th, pixels);
        }
    }
}

// Each read of the inflated data passes through here. The position never exceeds the size, so the
// subtraction cannot wrap. The returned pointer is good until the buffer is next cleared.
const uint8_t* TVncCanvas::zrleTake(size_t n) {
    if (zrleOutStream.size() - m_zrlePos < n) {
        throw util::Error("ZRLE decoder: unexpected end of data");
    }
    const uint8_t* p = zrleOutStream.data() + m_zrlePos;
    m_zrlePos += n;
    return p;
}

uint32_t TVncCanvas::readPixel() {
    if (bytesPerPixel == 1) return *zrleTake(1);
    // Three bytes, lowest first: 10 20 30 in hex give 0x302010.
    const uint8_t* p = zrleTake(3);
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
}

uint32_t TVncCanvas::zrleColor(uint32_t value) const {
    return bytesPerPixel == 1 ? jc2dc(colorPalette[value & 0xFF]) : jc2dc(value);
}

// Takes the bytes for all pixels in one step, so short data throws before anything is written. The
// results are ready to draw, so palettes need no conversion per pixel later.
void TVncCanvas::readPixels(uint32_t* dst, int32_t count) {
    if (bytesPerPixel == 1) {
        const uint8_t* p = zrleTake(count);
        for (int32_t i = 0; i < count; ++i) dst[i] = jc2dc(colorPalette[p[i]]);
    } else {
        const uint8_t* p = zrleTake(static_cast<size_t>(count) * 3);
        for (int32_t i = 0; i < count; ++i, p += 3) dst[i] = i2dc(p[2], p[1], p[0]);
    }
}

void TVncCanvas::readZrlePalette(uint32_t* palette, int32_t palSize) {
    readPixels(palette, palSize);
}

void TVncCanvas::readZrleRawPixels(int32_t tw, int32_t th) {
    readPixels(zrleTilePixels.data(), tw * th);
}

void TVncCanvas::readZrlePackedPixels(int32_t tw, int32_t th, const uint32_t* palette,
                                      int32_t palSize) {
    // The smallest index width that fits: 5 colours need 4 bits. Sizes from 17 to 127 are read
    // with whole bytes.
    const int32_t bits = palSize == 2 ? 1 : palSize <= 4 ? 2 : palSize <= 16 ? 4 : 8;
    const uint32_t mask = (1u << bits) - 1;
    // Every row starts on a fresh byte.
    const size_t rowBytes = (static_cast<size_t>(tw) * bits + 7) / 8;
    const uint8_t* data = zrleTake(rowBytes * th);
    uint32_t* out = zrleTilePixels.data();
    for (int32_t row = 0; row < th; ++row, data += rowBytes) {
        for (int32_t col = 0; col < tw; ++col) {
            const int32_t bit = col * bits;
            // The leftmost pixel sits in the highest bits: column 1 at 2 bits starts at bit 2 and
            // is shifted right by 8 - 2 - 2 = 4.
            const uint32_t index = (data[bit >> 3] >> (8 - bits - (bit & 7))) & mask;
            // A palette of 3 is read with 2 bits, so the index 3 can occur without having a
            // colour.
            if (index >= static_cast<uint32_t>(palSize)) throwPaletteIndex();
            *out++ = palette[index];
        }
    }
}

int32_t TVncCanvas::readZrleRunLength() {
    // The length is one more than the sum of the bytes, and a byte other than 255 ends it: 255, 10
    // gives 266.
    int64_t len = 1;
    for (;;) {
        const uint8_t b = *zrleTake(1);
        len += b;
        if (b != 255) break;
        if (len > kMaxRun) throwRunOverflow();
    }
    // The cap of 4097 is still larger than a full tile of 4096 pixels, so the callers' check
    // rejects it.
    return static_cast<int32_t>(std::min(len, kMaxRun + 1));
}

void TVncCanvas::readZrlePlainRLEPixels(int32_t tw, int32_t th) {
    uint32_t* p = zrleTilePixels.data();
    uint32_t* const end = p + static_cast<size_t>(tw) * th;
    while (p < end) {
        const uint32_t color = zrleColor(readPixel());
        const int32_t len = readZrleRunLength();
        // Checked before filling, since a run may cross rows of the tile but not its end.
        if (len > end - p) throwRunOverflow();
        p = std::fill_n(p, len, color);
    }
}

void TVncCanvas::readZrlePackedRLEPixels(int32_t tw, int32_t th, const uint32_t* palette,
                                         int32_t palSize) {
    uint32_t* p = zrleTilePixels.data();
    uint32_t* const end = p + static_cast<size_t>(tw) * th;
    while (p < end) {
        const uint8_t b = *zrleTake(1);
        const int32_t index = b & 0x7F;
        if (index >= palSize) throwPaletteIndex();
        // Without the top bit the byte stands for one pixel: 0x03 is colour 3 once, while 0x83
        // followed by 4 is colour 3 five times.
        const int32_t len = (b & 0x80) != 0 ? readZrleRunLength() : 1;
        if (len > end - p) throwRunOverflow();
        p = std::fill_n(p, len, palette[index]);
    }
}

void TVncCanvas::handleUpdatedZrleTile(int32_t x, int32_t y, int32_t w, int32_t h,
                                       viewer::MappedPixels& pixels) {
    // The readers store the pixels without gaps, so a row in the buffer is w pixels long, not 64.
    drawBmp(x, y, zrleTilePixels.data(), w, h, pixels);
}
