// Raw, CopyRect, RRE, CoRRE and Hextile: RFC 6143 §7.7.1 to §7.7.4.
#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "core/net/TcpClient.h"
#include "core/rfb/Connection.h"
#include "core/rfb/Transport.h"
#include "core/util/Errors.h"
#include "core/viewer/VncCanvas.h"

// 32-bit pixels are read as little-endian words.
static_assert(std::endian::native == std::endian::little);

namespace {

// The first five values are bits of the byte that opens a Hextile tile and can be combined: 26 is
// 2 + 8 + 16, a background colour, then subrectangles that each bring their own colour. The last
// value is the side of a full tile in pixels.
constexpr int32_t kHextileRaw = 1;
constexpr int32_t kHextileBackgroundSpecified = 2;
constexpr int32_t kHextileForegroundSpecified = 4;
constexpr int32_t kHextileAnySubrects = 8;
constexpr int32_t kHextileSubrectsColoured = 16;
constexpr int32_t kHextileTile = 16;

// May be thrown while a PixelUpdate is in scope; its destructor then releases the framebuffer
// lock. Subrectangles drawn before the bad one stay in the framebuffer.
[[noreturn]] void badSubrect() { throw util::Error("Subrectangle outside its rectangle"); }

// Most significant byte first, as the protocol sends its integers: 0x01 0x2C gives 300.
uint32_t be16(const uint8_t* p) { return uint32_t{p[0]} << 8 | p[1]; }

constexpr uint32_t kOpaque = 0xFF000000u;

// Sets the alpha byte of n words; blocks of eight are one loop the compiler vectorises.
void makeOpaque(uint32_t* p, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        for (size_t k = 0; k < 8; ++k) p[i + k] |= kOpaque;
    }
    for (; i < n; ++i) p[i] |= kOpaque;
}

// n 32-bit pixels (blue, green, red, unused) as opaque ARGB words.
void copyOpaque(uint32_t* dst, const uint8_t* src, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint32_t block[8];
        // Goes through memcpy because src is a byte pointer with no promised alignment for 32-bit
        // reads.
        std::memcpy(block, src + i * 4, sizeof block);
        for (size_t k = 0; k < 8; ++k) dst[i + k] = block[k] | kOpaque;
    }
    for (; i < n; ++i) {
        uint32_t v;
        std::memcpy(&v, src + i * 4, sizeof v);
        dst[i] = v | kOpaque;
    }
}

}  // namespace

// Works through the rectangle in chunks of rows. Each pass either reads rows that have already
// arrived directly into the framebuffer, or waits for a whole chunk in m_readBuf and converts it
// afterwards. With paint false the bytes are still consumed, so the stream stays at the start of
// the next rectangle. Hextile uses this method for its raw tiles.
void TVncCanvas::handleRawRect(int32_t x, int32_t y, int32_t w, int32_t h, bool paint) {
    checkRect(x, y, w, h);
    // An empty rectangle has no data. Leaving here also keeps rowBytes from being zero in the
    // division below and h from falling under the clamp's lower bound of 1.
    if (w == 0 || h == 0) return;
    const size_t rowBytes = static_cast<size_t>(w) * bytesPerPixel;
    // Chunks of at most 1/1.2 of the transport's ring, so each read fits its buffer.
    const size_t fit = static_cast<size_t>(static_cast<double>(ringSize()) / (1.2 * rowBytes));
    // At least one row, even if a row is larger than the ring, and at most the whole rectangle.
    // For example, a 65536-byte ring and 1000 pixels of 4 bytes give 65536 / 4800, so 13 rows.
    const int32_t chunkRows =
        static_cast<int32_t>(std::clamp<size_t>(fit, 1, static_cast<size_t>(h)));

    for (int32_t row = y; row < y + h;) {
        int32_t n = std::min(chunkRows, y + h - row);
        // 32-bit pixels are blue, green, red, unused: the framebuffer's ARGB words but for the
        // alpha byte. Rows whose bytes have arrived already are read straight into the
        // framebuffer (the lock is never held while waiting for the network).
        if (paint && bytesPerPixel == 4) {
            // Rounds down to whole rows, since a partly arrived row would make the read below wait
            // with the lock held. For a recording the count is huge and the minimum reduces it to
            // n.
            const int32_t ready = static_cast<int32_t>(
                std::min<size_t>(bytesAtHand(n * rowBytes) / rowBytes, static_cast<size_t>(n)));
            if (ready > 0) {
                PixelUpdate update(*this, false);
                viewer::MappedPixels& pixels = update.pixels();
                if (update.mapped() && x + w <= pixels.width && row + ready <= pixels.height) {
                    // Rows as wide as the bitmap follow each other without a gap, so one read
                    // fills them all. A narrower rectangle must be read row by row, to leave the
                    // pixels beside it untouched.
                    if (x == 0 && w == pixels.width) {
                        readBytes(reinterpret_cast<uint8_t*>(pixels.row(row)), ready * rowBytes);
                        makeOpaque(pixels.row(row), static_cast<size_t>(ready) * w);
                    } else {
                        for (int32_t i = 0; i < ready; ++i) {
                            uint32_t* dst = pixels.row(row + i) + x;
                            readBytes(reinterpret_cast<uint8_t*>(dst), rowBytes);
                            makeOpaque(dst, static_cast<size_t>(w));
                        }
                    }
                    pixels.dirty.unite({x, row, w, ready});
                    // Fewer rows than the chunk may have been taken; the next pass works out n
                    // again from the new row.
                    row += ready;
                    continue;
                }
            }
        }
        // Grown to a full chunk at once and not shrunk here, so the buffer can be larger than this
        // read needs. The length of the read therefore comes from n and not from the vector's
        // size.
        if (m_readBuf.size() < static_cast<size_t>(n) * rowBytes) {
            m_readBuf.resize(static_cast<size_t>(chunkRows) * rowBytes);
        }
        // This read may wait for the network, so it comes before the PixelUpdate that takes the
        // lock.
        readBytes(m_readBuf.data(), static_cast<size_t>(n) * rowBytes);
        if (paint) {
            PixelUpdate update(*this, false);
            if (update.mapped()) {
                viewer::MappedPixels& pixels = update.pixels();
                const uint8_t* src = m_readBuf.data();
                for (int32_t i = 0; i < n; ++i, src += rowBytes) {
                    uint32_t* dst = pixels.row(row + i) + x;
                    if (bytesPerPixel == 4) {
                        copyOpaque(dst, src, static_cast<size_t>(w));
                    } else {
                        for (int32_t j = 0; j < w; ++j) dst[j] = jc2dc(colorPalette[src[j]]);
                    }
                }
                pixels.dirty.unite({x, row, w, n});
            }
        }
        row += n;
    }
}

size_t TVncCanvas::bytesAtHand(size_t wanted) {
    rfb::Transport& dsm = *rfb->transport;
    // A recording is in memory: reading from it never waits.
    if (dsm.source != nullptr) return std::numeric_limits<size_t>::max();
    // With encryption on, bytes held in the input ring count too. A negative count is raised to 0
    // before the cast, which would otherwise turn it into an enormous size.
    const size_t ring =
        dsm.isEncrypted ? static_cast<size_t>(std::max(dsm.inputRing->getUsed(), 0)) : 0;
    const size_t buffered = ring + dsm.io->pending();
    // Only the plain socket is asked for more; that costs a system call, so only when needed.
    if (buffered >= wanted || dsm.isEncrypted) return buffered;
    return dsm.io->available();
}

void TVncCanvas::handleCopyRect(int32_t x, int32_t y, int32_t w, int32_t h) {
    checkRect(x, y, w, h);
    // The source position is the rectangle's only data and is read before the test for an empty
    // rectangle, so that the stream stays in step even when nothing is copied.
    rfb->readCopyRect();
    const int32_t sx = rfb->copyRectSrcX, sy = rfb->copyRectSrcY;
    // The sums are made in 64 bits so that a large source position cannot overflow. In a
    // framebuffer 1920 wide, sx 1900 with w 100 gives 2000 and is refused. checkRect has already
    // made sure that BitmapData exists.
    if (sx < 0 || sy < 0 || int64_t{sx} + w > BitmapData->framebufferwidth ||
        int64_t{sy} + h > BitmapData->framebufferheight) {
        throw util::Error("CopyRect source outside the framebuffer");
    }
    if (w == 0 || h == 0) return;
    PixelUpdate update(*this, false);
    if (!update.mapped()) return;
    viewer::MappedPixels& pixels = update.pixels();
    // Through a copy of the source, so overlapping areas come out right in every direction.
    m_copyBuf.resize(static_cast<size_t>(w) * h);
    for (int32_t i = 0; i < h; ++i) {
        const uint32_t* src = pixels.row(sy + i) + sx;
        std::copy(src, src + w, m_copyBuf.begin() + static_cast<ptrdiff_t>(i) * w);
    }
    drawBmp(x, y, m_copyBuf.data(), w, h, pixels);
}

// Data order is the subrectangle count, the background pixel, then one record per subrectangle: a
// pixel followed by x, y, width and height relative to the rectangle. CoRRE differs only in using
// one byte for each of these four numbers where RRE uses two.
void TVncCanvas::handleRRERect(int32_t x, int32_t y, int32_t w, int32_t h, bool CoRRE) {
    checkRect(x, y, w, h);
    const uint32_t nSubrects = static_cast<uint32_t>(rfb->transport->readInt());
    uint8_t bgBytes[4];
    readBytes(bgBytes, static_cast<size_t>(bytesPerPixel));
    {
        // The inner scope releases the lock before the records are read, which may wait for the
        // network.
        PixelUpdate update(*this, false);
        if (update.mapped()) drawRect(x, y, w, h, pixelColor(bgBytes), update.pixels());
    }

    const size_t recordSize = static_cast<size_t>(bytesPerPixel) + (CoRRE ? 4 : 8);
    // The count comes from the server and can be anything up to 32 bits, so memory is bounded by
    // the chunk and not by the count. A 4-byte RRE record takes 12 bytes; a 65536-byte ring then
    // holds 5461 of them.
    const uint32_t perChunk =
        static_cast<uint32_t>(std::clamp<size_t>(ringSize() / recordSize, 1, 1u << 20));
    for (uint32_t done = 0; done < nSubrects;) {
        const uint32_t n = std::min(perChunk, nSubrects - done);
        m_readBuf.resize(n * recordSize);
        readBytes(m_readBuf.data(), m_readBuf.size());
        done += n;

        PixelUpdate update(*this, false);
        // Moves on without drawing, but the loop still reads the remaining chunks to use up the
        // rectangle's data.
        if (!update.mapped()) continue;
        const uint8_t* rec = m_readBuf.data();
        for (uint32_t i = 0; i < n; ++i, rec += recordSize) {
            const uint32_t color = pixelColor(rec);
            const uint8_t* geo = rec + bytesPerPixel;
            const uint32_t sx = CoRRE ? geo[0] : be16(geo);
            const uint32_t sy = CoRRE ? geo[1] : be16(geo + 2);
            const uint32_t sw = CoRRE ? geo[2] : be16(geo + 4);
            const uint32_t sh = CoRRE ? geo[3] : be16(geo + 6);
            // Each term is at most 65535, so the unsigned sums cannot wrap. Touching the edge is
            // allowed: with w 100, sx 90 and sw 10 pass, while sw 11 is refused.
            if (sx + sw > static_cast<uint32_t>(w) || sy + sh > static_cast<uint32_t>(h)) {
                badSubrect();
            }
            drawRect(x + static_cast<int32_t>(sx), y + static_cast<int32_t>(sy),
                     static_cast<int32_t>(sw), static_cast<int32_t>(sh), color, update.pixels());
        }
    }
}

void TVncCanvas::handleHextileRect(int32_t x, int32_t y, int32_t w, int32_t h) {
    checkRect(x, y, w, h);
    // Both colours start as opaque black and then carry over from tile to tile, so tiles must be
    // decoded in the order they arrive: left to right, then down.
    hextile_bg = i2dc(0, 0, 0);
    hextile_fg = i2dc(0, 0, 0);
    for (int32_t ty = y; ty < y + h; ty += kHextileTile) {
        // Tiles in the last row and column are cut to the rectangle: a width of 40 gives tiles of
        // 16, 16 and 8.
        const int32_t th = std::min(kHextileTile, y + h - ty);
        for (int32_t tx = x; tx < x + w; tx += kHextileTile) {
            handleHextileSubrect(tx, ty, std::min(kHextileTile, x + w - tx), th);
        }
    }
}

void TVncCanvas::handleHextileSubrect(int32_t tx, int32_t ty, int32_t tw, int32_t th) {
    checkRect(tx, ty, tw, th);
    uint8_t subencoding = 0;
    readBytes(&subencoding, 1);
    // A raw tile ignores the other bits and leaves both carried colours unchanged for the tiles
    // after it.
    if (subencoding & kHextileRaw) {
        handleRawRect(tx, ty, tw, th, true);
        return;
    }
    uint8_t pixel[4];
    // The optional fields follow in a fixed order: background, foreground, count, records. A
    // missing colour means that the one from an earlier tile still applies.
    if (subencoding & kHextileBackgroundSpecified) {
        readBytes(pixel, static_cast<size_t>(bytesPerPixel));
        hextile_bg = pixelColor(pixel);
    }
    if (subencoding & kHextileForegroundSpecified) {
        readBytes(pixel, static_cast<size_t>(bytesPerPixel));
        hextile_fg = pixelColor(pixel);
    }
    const bool coloured = (subencoding & kHextileSubrectsColoured) != 0;
    const size_t recordSize = coloured ? static_cast<size_t>(bytesPerPixel) + 2 : 2;
    uint8_t count = 0;
    if (subencoding & kHextileAnySubrects) readBytes(&count, 1);
    // At most 255 records of at most 6 bytes: the buffer's capacity is reused across tiles.
    m_readBuf.resize(count * recordSize);
    readBytes(m_readBuf.data(), m_readBuf.size());

    // All of the tile's bytes have been read by now, so the lock is held only for drawing. The
    // background fill is needed even when the tile has no subrectangles.
    PixelUpdate update(*this, false);
    if (update.mapped()) drawRect(tx, ty, tw, th, hextile_bg, update.pixels());
    const uint8_t* rec = m_readBuf.data();
    for (int32_t i = 0; i < count; ++i, rec += recordSize) {
        // The colour carries over to later subrectangles and tiles even when nothing is drawn.
        if (coloured) hextile_fg = pixelColor(rec);
        const uint8_t* geo = coloured ? rec + bytesPerPixel : rec;
        // Positions and sizes are packed as two 4-bit numbers per byte, sizes stored less one to
        // cover 1 to 16. Bytes 0x3A 0x41 mean x 3, y 10, width 5, height 2.
        const int32_t sx = geo[0] >> 4, sy = geo[0] & 15;
        const int32_t sw = (geo[1] >> 4) + 1, sh = (geo[1] & 15) + 1;
        // Checked against the real tile size, which can be below 16, and also when no bitmap is
        // mapped.
        if (sx + sw > tw || sy + sh > th) badSubrect();
        if (update.mapped()) drawRect(tx + sx, ty + sy, sw, sh, hextile_fg, update.pixels());
    }
}
