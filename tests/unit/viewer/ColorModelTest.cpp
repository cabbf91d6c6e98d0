#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/net/TcpClient.h"
#include "core/rfb/Connection.h"
#include "core/viewer/ColorModel.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A protocol object connected over loopback to a socket the test reads as the server.
struct Loopback {
    // The port is left at 0 so that the system picks a free one, which getsockname then reads back
    // for the client. The listener's backlog lets connect finish before accept is called, so one
    // thread can play both sides.
    Loopback() {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listener, 1), 0);
        EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        rfb =
            std::make_unique<rfb::Connection>("127.0.0.1", ntohs(addr.sin_port), nullptr, &client);
        rfb->connect();
        server.adopt(::accept(listener, nullptr, nullptr));
        ::close(listener);
        server.setReadTimeoutMs(5000);
    }
    // rfb holds the address of client, so client is declared first and therefore destroyed after
    // it.
    net::TcpClient client;
    net::TcpClient server;
    std::unique_ptr<rfb::Connection> rfb;
};

TEST(ColorModelTest, AnswersTheKindsTexts) {
    struct Case {
        ColorModelKind kind;
        const char* name;
        const char* menu;
        int32_t bpp;
    };
    const Case cases[] = {
        {C24bit, "C24bit", "24-bit color (4 bpp)", 4},
        {C256, "C256", "256 colors (1 bpp)", 1},
        {C64, "C64", "64 colors (1 bpp)", 1},
        {C8, "C8", "8 colors (1 bpp)", 1},
        {C4, "C4", "Greyscale (1 bpp)", 1},
        {C2, "C2", "Black & White (1 bpp)", 1},
        {CNIL, "", "256 colors (1 bpp)", 1},
    };
    const ColorModel other(C8);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ColorModel own(c.kind);
        // CNIL as argument means the object's own kind; any other argument overrides it.
        EXPECT_EQ(own.nameString(CNIL), c.name);
        EXPECT_EQ(own.toString(CNIL), c.menu);
        EXPECT_EQ(own.bpp(CNIL), c.bpp);
        EXPECT_EQ(other.nameString(c.kind), c.kind == CNIL ? "C8" : c.name);
        // C24bit is the one case with 4 bytes per pixel, so it alone shows the argument overriding
        // the single byte of C8.
        EXPECT_EQ(other.bpp(c.kind), c.kind == CNIL ? 1 : c.bpp);
    }
}

TEST(ColorModelTest, PalettesHoldRoundedOpaqueLevels) {
    const ColorModel m(CNIL);
    EXPECT_TRUE(m.palette(C24bit).empty());
    const auto& p256 = m.palette(C256);
    ASSERT_EQ(p256.size(), 256u);
    EXPECT_EQ(p256[0], 0xFF000000u);
    EXPECT_EQ(p256[1], 0xFF240000u);
    EXPECT_EQ(p256[2], 0xFF490000u);
    EXPECT_EQ(p256[3], 0xFF6D0000u);
    EXPECT_EQ(p256[8], 0xFF002400u);
    EXPECT_EQ(p256[0x40], 0xFF000055u);
    EXPECT_EQ(p256[0xFF], 0xFFFFFFFFu);
    EXPECT_EQ(m.palette(CNIL), p256);

    const auto& p64 = m.palette(C64);
    ASSERT_EQ(p64.size(), 256u);
    EXPECT_EQ(p64[0x10], 0xFF550000u);
    EXPECT_EQ(p64[0x08], 0xFF00AA00u);
    EXPECT_EQ(p64[0x03], 0xFF0000FFu);
    EXPECT_EQ(p64[64 + 0x10], 0xFF550000u);  // 64 to 255 repeat 0 to 63

    const auto& p8 = m.palette(C8);
    ASSERT_EQ(p8.size(), 256u);
    EXPECT_EQ(p8[4], 0xFFFF0000u);
    EXPECT_EQ(p8[2], 0xFF00FF00u);
    EXPECT_EQ(p8[1], 0xFF0000FFu);
    EXPECT_EQ(p8[8 + 6], 0xFFFFFF00u);
}

// Servers send colour pixels whatever the grey-scale flag says: the grey models show the
// luma of the colour model they share the pixel format with, Black & White only its two ends.
TEST(ColorModelTest, GreyModelsTurnColourPixelsGrey) {
    struct Case {
        ColorModelKind kind;
        uint8_t pixel;
        uint32_t colour;
    };
    const Case cases[] = {
        {C4, 0x30, 0xFF4C4C4Cu},       // red
        {C4, 0x0C, 0xFF969696u},       // green
        {C4, 0x03, 0xFF1D1D1Du},       // blue
        {C4, 0x15, 0xFF555555u},       // a grey stays the same grey
        {C4, 0x3F, 0xFFFFFFFFu},       // white
        {C4, 64 + 0x30, 0xFF4C4C4Cu},  // 64 to 255 repeat 0 to 63
        {C2, 4, 0xFF000000u},          // red is dark
        {C2, 5, 0xFF000000u},          // magenta
        {C2, 2, 0xFFFFFFFFu},          // green is light
        {C2, 6, 0xFFFFFFFFu},          // yellow
        {C2, 1, 0xFF000000u},          // blue
        {C2, 8 + 7, 0xFFFFFFFFu},      // white, repeated
    };
    const ColorModel m(CNIL);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.kind) + " / " + std::to_string(c.pixel));
        ASSERT_EQ(m.palette(c.kind).size(), 256u);
        EXPECT_EQ(m.palette(c.kind)[c.pixel], c.colour);
    }
}

TEST(ColorModelTest, SendsThePixelFormatOfTheKind) {
    struct Case {
        ColorModelKind kind;
        Bytes format;  // the 16 bytes after the message type and padding
    };
    // The maxima and shifts must agree with the palette's index layout: C256 has maxima 7, 7, 3 at
    // shifts 0, 3, 6. C4 and C2 repeat the formats of C64 and C8 except for a 1 in the first of
    // the last three bytes.
    const Case cases[] = {
        {C24bit, {32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0}},
        {C256, {8, 8, 0, 1, 0, 7, 0, 7, 0, 3, 0, 3, 6, 0, 0, 0}},
        {CNIL, {8, 8, 0, 1, 0, 7, 0, 7, 0, 3, 0, 3, 6, 0, 0, 0}},
        {C64, {8, 6, 0, 1, 0, 3, 0, 3, 0, 3, 4, 2, 0, 0, 0, 0}},
        {C8, {8, 3, 0, 1, 0, 1, 0, 1, 0, 1, 2, 1, 0, 0, 0, 0}},
        {C4, {8, 6, 0, 1, 0, 3, 0, 3, 0, 3, 4, 2, 0, 1, 0, 0}},
        {C2, {8, 3, 0, 1, 0, 1, 0, 1, 0, 1, 2, 1, 0, 1, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        Loopback f;
        ColorModel(c.kind).setPixelFormat(CNIL, *f.rfb);
        Bytes expected = {0, 0, 0, 0};
        expected.insert(expected.end(), c.format.begin(), c.format.end());
        // The server reads from the start of the connection, so a match also shows that connect
        // sent nothing before the format.
        EXPECT_EQ(f.server.readBytes(expected.size()), expected);
    }
}

}  // namespace
