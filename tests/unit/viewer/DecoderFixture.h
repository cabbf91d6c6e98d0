// A framebuffer in a chosen colour model and an in-memory byte source for the decoder tests:
// rectangle data is served in one piece, one byte at a time or in odd pieces (what the source
// reports "at hand" ends at each piece), the framebuffer is shown as text, and a zlib stream is
// compressed as a server does.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "core/rfb/Transport.h"
#include "core/viewer/ColorModel.h"
#include "core/viewer/Decoder.h"
#include "core/viewer/Framebuffer.h"
#include "support/TestSupport.h"

namespace viewer_test {

using Bytes = std::vector<uint8_t>;
using testing_support::cat;
using testing_support::be32;
using testing_support::be16;

// Colours of the tests, one letter each; every one exists in the 24-bit and the 256-colour
// model (index: red in bits 0-2, green 3-5, blue 6-7).
struct Colour {
    char letter;
    uint32_t argb;
    uint8_t index256;
};
inline const std::vector<Colour>& colours() {
    static const std::vector<Colour> table = {
        {'.', 0xFF000000, 0x00}, {'R', 0xFFFF0000, 0x07}, {'G', 0xFF00FF00, 0x38},
        {'B', 0xFF0000FF, 0xC0}, {'W', 0xFFFFFFFF, 0xFF}, {'Y', 0xFFFFFF00, 0x3F},
    };
    return table;
}

// How the bytes arrive: all at once (lent without copying, as from memory, or only copied out,
// as from a socket's buffer), one at a time, or in pieces of seven.
enum class Feed { Whole, WholeCopied, ByteByByte, Pieces };

inline std::string feedName(Feed feed) {
    switch (feed) {
        case Feed::Whole:
            return "Whole";
        case Feed::WholeCopied:
            return "WholeCopied";
        case Feed::ByteByByte:
            return "ByteByByte";
        default:
            return "Pieces";
    }
}

// Serves bytes in pieces: bytesAtHand and borrow never reach past the current piece, as a
// socket's buffer holds only what has arrived; readExact waits for later pieces, as a socket
// read does.
class PieceSource : public rfb::ByteSource {
public:
    PieceSource(const Bytes& bytes, size_t piece, bool lend = true)
        : m_bytes(bytes), m_piece(piece), m_lend(lend) {}
    void readExact(uint8_t* dst, size_t n) override {
        if (m_bytes.size() - m_pos < n) throw std::runtime_error("End of data");
        if (n != 0) std::memcpy(dst, m_bytes.data() + m_pos, n);
        m_pos += n;
    }
    size_t bytesAtHand(size_t) override {
        const size_t pieceEnd = std::min(m_bytes.size(), (m_pos / m_piece + 1) * m_piece);
        return pieceEnd - m_pos;
    }
    // Lends bytes only from within the current piece.
    const uint8_t* borrow(size_t n) override {
        if (!m_lend || n > bytesAtHand(n)) return nullptr;
        m_pos += n;
        return m_bytes.data() + m_pos - n;
    }
    size_t remaining() const { return m_bytes.size() - m_pos; }

private:
    const Bytes& m_bytes;
    size_t m_piece;
    bool m_lend;
    size_t m_pos = 0;
};

class DecoderFixture {
public:
    DecoderFixture(ColorModelKind model, Feed feed, int32_t fbWidth, int32_t fbHeight)
        : m_feed(feed) {
        const ColorModel cm(model);
        fb.setPixelFormat(cm.bpp(), cm.palette());
        fb.resize(fbWidth, fbHeight);
    }

    // The pixel value of a test colour in the format in force.
    Bytes px(char letter) const {
        for (const Colour& c : colours()) {
            if (c.letter != letter) continue;
            if (fb.bytesPerPixel() == 1) return {c.index256};
            return {uint8_t(c.argb), uint8_t(c.argb >> 8), uint8_t(c.argb >> 16), 0x7E};
        }
        ADD_FAILURE() << "no colour " << letter;
        return {};
    }
    // Pixel values for a string of colour letters.
    Bytes pxs(const std::string& letters) const {
        Bytes out;
        for (char l : letters) {
            const Bytes p = px(l);
            out.insert(out.end(), p.begin(), p.end());
        }
        return out;
    }

    // Runs decode on a source serving bytes as the fixture's feed says. Afterwards checks that
    // decode took exactly these bytes. Returns the exception text of decode, or "".
    std::string feed(const Bytes& bytes, const std::function<void(rfb::ByteSource&)>& decode) {
        const bool whole = m_feed == Feed::Whole || m_feed == Feed::WholeCopied;
        const size_t piece = whole                        ? std::max<size_t>(bytes.size(), 1)
                             : m_feed == Feed::ByteByByte ? 1
                                                          : 7;
        PieceSource in(bytes, piece, m_feed != Feed::WholeCopied);
        try {
            decode(in);
        } catch (const std::exception& e) {
            return e.what();
        }
        EXPECT_EQ(in.remaining(), 0u) << "decoder did not take exactly its bytes";
        return "";
    }
    // One rectangle through decoder.
    std::string decode(viewer::Decoder& decoder, const viewer::RectHeader& rect,
                       const Bytes& bytes) {
        return feed(bytes, [&](rfb::ByteSource& in) { decoder.decode(rect, in, fb); });
    }

    // The framebuffer region as colour letters ('?' for others), rows joined by '|'.
    std::string render(int32_t x, int32_t y, int32_t w, int32_t h) {
        const viewer::Framebuffer::View view = fb.view(false);
        return renderPixels(view.pixels, view.width, x, y, w, h);
    }
    std::string renderAll() { return render(0, 0, fb.width(), fb.height()); }
    // As render, for any pixel array; '-' marks a fully transparent pixel (0).
    static std::string renderPixels(const uint32_t* pixels, int32_t stride, int32_t x, int32_t y,
                                    int32_t w, int32_t h) {
        std::string out;
        for (int32_t r = y; r < y + h; ++r) {
            if (r != y) out += '|';
            for (int32_t c = x; c < x + w; ++c) {
                const uint32_t v = pixels[static_cast<size_t>(r) * stride + c];
                char letter = v == 0 ? '-' : '?';
                for (const Colour& col : colours()) {
                    if (col.argb == v) letter = col.letter;
                }
                out += letter;
            }
        }
        return out;
    }

    viewer::Framebuffer fb;

private:
    Feed m_feed;
};

// Framebuffer rows as render gives them: joined by '|'.
inline std::string rows(std::initializer_list<std::string> r) {
    std::string out;
    for (const std::string& s : r) out += (out.empty() ? "" : "|") + s;
    return out;
}

// The server side of one connection-long zlib stream: every chunk ends with a sync flush, as
// servers send each rectangle, unless another flush is asked for.
class Deflater {
public:
    Deflater() { EXPECT_EQ(deflateInit(&m_zs, Z_DEFAULT_COMPRESSION), Z_OK); }
    ~Deflater() { deflateEnd(&m_zs); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    Bytes chunk(const Bytes& in, int flush = Z_SYNC_FLUSH) {
        Bytes out(in.size() + 64);
        m_zs.next_in = const_cast<Bytef*>(in.data());
        m_zs.avail_in = static_cast<uInt>(in.size());
        m_zs.next_out = out.data();
        m_zs.avail_out = static_cast<uInt>(out.size());
        EXPECT_GE(deflate(&m_zs, flush), Z_OK);
        out.resize(out.size() - m_zs.avail_out);
        return out;
    }

private:
    z_stream m_zs{};
};


// Test parameters: both colour models times every feed, named like "C24bitByteByByte".
using ModelFeed = std::tuple<ColorModelKind, Feed>;
inline auto allModelsAndFeeds() {
    return testing::Combine(
        testing::Values(C24bit, C256),
        testing::Values(Feed::Whole, Feed::WholeCopied, Feed::ByteByByte, Feed::Pieces));
}
// Base of the decoder suites that run every case in both models with every feed.
class ModelFeedTest : public testing::TestWithParam<ModelFeed> {
protected:
    ColorModelKind model() const { return std::get<0>(GetParam()); }
    Feed feed() const { return std::get<1>(GetParam()); }
};
inline std::string modelFeedName(const testing::TestParamInfo<ModelFeed>& info) {
    return std::string(std::get<0>(info.param) == C24bit ? "C24bit" : "C256") +
           feedName(std::get<1>(info.param));
}

}  // namespace viewer_test
