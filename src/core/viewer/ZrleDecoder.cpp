#include "core/viewer/ZrleDecoder.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string>

#include "core/rfb/Transport.h"
#include "core/util/Errors.h"
#include "core/viewer/Framebuffer.h"
#include "core/viewer/PixelCopy.h"
#include "core/viewer/RectBuffers.h"

namespace viewer {

namespace {

constexpr int32_t kZrleTile = 64;
// A run never covers more than one tile; longer lengths stop accumulating here.
constexpr int64_t kMaxRun = kZrleTile * kZrleTile;
using pixels::kOpaque;

[[noreturn]] void throwRunOverflow() {
    throw util::Error("ZRLE decoder: assertion failed (len <= end-ptr)");
}

[[noreturn]] void throwPaletteIndex() {
    throw util::Error("ZRLE decoder: palette index beyond the palette");
}

[[noreturn]] void throwEndOfData() { throw util::Error("ZRLE decoder: unexpected end of data"); }

// Thrown when a tile's data reaches past the inflated bytes at hand; nothing of the tile has
// been written then, so it is parsed again once more data has been inflated.
struct NeedMore {};

// CPIXEL readers: one byte through the colour map, or three bytes b0 + b1 * 256 + b2 * 65536.
struct IndexedCpixel {
    static constexpr size_t kSize = 1;
    const uint32_t* colors;  // 256 opaque colours
    uint32_t operator()(const uint8_t* p) const { return colors[*p]; }
};
struct TrueCpixel {
    static constexpr size_t kSize = 3;
    uint32_t operator()(const uint8_t* p) const { return pixels::load32(p) | kOpaque; }
};

// Non-zero when a byte of v is above limit (limit <= 127): the classic "has more than" test.
uint64_t byteAbove(uint64_t v, uint32_t limit) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    return ((v + kOnes * (127 - limit)) | v) & (kOnes * 0x80);
}

// Non-zero when a field of bits bits in v holds palSize or more (palSize below 1 << bits).
uint64_t fieldsTooLarge(uint64_t v, int32_t bits, int32_t palSize) {
    const uint32_t limit = static_cast<uint32_t>(palSize - 1);
    switch (bits) {
        case 2:  // palSize is 3: the field 3 is the only bad one
            return v & (v >> 1) & 0x5555555555555555ull;
        case 4:
            return byteAbove(v & 0x0F0F0F0F0F0F0F0Full, limit) |
                   byteAbove((v >> 4) & 0x0F0F0F0F0F0F0F0Full, limit);
        default:
            return byteAbove(v, limit);
    }
}

// True when every pixel's index in th rows of packed indices is below palSize. Padding bits at
// the end of a row are not looked at.
bool packedIndicesValid(const uint8_t* data, size_t rowBytes, int32_t tw, int32_t th, int32_t bits,
                        int32_t palSize) {
    if (palSize == 1 << bits) return true;
    const size_t fullBytes = static_cast<size_t>(tw) * bits / 8;
    const int32_t tailFields = (tw * bits % 8) / bits;
    const uint32_t mask = (1u << bits) - 1;
    uint64_t bad = 0;
    for (int32_t row = 0; row < th; ++row, data += rowBytes) {
        size_t i = 0;
        for (; i + 8 <= fullBytes; i += 8) {
            uint64_t v;
            std::memcpy(&v, data + i, sizeof v);
            bad |= fieldsTooLarge(v, bits, palSize);
        }
        for (; i < fullBytes; ++i) bad |= fieldsTooLarge(data[i], bits, palSize);
        for (int32_t k = 0; k < tailFields; ++k) {
            const uint32_t index = (data[fullBytes] >> (8 - bits * (k + 1))) & mask;
            bad |= index >= static_cast<uint32_t>(palSize) ? 1 : 0;
        }
    }
    return bad == 0;
}

// One row of packed indices (kBits a pixel, the leftmost in the high bits) through the palette,
// pixel by pixel.
template <int kBits>
void expandRow(const uint8_t* s, int32_t tw, const uint32_t* palette, uint32_t* out) {
    constexpr int32_t kPer = 8 / kBits;
    constexpr uint32_t kMask = (1u << kBits) - 1;
    int32_t c = 0;
    for (; c + kPer <= tw; c += kPer, ++s) {
        for (int32_t k = 0; k < kPer; ++k)
            out[c + k] = palette[(*s >> (8 - kBits * (k + 1))) & kMask];
    }
    for (int32_t k = 0; c < tw; ++c, ++k) out[c] = palette[(*s >> (8 - kBits * (k + 1))) & kMask];
}

// Tables from one byte of packed indices to the pixels it stands for. Those of two-colour
// palettes are kept by the decoder across rectangles; the others live for one rectangle and are
// built again only when the palette changes.
// TableSource: const uint32_t* (uint32_t c0, uint32_t c1), the decoder's OctetTables::table.
template <typename TableSource>
class PackedTables {
public:
    explicit PackedTables(TableSource octetTables) : m_octetTables(octetTables) {}

    // Packed indices (already checked against the palette) through the palette into out
    // (stride pixels a row).
    void expand(const uint8_t* data, size_t rowBytes, int32_t tw, int32_t th, int32_t bits,
                const uint32_t* palette, uint32_t* out, size_t stride);

private:
    TableSource m_octetTables;
    uint32_t m_key[16] = {};
    int32_t m_keyCount = 0;         // the palette size m_quads or m_pairs was built for; 0: none
    uint32_t m_quads[256][4] = {};  // two bits a pixel
    uint32_t m_pairs[256][2] = {};  // four bits a pixel
};

template <typename TableSource>
void PackedTables<TableSource>::expand(const uint8_t* data, size_t rowBytes, int32_t tw, int32_t th,
                                       int32_t bits, const uint32_t* palette, uint32_t* out,
                                       size_t stride) {
    if (bits == 8) {
        for (int32_t row = 0; row < th; ++row, data += rowBytes, out += stride) {
            for (int32_t c = 0; c < tw; ++c) out[c] = palette[data[c]];
        }
        return;
    }
    if (bits == 1) {
        const uint32_t* octets = m_octetTables(palette[0], palette[1]);
        const int32_t whole = tw / 8;
        if (tw == 64) {
            // Whole tiles: a row is one 8-byte word, written out without a loop.
            for (int32_t row = 0; row < th; ++row, data += rowBytes, out += stride) {
                uint64_t v;
                std::memcpy(&v, data, sizeof v);
                std::memcpy(out, octets + 8 * (v & 0xFF), 32);
                std::memcpy(out + 8, octets + 8 * ((v >> 8) & 0xFF), 32);
                std::memcpy(out + 16, octets + 8 * ((v >> 16) & 0xFF), 32);
                std::memcpy(out + 24, octets + 8 * ((v >> 24) & 0xFF), 32);
                std::memcpy(out + 32, octets + 8 * ((v >> 32) & 0xFF), 32);
                std::memcpy(out + 40, octets + 8 * ((v >> 40) & 0xFF), 32);
                std::memcpy(out + 48, octets + 8 * ((v >> 48) & 0xFF), 32);
                std::memcpy(out + 56, octets + 8 * (v >> 56), 32);
            }
            return;
        }
        for (int32_t row = 0; row < th; ++row, data += rowBytes, out += stride) {
            for (int32_t i = 0; i < whole; ++i) std::memcpy(out + i * 8, octets + 8 * data[i], 32);
            expandRow<1>(data + whole, tw - whole * 8, palette, out + whole * 8);
        }
        return;
    }
    const int32_t perByte = 8 / bits;
    const int32_t whole = tw / perByte;
    if (m_keyCount != 1 << bits || !std::equal(palette, palette + m_keyCount, m_key)) {
        m_keyCount = 1 << bits;
        std::copy(palette, palette + m_keyCount, m_key);
        const uint32_t mask = (1u << bits) - 1;
        for (uint32_t n = 0; n < 256; ++n) {
            for (int32_t k = 0; k < perByte; ++k) {
                const uint32_t color = palette[(n >> (8 - bits * (k + 1))) & mask];
                if (bits == 2) m_quads[n][k] = color;
                if (bits == 4) m_pairs[n][k] = color;
            }
        }
    }
    for (int32_t row = 0; row < th; ++row, data += rowBytes, out += stride) {
        if (bits == 2) {
            for (int32_t i = 0; i < whole; ++i) std::memcpy(out + i * 4, m_quads[data[i]], 16);
            expandRow<2>(data + whole, tw - whole * 4, palette, out + whole * 4);
        } else {
            for (int32_t i = 0; i < whole; ++i) std::memcpy(out + i * 2, m_pairs[data[i]], 8);
            expandRow<4>(data + whole, tw - whole * 2, palette, out + whole * 2);
        }
    }
}

// Four pixels of one colour, kept in a register rather than built in memory for each run.
using Words4 = uint32_t __attribute__((vector_size(16)));

inline void store4(uint32_t* o, Words4 v) { std::memcpy(o, &v, sizeof v); }

// Fills n pixels with one colour: four-word stores, the last one overlapping the one before
// when n is not a multiple of four (short runs are the common case).
inline void fillWords(uint32_t* o, int32_t n, Words4 v) {
    if (n < 4) {
        for (int32_t i = 0; i < n; ++i) o[i] = v[0];
        return;
    }
    int32_t i = 0;
    for (; i + 4 <= n; i += 4) store4(o + i, v);
    if (i < n) store4(o + n - 4, v);
}

// A tile's runs (colour and length pairs, each length at least 1 and all of them the tile's
// pixels) into its rows, tw pixels each and stride apart. A run that ends inside a row is
// written in eight-pixel blocks and may overshoot its end by up to seven pixels as long as they
// stay inside the row: the runs after it cover them again, since they fill the tile in order.
void drawRuns(const uint32_t* runs, const uint32_t* runsEnd, uint32_t* out, size_t stride,
              int32_t tw) {
    int32_t col = 0;
    for (const uint32_t* r = runs; r < runsEnd; r += 2) {
        const Words4 v = Words4{} + r[0];
        int32_t len = static_cast<int32_t>(r[1]);
        if (len < tw - col) {
            if (((len + 7) & ~7) <= tw - col) {
                uint32_t* o = out + col;
                for (int32_t i = 0; i < len; i += 8) {
                    store4(o + i, v);
                    store4(o + i + 4, v);
                }
            } else {
                fillWords(out + col, len, v);
            }
            col += len;
            continue;
        }
        fillWords(out + col, tw - col, v);
        len -= tw - col;
        out += stride;
        for (; len >= tw; len -= tw, out += stride) fillWords(out, tw, v);
        fillWords(out, len, v);
        col = len;
    }
}

// The rest of a run length whose first byte was 255.
int32_t longRunLength(const uint8_t*& p, const uint8_t* end) {
    int64_t len = 1 + 255;
    for (;;) {
        if (len > kMaxRun) throwRunOverflow();
        if (p == end) throw NeedMore{};
        const uint8_t b = *p++;
        len += b;
        if (b != 255) break;
    }
    return static_cast<int32_t>(std::min(len, kMaxRun + 1));
}

// 1 + the bytes up to and including the first below 255, at most kMaxRun + 1.
inline int32_t runLength(const uint8_t*& p, const uint8_t* end) {
    if (p == end) throw NeedMore{};
    const uint8_t b = *p++;
    return b != 255 ? 1 + b : longRunLength(p, end);
}

// One tile from the inflated data [p, end); answers where its data ends. Every read is
// checked against end once per tile, palette or run; the tile is written only once its data
// has been read and checked whole. palette has room for every index a packed byte can hold,
// runs for a run a pixel.
template <typename Cpixel, typename Tables>
const uint8_t* drawZrleTile(Tables& tables, const Cpixel& cpixel, uint32_t* palette,
                            uint32_t* tileBuf, uint32_t* runs, const uint8_t* p, const uint8_t* end,
                            int32_t tx, int32_t ty, int32_t tw, int32_t th, MappedPixels& pixels) {
    constexpr size_t kCpixel = Cpixel::kSize;
    if (p == end) throw NeedMore{};
    const uint8_t s = *p++;
    const bool rle = (s & 0x80) != 0;
    const int32_t palSize = s & 0x7F;
    if (static_cast<size_t>(end - p) < palSize * kCpixel) throw NeedMore{};
    for (int32_t i = 0; i < palSize; ++i, p += kCpixel) palette[i] = cpixel(p);
    if (palSize == 1) {
        Framebuffer::fillRect(pixels, tx, ty, tw, th, palette[0]);
        return p;
    }

    const size_t tilePixels = static_cast<size_t>(tw) * th;
    if (!rle) {
        // Raw or packed pixels cannot fail once their length is known: they go straight
        // into the framebuffer when the tile lies inside it.
        const bool inside = tx + tw <= pixels.width && ty + th <= pixels.height;
        uint32_t* out = inside ? pixels.row(ty) + tx : tileBuf;
        const size_t stride = inside ? static_cast<size_t>(pixels.width) : tw;
        if (palSize == 0) {
            if (static_cast<size_t>(end - p) / kCpixel < tilePixels) throw NeedMore{};
            for (int32_t row = 0; row < th; ++row, out += stride) {
                for (int32_t c = 0; c < tw; ++c, p += kCpixel) out[c] = cpixel(p);
            }
        } else {
            const int32_t bits = palSize == 2 ? 1 : palSize <= 4 ? 2 : palSize <= 16 ? 4 : 8;
            // Every row starts on a fresh byte.
            const size_t rowBytes = (static_cast<size_t>(tw) * bits + 7) / 8;
            if (static_cast<size_t>(end - p) < rowBytes * th) throw NeedMore{};
            if (!packedIndicesValid(p, rowBytes, tw, th, bits, palSize)) {
                throwPaletteIndex();
            }
            tables.expand(p, rowBytes, tw, th, bits, palette, out, stride);
            p += rowBytes * th;
        }
        if (inside) {
            pixels.dirty.unite({tx, ty, tw, th});
        } else {
            Framebuffer::drawPixels(pixels, tx, ty, tileBuf, tw, th);
        }
        return p;
    }

    // A run may turn out bad only after others: the tile's runs are read and checked
    // whole into a list first, then drawn.
    uint32_t* r = runs;
    int32_t left = static_cast<int32_t>(tilePixels);
    if (palSize == 0) {
        while (left > 0) {
            if (static_cast<size_t>(end - p) < kCpixel + 1) throw NeedMore{};
            const uint32_t color = cpixel(p);
            p += kCpixel;
            const int32_t len = runLength(p, end);
            if (len > left) throwRunOverflow();
            r[0] = color;
            r[1] = static_cast<uint32_t>(len);
            r += 2;
            left -= len;
        }
    } else {
        while (left > 0) {
            if (p == end) throw NeedMore{};
            const uint8_t b = *p++;
            const int32_t index = b & 0x7F;
            if (index >= palSize) throwPaletteIndex();
            int32_t len = 1;
            if ((b & 0x80) != 0) {
                len = runLength(p, end);
                if (len > left) throwRunOverflow();
            }
            r[0] = palette[index];
            r[1] = static_cast<uint32_t>(len);
            r += 2;
            left -= len;
        }
    }
    const bool inside = tx + tw <= pixels.width && ty + th <= pixels.height;
    if (inside) {
        drawRuns(runs, r, pixels.row(ty) + tx, static_cast<size_t>(pixels.width), tw);
        pixels.dirty.unite({tx, ty, tw, th});
    } else {
        drawRuns(runs, r, tileBuf, static_cast<size_t>(tw), tw);
        Framebuffer::drawPixels(pixels, tx, ty, tileBuf, tw, th);
    }
    return p;
}

// The tiles of one rectangle, row by row. refill(p, end) inflates more data behind what is
// left of [p, end) and answers false when there is none.
template <typename Cpixel, typename Tables, typename Refill>
void drawZrleTiles(Tables& tables, const Cpixel& cpixel, uint32_t* tileBuf, uint32_t* runs,
                   const uint8_t*& p, const uint8_t*& end, const Refill& refill, int32_t x,
                   int32_t y, int32_t w, int32_t h, MappedPixels& pixels) {
    uint32_t palette[256] = {};
    for (int32_t ty = y; ty < y + h; ty += kZrleTile) {
        const int32_t th = std::min(kZrleTile, y + h - ty);
        for (int32_t tx = x; tx < x + w; tx += kZrleTile) {
            const int32_t tw = std::min(kZrleTile, x + w - tx);
            for (;;) {
                try {
                    p = drawZrleTile(tables, cpixel, palette, tileBuf, runs, p, end, tx, ty, tw, th,
                                     pixels);
                    break;
                } catch (const NeedMore&) {
                    if (!refill(p, end)) throwEndOfData();
                }
            }
        }
    }
}

}  // namespace

void ZrleDecoder::decode(const RectHeader& rect, rfb::ByteSource& in, Framebuffer& fb) {
    const int32_t x = rect.x, y = rect.y, w = rect.w, h = rect.h;
    fb.checkRect(x, y, w, h);
    uint8_t lenBytes[4];
    in.readExact(lenBytes, sizeof lenBytes);
    const uint32_t n = pixels::be32(lenBytes);
    if (n > kMaxCompressedSize) throw util::Error("ZRLE decoder: illegal compressed data size");
    const rectbuf::ReleaseAfter release(m_in, m_in);
    const uint8_t* compressed = rectbuf::readData(in, n, m_in);

    if (!m_stream) m_stream = std::make_unique<rfb::ZlibInStream>(47);
    // The most a rectangle can need: per tile a sub-encoding byte and a 127-entry palette, per
    // pixel at most four bytes (a CPIXEL and a run byte, or two bytes of palette RLE).
    const size_t tiles =
        static_cast<size_t>((w + kZrleTile - 1) / kZrleTile) * ((h + kZrleTile - 1) / kZrleTile);
    const size_t maxOutput = tiles * (1 + 127 * 3) + static_cast<size_t>(w) * h * 4;
    if (m_window.empty()) m_window.resize(kWindow + kSlack);
    m_stream->setInput(std::span<const uint8_t>(compressed, n));

    // The data is inflated a window at a time while the tiles are drawn, so it is read back
    // from the cache; a tile cut off at the window's end is parsed again after the refill.
    size_t total = 0;
    const auto refill = [&](const uint8_t*& p, const uint8_t*& end) {
        const size_t left = static_cast<size_t>(end - p);
        std::memmove(m_window.data(), p, left);
        size_t produced = 0;
        try {
            produced =
                m_stream->inflateSome(std::span<uint8_t>(m_window.data() + left, kWindow - left));
        } catch (const util::Error& e) {
            throw util::Error(std::string("ZRLE decoder: ") + e.what());
        }
        total += produced;
        if (total > maxOutput) {
            throw util::Error("ZRLE decoder: Inflated data exceeds " + std::to_string(maxOutput) +
                              " bytes");
        }
        p = m_window.data();
        end = p + left + produced;
        // CPIXELs of three bytes are read with one 4-byte load.
        std::memset(m_window.data() + left + produced, 0, kSlack);
        return produced > 0;
    };
    const uint8_t* p = m_window.data();
    const uint8_t* end = p;
    {
        Framebuffer::Update update(fb);
        if (update.mapped()) {
            MappedPixels& px = update.pixels();
            if (m_tilePixels.size() < static_cast<size_t>(kMaxRun)) m_tilePixels.resize(kMaxRun);
            if (m_runs.size() < 2 * static_cast<size_t>(kMaxRun)) m_runs.resize(2 * kMaxRun);
            PackedTables tables(
                [this](uint32_t c0, uint32_t c1) { return m_octets.table(c0, c1); });
            if (fb.bytesPerPixel() == 1) {
                uint32_t colors[256];
                for (size_t i = 0; i < 256; ++i) colors[i] = Framebuffer::opaque(fb.palette()[i]);
                drawZrleTiles(tables, IndexedCpixel{colors}, m_tilePixels.data(), m_runs.data(), p,
                              end, refill, x, y, w, h, px);
            } else {
                drawZrleTiles(tables, TrueCpixel{}, m_tilePixels.data(), m_runs.data(), p, end,
                              refill, x, y, w, h, px);
            }
        }
    }
    // The rest of the rectangle's data still passes the stream, drawn or not, so that it stays
    // in step with the server.
    while (true) {
        end = p;
        if (!refill(p, end)) break;
        p = end;
    }
}

}  // namespace viewer

namespace viewer {

std::vector<rfb::ZlibHistory> ZrleDecoder::streams() const {
    if (!m_stream) return {std::nullopt};
    return {m_stream->history()};
}

void ZrleDecoder::resumeStreams(const std::vector<rfb::ZlibHistory>& streams) {
    if (streams.size() != 1) throw util::Error("Damaged decoder state");
    m_stream.reset();
    if (!streams[0]) return;
    try {
        m_stream = rfb::ZlibInStream::resumed(*streams[0]);
    } catch (const util::Error&) {
        throw util::Error("Damaged decoder state");
    }
}

}  // namespace viewer
