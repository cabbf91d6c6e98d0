// A TVncCanvas whose protocol object is connected over loopback to a socket the test plays the
// server with, plus helpers to feed it bytes, show its framebuffer as text and compress as a
// server does.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/net/TcpClient.h"
#include "core/rfb/Connection.h"
#include "core/rfb/Transport.h"
#include "core/util/UiDispatcher.h"
#include "core/viewer/VncCanvas.h"

namespace viewer_test {

using Bytes = std::vector<uint8_t>;

class NoClipboard : public rfb::Activity {
public:
    void putClipboard(const rfb::ClipboardContent&, const std::string&) override {}
    rfb::ClipboardContent localClipboardFormats() override { return {}; }
};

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

enum class Feed { Whole, ByteByByte };

class CanvasFixture {
public:
    CanvasFixture(TCOLORMODEL_enum model, Feed feed, int32_t fbWidth, int32_t fbHeight)
        : m_feed(feed) {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listener, 1), 0);
        EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        canvas.rfb = std::make_unique<rfb::Connection>("127.0.0.1", ntohs(addr.sin_port), &activity,
                                                       &client);
        server.adopt(::accept(listener, nullptr, nullptr));
        ::close(listener);
        client.setReadTimeoutMs(5000);
        const TCOLORMODEL cm(model);
        canvas.bytesPerPixel = cm.bpp();
        canvas.colorPalette = cm.palette();
        canvas.BitmapData = std::make_unique<TFullBufferBitmapData>(fbWidth, fbHeight);
    }

    // The pixel value of a test colour in the format in force.
    Bytes px(char letter) const {
        for (const Colour& c : colours()) {
            if (c.letter != letter) continue;
            if (canvas.bytesPerPixel == 1) return {c.index256};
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

    // Serves bytes (in one piece or one byte a write from another thread) while decode runs.
    // Afterwards checks that decode took exactly these bytes: a marker byte must come next.
    // Returns the exception text of decode, or "" when it returned.
    std::string feed(const Bytes& bytes, const std::function<void()>& decode) {
        std::string error;
        {
            std::jthread writer;
            if (m_feed == Feed::Whole) {
                server.write(bytes);
            } else {
                writer = std::jthread([this, bytes] {
                    for (uint8_t b : bytes) server.write(Bytes{b});
                });
            }
            try {
                decode();
            } catch (const std::exception& e) {
                error = e.what();
            }
        }
        if (error.empty()) {
            server.write(Bytes{0xA5});
            EXPECT_EQ(canvas.rfb->transport->readByte(), 0xA5)
                << "decoder did not take exactly its bytes";
        }
        return error;
    }

    // The framebuffer region as colour letters ('?' for others), rows joined by '|'.
    std::string render(int32_t x, int32_t y, int32_t w, int32_t h) {
        const auto lock = canvas.BitmapData->lockPixels();
        return renderPixels(canvas.BitmapData->pixels(), canvas.BitmapData->framebufferwidth, x, y,
                            w, h);
    }
    std::string renderAll() {
        return render(0, 0, canvas.BitmapData->framebufferwidth,
                      canvas.BitmapData->framebufferheight);
    }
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

    net::TcpClient client;
    net::TcpClient server;
    NoClipboard activity;
    util::ImmediateDispatcher ui;
    TVncCanvas canvas{ui, &activity, &client};

private:
    Feed m_feed;
};

inline Bytes cat(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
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

inline Bytes be16(uint32_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
inline Bytes be32(uint32_t v) {
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

}  // namespace viewer_test
