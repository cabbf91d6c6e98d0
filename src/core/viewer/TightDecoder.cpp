#include "core/viewer/TightDecoder.h"

#include <turbojpeg.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "core/rfb/Transport.h"
#include "core/util/Errors.h"
#include "core/viewer/Framebuffer.h"
#include "core/viewer/RectBuffers.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace viewer {

// JPEG data is decoded as TJPF_BGRA straight into the framebuffer, whose opaque ARGB words
// have exactly that byte order on a little-endian machine.
static_assert(std::endian::native == std::endian::little);

namespace {

// Compact length of the Tight data: 7 + 7 + 8 bits, low bits first.
int32_t readCompactLen(rfb::ByteSource& in) {
    uint8_t b = 0;
    in.readExact(&b, 1);
    int32_t len = b & 0x7F;
    if (b & 0x80) {
        in.readExact(&b, 1);
        len |= (b & 0x7F) << 7;
        if (b & 0x80) {
            in.readExact(&b, 1);
            len |= int32_t{b} << 14;
        }
    }
    return len;
}

// Data shorter than this is sent uncompressed.
constexpr size_t kTightMinToCompress = 12;

// The part of a rectangle that lies inside the mapped bitmap.
struct Clip {
    int32_t x0, y0, x1, y1;
    bool empty() const { return x0 >= x1 || y0 >= y1; }
};

Clip clipTo(const MappedPixels& pixels, int32_t x, int32_t y, int32_t w, int32_t h) {
    return {std::max(x, 0), std::max(y, 0), std::min(x + w, pixels.width),
            std::min(y + h, pixels.height)};
}

void markDirty(MappedPixels& pixels, const Clip& c) {
    pixels.dirty.unite({c.x0, c.y0, c.x1 - c.x0, c.y1 - c.y0});
}

constexpr uint32_t kOpaque = 0xFF000000u;

// The visible part of a rectangle in one colour, four pixels a store.
void fillClipped(MappedPixels& pixels, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t color) {
    const Clip c = clipTo(pixels, x, y, w, h);
    if (c.empty()) return;
    const uint32_t block[4] = {color, color, color, color};
    const int32_t n = c.x1 - c.x0;
    for (int32_t row = c.y0; row < c.y1; ++row) {
        uint32_t* o = pixels.row(row) + c.x0;
        int32_t i = 0;
        for (; i + 4 <= n; i += 4) std::memcpy(o + i, block, sizeof block);
        for (; i < n; ++i) o[i] = color;
    }
    markDirty(pixels, c);
}

// A TPIXEL (red, green, blue bytes) as an opaque colour, with one 4-byte load: p[3] must be
// readable (it is ignored).
uint32_t loadTpixel(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return __builtin_bswap32(v) >> 8 | kOpaque;
}

// False when one of the n bytes at s is numColors or more.
bool indicesBelow(const uint8_t* s, size_t n, int32_t numColors) {
    if (numColors >= 256) return true;
    size_t i = 0;
#if defined(__x86_64__)
    // Sixteen at a time: the largest index decides (SSE2 is part of every x86-64 processor).
    __m128i top16 = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
        top16 = _mm_max_epu8(top16, _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)));
    }
    const __m128i limit = _mm_set1_epi8(static_cast<char>(numColors - 1));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(top16, limit), limit)) != 0xFFFF) {
        return false;
    }
#endif
    if (numColors <= 128) {
        // Eight at a time: a byte above limit sets its top bit in ((v + 127 - limit) | v).
        constexpr uint64_t kOnes = 0x0101010101010101ull;
        const uint64_t add = kOnes * static_cast<uint64_t>(127 - (numColors - 1));
        uint64_t bad = 0;
        for (; i + 8 <= n; i += 8) {
            uint64_t v;
            std::memcpy(&v, s + i, sizeof v);
            bad |= (v + add) | v;
        }
        if ((bad & kOnes * 0x80) != 0) return false;
    }
    uint32_t top = 0;
    for (; i < n; ++i) top = std::max<uint32_t>(top, s[i]);
    return top < static_cast<uint32_t>(numColors);
}

#if defined(__x86_64__)
// Rows of palette indices (each checked to be below 16) through a palette of at most 16 opaque
// colours, sixteen pixels a step: one byte shuffle per colour byte looks the sixteen up at
// once, and the bytes are woven back into words. Processors without SSSE3 take the plain path.
[[gnu::target("ssse3")]] void drawSmallPaletteSsse3(const uint8_t* src, size_t srcStride,
                                                    uint32_t* dst, size_t dstStride, int32_t rows,
                                                    size_t n, const uint32_t* palette) {
    alignas(16) uint8_t planes[3][16] = {};
    for (int32_t i = 0; i < 16; ++i) {
        planes[0][i] = static_cast<uint8_t>(palette[i]);
        planes[1][i] = static_cast<uint8_t>(palette[i] >> 8);
        planes[2][i] = static_cast<uint8_t>(palette[i] >> 16);
    }
    const __m128i blue = _mm_load_si128(reinterpret_cast<const __m128i*>(planes[0]));
    const __m128i green = _mm_load_si128(reinterpret_cast<const __m128i*>(planes[1]));
    const __m128i red = _mm_load_si128(reinterpret_cast<const __m128i*>(planes[2]));
    const __m128i alpha = _mm_set1_epi8(static_cast<char>(0xFF));
    for (int32_t row = 0; row < rows; ++row, src += srcStride, dst += dstStride) {
        size_t i = 0;
        for (; i + 16 <= n; i += 16) {
            const __m128i index = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
            const __m128i b = _mm_shuffle_epi8(blue, index);
            const __m128i g = _mm_shuffle_epi8(green, index);
            const __m128i r = _mm_shuffle_epi8(red, index);
            const __m128i bgLow = _mm_unpacklo_epi8(b, g), bgHigh = _mm_unpackhi_epi8(b, g);
            const __m128i raLow = _mm_unpacklo_epi8(r, alpha), raHigh = _mm_unpackhi_epi8(r, alpha);
            auto* out = reinterpret_cast<__m128i*>(dst + i);
            _mm_storeu_si128(out, _mm_unpacklo_epi16(bgLow, raLow));
            _mm_storeu_si128(out + 1, _mm_unpackhi_epi16(bgLow, raLow));
            _mm_storeu_si128(out + 2, _mm_unpacklo_epi16(bgHigh, raHigh));
            _mm_storeu_si128(out + 3, _mm_unpackhi_epi16(bgHigh, raHigh));
        }
        for (; i < n; ++i) dst[i] = palette[src[i]];
    }
}

// The same for palettes of at most 8 colours with AVX2: eight indices widened to words pick
// their eight pixels from the palette held in one register.
[[gnu::target("avx2")]] void drawTinyPaletteAvx2(const uint8_t* src, size_t srcStride,
                                                 uint32_t* dst, size_t dstStride, int32_t rows,
                                                 size_t n, const uint32_t* palette) {
    const __m256i colors = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(palette));
    for (int32_t row = 0; row < rows; ++row, src += srcStride, dst += dstStride) {
        size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            const __m256i index =
                _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + i)));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i),
                                _mm256_permutevar8x32_epi32(colors, index));
        }
        for (; i < n; ++i) dst[i] = palette[src[i]];
    }
}
#endif

[[noreturn]] void throwJpegError(void* decoder) {
    throw util::Error(std::string("Tight decoder: invalid JPEG data (") + tjGetErrorStr2(decoder) +
                      ")");
}

}  // namespace

void TightDecoder::decode(const RectHeader& rect, rfb::ByteSource& in, Framebuffer& fb) {
    const int32_t x = rect.x, y = rect.y, w = rect.w, h = rect.h;
    fb.checkRect(x, y, w, h);
    const int32_t bytesPerPixel = fb.bytesPerPixel();
    uint8_t compCtl = 0;
    in.readExact(&compCtl, 1);
    // The low four bits ask for streams 0 to 3 to be reset before this rectangle.
    for (size_t i = 0; i < m_inflaters.size(); ++i) {
        if ((compCtl >> i) & 1) m_inflaters[i].reset();
    }
    const int32_t ctl = compCtl >> 4;
    if (ctl > 9) throw util::Error("Incorrect tight subencoding: " + std::to_string(ctl));

    if (ctl == 8) {
        const uint32_t color = readColor(in, fb);
        const LastFill fill{&fb, fb.changeCount(), x, y, w, h, color};
        const LastFill& last = m_lastFill;
        if (last.target == fill.target && last.changeCount == fill.changeCount && last.x == x &&
            last.y == y && last.w == w && last.h == h && last.color == color) {
            return;
        }
        bool drawn = false;
        {
            Framebuffer::Update update(fb);
            if (update.mapped()) {
                fillClipped(update.pixels(), x, y, w, h, color);
                drawn = true;
            }
        }
        m_lastFill = drawn ? LastFill{&fb, fb.changeCount(), x, y, w, h, color} : LastFill{};
        return;
    }
    if (ctl == 9) {
        decodeJpeg(x, y, in, fb);
        return;
    }

    const int32_t stream = ctl & 3;
    int32_t numColors = 0;
    bool gradient = false;
    if ((ctl & 4) != 0) {
        uint8_t filter = 0;
        in.readExact(&filter, 1);
        switch (filter) {
            case 0:  // copy
                break;
            case 1: {  // palette
                uint8_t count = 0;
                in.readExact(&count, 1);
                numColors = count + 1;
                if (bytesPerPixel == 1) {
                    if (numColors != 2) {
                        throw util::Error("Incorrect tight palette size: " +
                                          std::to_string(numColors));
                    }
                    uint8_t entries[2];
                    in.readExact(entries, 2);
                    m_palette[0] = Framebuffer::opaque(fb.palette()[entries[0]]);
                    m_palette[1] = Framebuffer::opaque(fb.palette()[entries[1]]);
                } else {
                    uint8_t entries[256 * 3];
                    in.readExact(entries, static_cast<size_t>(numColors) * 3);
                    for (int32_t i = 0; i < numColors; ++i) {
                        m_palette[i] = Framebuffer::rgb(entries[i * 3], entries[i * 3 + 1],
                                                        entries[i * 3 + 2]);
                    }
                }
                break;
            }
            case 2:  // gradient
                if (bytesPerPixel == 1) {
                    throw util::Error("Tight decoder: gradient filter without true colour");
                }
                gradient = true;
                break;
            default:
                throw util::Error("Incorrect tight filter id: " + std::to_string(filter));
        }
    }

    size_t rowSize = static_cast<size_t>(w);
    if (numColors == 2) {
        rowSize = (static_cast<size_t>(w) + 7) / 8;
    } else if (numColors == 0 && bytesPerPixel == 4) {
        rowSize = static_cast<size_t>(w) * 3;
    }
    const size_t dataSize = static_cast<size_t>(h) * rowSize;

    // The buffers grow with the data that comes and are given back after a large rectangle.
    // m_out keeps a byte after the data, so that the last TPIXEL can be read as a word.
    const rectbuf::ReleaseAfter release(m_in, m_out);
    if (dataSize < kTightMinToCompress) {
        if (m_out.size() < dataSize + 1) m_out.resize(dataSize + 1);
        in.readExact(m_out.data(), dataSize);
    } else {
        const int32_t n = readCompactLen(in);
        const uint8_t* compressed = readData(in, static_cast<size_t>(n));
        // One byte more than expected is allowed, so that surplus data shows up as produced
        // output; a rectangle that inflates right leaves m_out longer than its data.
        size_t produced = 0;
        const int ret = rectbuf::inflateInto(m_inflaters[stream], compressed,
                                             static_cast<size_t>(n), m_out, dataSize + 1, produced);
        // A finished stream has nothing more for this rectangle: draw nothing.
        if (ret == Z_STREAM_END) return;
        if (ret != Z_OK) throw util::Error(std::string("Tight decoder: ") + zError(ret));
        if (produced != dataSize) throw util::Error("Tight decoder: wrong inflated data size");
    }

    Framebuffer::Update update(fb);
    if (!update.mapped()) return;
    MappedPixels& pixels = update.pixels();
    const uint8_t* src = m_out.data();
    if (numColors == 2) {
        drawMono(x, y, w, h, src, pixels);
    } else if (numColors != 0) {
        drawPaletteIndices(x, y, w, h, src, numColors, pixels);
    } else if (gradient) {
        drawGradient(x, y, w, h, src, pixels);
    } else {
        drawTrueColor(x, y, w, h, src, fb, pixels);
    }
}

const uint8_t* TightDecoder::readData(rfb::ByteSource& in, size_t n) {
    return rectbuf::readData(in, n, m_in);
}

void TightDecoder::reset() {
    for (rfb::InflateRecord& inflater : m_inflaters) inflater.reset();
    m_lastFill = {};
}

uint32_t TightDecoder::readColor(rfb::ByteSource& in, const Framebuffer& fb) {
    if (fb.bytesPerPixel() == 1) {
        uint8_t index = 0;
        in.readExact(&index, 1);
        return Framebuffer::opaque(fb.palette()[index]);
    }
    uint8_t rgb[3];
    in.readExact(rgb, 3);
    return Framebuffer::rgb(rgb[0], rgb[1], rgb[2]);
}

void TightDecoder::drawTrueColor(int32_t x, int32_t y, int32_t w, int32_t h, const uint8_t* src,
                                 const Framebuffer& fb, MappedPixels& pixels) {
    const Clip c = clipTo(pixels, x, y, w, h);
    if (c.empty()) return;
    const size_t bpp = fb.bytesPerPixel() == 1 ? 1 : 3;
    for (int32_t row = c.y0; row < c.y1; ++row) {
        const uint8_t* s = src + (static_cast<size_t>(row - y) * w + (c.x0 - x)) * bpp;
        uint32_t* dst = pixels.row(row);
        if (bpp == 1) {
            for (int32_t col = c.x0; col < c.x1; ++col)
                dst[col] = Framebuffer::opaque(fb.palette()[*s++]);
        } else {
            for (int32_t col = c.x0; col < c.x1; ++col, s += 3) dst[col] = loadTpixel(s);
        }
    }
    markDirty(pixels, c);
}

void TightDecoder::drawMono(int32_t x, int32_t y, int32_t w, int32_t h, const uint8_t* src,
                            MappedPixels& pixels) {
    const uint32_t* palette = m_palette.data();
    const Clip c = clipTo(pixels, x, y, w, h);
    if (c.empty()) return;
    // Rows start on a byte; bit 7 is the leftmost pixel. Whole bytes go through a table of
    // eight pixels when the visible part starts on a byte.
    const size_t rowBytes = (static_cast<size_t>(w) + 7) / 8;
    const int32_t first = c.x0 - x;
    const uint32_t* octets = first % 8 == 0 ? m_octets.table(palette[0], palette[1]) : nullptr;
    for (int32_t row = c.y0; row < c.y1; ++row) {
        const uint8_t* s = src + static_cast<size_t>(row - y) * rowBytes;
        uint32_t* dst = pixels.row(row);
        int32_t col = c.x0;
        if (octets != nullptr) {
            for (; col + 8 <= c.x1; col += 8) {
                std::memcpy(dst + col, octets + 8 * s[(col - x) >> 3], 32);
            }
        }
        for (; col < c.x1; ++col) {
            const int32_t k = col - x;
            dst[col] = palette[(s[k >> 3] >> (7 - (k & 7))) & 1];
        }
    }
    markDirty(pixels, c);
}

void TightDecoder::drawPaletteIndices(int32_t x, int32_t y, int32_t w, int32_t h,
                                      const uint8_t* src, int32_t numColors, MappedPixels& pixels) {
    const Clip c = clipTo(pixels, x, y, w, h);
    if (c.empty()) return;
    const size_t n = static_cast<size_t>(c.x1 - c.x0);
    // Every visible index is checked before the first pixel is written.
    for (int32_t row = c.y0; row < c.y1; ++row) {
        if (!indicesBelow(src + static_cast<size_t>(row - y) * w + (c.x0 - x), n, numColors)) {
            throw util::Error("Tight decoder: palette index beyond the palette");
        }
    }
    const uint32_t* palette = m_palette.data();
#if defined(__x86_64__)
    if (numColors <= 8 && __builtin_cpu_supports("avx2")) {
        drawTinyPaletteAvx2(src + static_cast<size_t>(c.y0 - y) * w + (c.x0 - x),
                            static_cast<size_t>(w), pixels.row(c.y0) + c.x0,
                            static_cast<size_t>(pixels.width), c.y1 - c.y0, n, palette);
        markDirty(pixels, c);
        return;
    }
    if (numColors <= 16 && __builtin_cpu_supports("ssse3")) {
        drawSmallPaletteSsse3(src + static_cast<size_t>(c.y0 - y) * w + (c.x0 - x),
                              static_cast<size_t>(w), pixels.row(c.y0) + c.x0,
                              static_cast<size_t>(pixels.width), c.y1 - c.y0, n, palette);
        markDirty(pixels, c);
        return;
    }
#endif
    for (int32_t row = c.y0; row < c.y1; ++row) {
        const uint8_t* s = src + static_cast<size_t>(row - y) * w + (c.x0 - x);
        uint32_t* dst = pixels.row(row) + c.x0;
        size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            uint64_t v;
            std::memcpy(&v, s + i, sizeof v);
            if (v == (v & 0xFF) * 0x0101010101010101ull) {
                // Eight equal indices, common in flat areas: one lookup.
                const uint32_t color = palette[v & 0xFF];
                const uint32_t block[8] = {color, color, color, color, color, color, color, color};
                std::memcpy(dst + i, block, sizeof block);
                continue;
            }
            dst[i] = palette[v & 0xFF];
            dst[i + 1] = palette[(v >> 8) & 0xFF];
            dst[i + 2] = palette[(v >> 16) & 0xFF];
            dst[i + 3] = palette[(v >> 24) & 0xFF];
            dst[i + 4] = palette[(v >> 32) & 0xFF];
            dst[i + 5] = palette[(v >> 40) & 0xFF];
            dst[i + 6] = palette[(v >> 48) & 0xFF];
            dst[i + 7] = palette[v >> 56];
        }
        for (; i < n; ++i) dst[i] = palette[s[i]];
    }
    markDirty(pixels, c);
}

void TightDecoder::drawGradient(int32_t x, int32_t y, int32_t w, int32_t h, const uint8_t* src,
                                MappedPixels& pixels) {
    const Clip c = clipTo(pixels, x, y, w, h);
    if (c.empty()) return;
    const size_t rowBytes = static_cast<size_t>(w) * 3;
    // The previous row starts as zeros; every row is decoded (each depends on the one above)
    // and only its visible part is written.
    m_gradientRows.assign(rowBytes * 2, 0);
    uint8_t* prev = m_gradientRows.data();
    uint8_t* cur = prev + rowBytes;
    for (int32_t i = 0; i < h; ++i, src += rowBytes) {
        for (int32_t comp = 0; comp < 3; ++comp) {
            cur[comp] = static_cast<uint8_t>(prev[comp] + src[comp]);
        }
        for (size_t k = 3; k < rowBytes; ++k) {
            const int32_t estimate = std::clamp(prev[k] + cur[k - 3] - prev[k - 3], 0, 255);
            cur[k] = static_cast<uint8_t>(estimate + src[k]);
        }
        const int32_t row = y + i;
        if (row >= c.y0 && row < c.y1) {
            uint32_t* dst = pixels.row(row);
            const uint8_t* s = cur + static_cast<size_t>(c.x0 - x) * 3;
            for (int32_t col = c.x0; col < c.x1; ++col, s += 3)
                dst[col] = Framebuffer::rgb(s[0], s[1], s[2]);
        }
        std::swap(prev, cur);
    }
    markDirty(pixels, c);
}

void TightDecoder::decodeJpeg(int32_t x, int32_t y, rfb::ByteSource& in, Framebuffer& fb) {
    const int32_t n = readCompactLen(in);
    const uint8_t* jpeg = readData(in, static_cast<size_t>(n));

    if (!m_jpeg) {
        tjhandle decoder = tjInitDecompress();
        if (decoder == nullptr) throw util::Error("Tight decoder: JPEG decoder not available");
        m_jpeg = std::unique_ptr<void, void (*)(void*)>(decoder, [](void* p) { tjDestroy(p); });
    }
    void* decoder = m_jpeg.get();
    int width = 0, height = 0, subsamp = 0, colorspace = 0;
    if (tjDecompressHeader3(decoder, jpeg, static_cast<unsigned long>(n), &width, &height, &subsamp,
                            &colorspace) != 0) {
        throwJpegError(decoder);
    }
    // The image is drawn at its own size; decoding straight into the framebuffer needs it to
    // fit there.
    if (width <= 0 || height <= 0 || width > fb.width() - x || height > fb.height() - y) {
        throw util::Error("Tight decoder: JPEG image " + std::to_string(width) + "x" +
                          std::to_string(height) + " does not fit the framebuffer at (" +
                          std::to_string(x) + "," + std::to_string(y) + ")");
    }

    Framebuffer::Update update(fb);
    if (!update.mapped()) return;
    MappedPixels& pixels = update.pixels();
    // The framebuffer may have been replaced since the check above; only the mapped one counts.
    if (width > pixels.width - x || height > pixels.height - y) return;
    auto* dst = reinterpret_cast<unsigned char*>(pixels.row(y) + x);
    // TJPF_BGRA sets the fourth byte to 0xFF when decompressing: the pixels come out opaque.
    if (tjDecompress2(decoder, jpeg, static_cast<unsigned long>(n), dst, width, pixels.width * 4,
                      height, TJPF_BGRA, 0) != 0 &&
        tjGetErrorCode(decoder) == TJERR_FATAL) {
        throwJpegError(decoder);
    }
    pixels.dirty.unite({x, y, width, height});
}

}  // namespace viewer

namespace viewer {

std::vector<rfb::ZlibHistory> TightDecoder::streams() const {
    std::vector<rfb::ZlibHistory> result;
    for (const rfb::InflateRecord& inflater : m_inflaters) result.push_back(inflater.history());
    return result;
}

void TightDecoder::resumeStreams(const std::vector<rfb::ZlibHistory>& streams) {
    if (streams.size() != m_inflaters.size()) throw util::Error("Damaged decoder state");
    for (size_t i = 0; i < m_inflaters.size(); ++i) {
        if (!m_inflaters[i].resume(streams[i])) throw util::Error("Damaged decoder state");
    }
}

}  // namespace viewer
