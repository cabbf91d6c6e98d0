// Memory a server can make the viewer reserve with header fields alone: desktop sizes, the
// lengths ahead of compressed rectangle data, the DSM payload length. Measured with a counting
// allocator hook (every operator new of this process, the in-process test server included):
// the peak above what the session held before the hostile rectangle, and what stays held once
// a large rectangle is done.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "SessionFaultFixture.h"

namespace {

std::atomic<int64_t> g_current{0};
std::atomic<int64_t> g_peak{0};

void* counted(void* p) {
    if (p == nullptr) throw std::bad_alloc();
    const int64_t now = g_current += static_cast<int64_t>(malloc_usable_size(p));
    int64_t peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
    return p;
}
void uncounted(void* p) {
    if (p == nullptr) return;
    g_current -= static_cast<int64_t>(malloc_usable_size(p));
    std::free(p);
}

}  // namespace

void* operator new(size_t n) { return counted(std::malloc(n == 0 ? 1 : n)); }
void* operator new[](size_t n) { return counted(std::malloc(n == 0 ? 1 : n)); }
void* operator new(size_t n, std::align_val_t a) {
    return counted(std::aligned_alloc(
        static_cast<size_t>(a),
        (n + static_cast<size_t>(a) - 1) / static_cast<size_t>(a) * static_cast<size_t>(a)));
}
void* operator new[](size_t n, std::align_val_t a) { return operator new(n, a); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    try {
        return operator new(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
    try {
        return operator new(n);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, size_t) noexcept { uncounted(p); }
void operator delete[](void* p, size_t) noexcept { uncounted(p); }
void operator delete(void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { uncounted(p); }

namespace {

using namespace fault_fixture;
using testing_support::RfbServerScript;
using testing_support::RfbServerSession;

constexpr int64_t kMiB = 1 << 20;

// Starts a new peak measurement from what is held now; returns that amount.
int64_t startPeak() {
    const int64_t now = g_current.load();
    g_peak = now;
    return now;
}

// One zlib stream of the server's, sync-flushed after each rectangle as RFB servers do.
class SyncDeflater {
public:
    SyncDeflater() { deflateInit(&m_zs, 6); }
    ~SyncDeflater() { deflateEnd(&m_zs); }
    Bytes operator()(const Bytes& plain) {
        Bytes out(deflateBound(&m_zs, static_cast<uLong>(plain.size())) + 64);
        m_zs.next_in = const_cast<Bytef*>(plain.data());
        m_zs.avail_in = static_cast<uInt>(plain.size());
        m_zs.next_out = out.data();
        m_zs.avail_out = static_cast<uInt>(out.size());
        deflate(&m_zs, Z_SYNC_FLUSH);
        out.resize(out.size() - m_zs.avail_out);
        return out;
    }

private:
    z_stream m_zs{};
};

void writeCompactLength(RfbServerSession& s, uint32_t n) {
    s.writeU8(static_cast<uint8_t>((n & 0x7F) | (n > 0x7F ? 0x80 : 0)));
    if (n > 0x7F) s.writeU8(static_cast<uint8_t>(((n >> 7) & 0x7F) | (n > 0x3FFF ? 0x80 : 0)));
    if (n > 0x3FFF) s.writeU8(static_cast<uint8_t>(n >> 14));
}

// Desktop sizes are bounded by their pixels as well as their sides: the largest square the
// sides allow (1 GiB of pixels) is refused with a message, at start and as a new size, before
// any memory is reserved; a wall of four 4K screens is accepted.
TEST(HostileSizeTest, DesktopSizeIsBoundedByItsPixels) {
    struct Case {
        const char* name;
        uint16_t width, height;        // ServerInit
        uint16_t newWidth, newHeight;  // 0: no new size
        const char* failure;           // nullptr: the session runs
    };
    const Case cases[] = {
        {"16384x16384 at start", 16384, 16384, 0, 0,
         "VNC connection failed!\nFramebuffer size 16384x16384 is too large (more than "
         "33554432 pixels) [reconnect]"},
        {"16384x16384 as a new size", 64, 48, 16384, 16384,
         "VNC connection failed!\nFramebuffer size 16384x16384 is too large (more than "
         "33554432 pixels) [reconnect]"},
        {"four 4K screens", 7680, 4320, 0, 0, nullptr},
        {"four 4K screens as a new size", 64, 48, 7680, 4320, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RfbServerScript script;
        script.width = c.width;
        script.height = c.height;
        std::atomic<bool> answered{false};
        script.afterInit = [&c, &answered](RfbServerSession& s) {
            readSetup(s);
            if (c.newWidth != 0) {
                updateHeader(s, 1);
                rectHeader(s, 0, 0, c.newWidth, c.newHeight, -223);
            } else {
                updateHeader(s, 0);
            }
            // A session that took the size asks for the next update.
            answered = !s.readClientMessage().empty();
            drain(s);
        };
        const int64_t before = startPeak();
        SessionPair session(script, false);
        session.start();
        if (c.failure != nullptr) {
            ASSERT_TRUE(session.client.waitForEnd(kWaitMs));
            EXPECT_EQ(session.window.failure(), c.failure);
            EXPECT_LT(g_peak - before, 16 * kMiB);
        } else {
            for (int i = 0; i < 200 && !answered; ++i) usleep(50'000);
            EXPECT_TRUE(answered);
            EXPECT_EQ(session.window.failures().size(), 0u);
            const viewer::Framebuffer::View view = session.client.framebuffer().view(false);
            EXPECT_EQ(view.width, 7680);
            EXPECT_EQ(view.height, 4320);
            session.client.cancel();
            EXPECT_TRUE(session.client.waitForEnd(kWaitMs));
        }
    }
}

// A rectangle or clipboard message whose header and lengths promise much but whose data never
// comes costs no more than the bytes that arrive: each case sends its header on a 4096x4096
// desktop (64 MiB of pixels, already held) and then closes the connection.
TEST(HostileSizeTest, AnnouncedLengthsReserveNothingBeforeTheBytesArrive) {
    using Send = std::function<void(RfbServerSession&)>;
    struct Case {
        const char* name;
        bool dsm;
        Send send;
    };
    const Case cases[] = {
        {"Zlib rectangle of the whole desktop with no data", false,
         [](RfbServerSession& s) {
             updateHeader(s, 1);
             rectHeader(s, 0, 0, 4096, 4096, 6);
             s.writeU32(0);
         }},
        {"Zlib data announced as 60 MiB, 1 KiB sent", false,
         [](RfbServerSession& s) {
             updateHeader(s, 1);
             rectHeader(s, 0, 0, 4096, 4096, 6);
             s.writeU32(60 << 20);
             s.write(Bytes(1024, 0));
         }},
        {"ZRLE data announced as 60 MiB, none sent", false,
         [](RfbServerSession& s) {
             updateHeader(s, 1);
             rectHeader(s, 0, 0, 4096, 4096, 16);
             s.writeU32(60 << 20);
         }},
        {"Tight rectangle of the whole desktop with no data", false,
         [](RfbServerSession& s) {
             updateHeader(s, 1);
             rectHeader(s, 0, 0, 4096, 4096, 7);
             s.writeU8(0x00);  // basic compression, stream 0, no filter
             writeCompactLength(s, 0);
         }},
        {"clipboard text announced as 10 MiB, 1 KiB sent", false,
         [](RfbServerSession& s) {
             s.writeU8(3);
             s.write(Bytes(3, 0));
             s.writeU32(10 << 20);
             s.write(Bytes(1024, 'a'));
         }},
        {"Extended Clipboard data announced as 10 MiB, 1 KiB sent", false,
         [](RfbServerSession& s) {
             s.writeU8(3);
             s.write(Bytes(3, 0));
             s.writeU32(static_cast<uint32_t>(-(10 << 20)));
             s.writeU32(0x10000001);  // provide, text
             s.write(Bytes(1024, 0));
         }},
        {"DSM payload length of 200 MiB ahead of a 1x1 rectangle", true,
         [](RfbServerSession& s) {
             updateHeader(s, 1);
             rectHeader(s, 0, 0, 1, 1, 0);
             s.writeRectPayloadLength(200 << 20);
             s.write(Bytes(4, 0));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RfbServerScript script;
        script.width = 4096;
        script.height = 4096;
        std::atomic<int64_t> before{0};
        const Send send = c.send;
        script.afterInit = [&before, send](RfbServerSession& s) {
            readSetup(s);
            before = startPeak();
            send(s);
        };
        SessionPair session(script, c.dsm);
        session.start();
        ASSERT_TRUE(session.client.waitForEnd(kWaitMs));
        EXPECT_EQ(session.window.failures().size(), 1u);
        EXPECT_LT(g_peak - before, 8 * kMiB) << "peak above the session's holdings";
    }
}

// A large legitimate rectangle may take memory while it is decoded; once it is drawn and a
// small one follows, the decoders hold no more than small buffers again.
TEST(HostileSizeTest, LargeRectangleBuffersAreGivenBack) {
    RfbServerScript script;
    script.width = 4096;
    script.height = 4096;
    SyncDeflater zlibStream, tightStream;
    const Bytes zlibData = zlibStream(Bytes(size_t{4096} * 4096 * 4, 0x40));
    const Bytes tightData = tightStream(Bytes(size_t{4096} * 4096 * 3, 0x80));
    const Bytes smallZlib = zlibStream(Bytes(4, 0x10));
    std::atomic<int64_t> before{-1}, after{-1}, peak{-1};
    script.afterInit = [&](RfbServerSession& s) {
        readSetup(s);
        before = startPeak();
        updateHeader(s, 2);
        rectHeader(s, 0, 0, 4096, 4096, 6);  // Zlib, its own stream
        s.writeU32(static_cast<uint32_t>(zlibData.size()));
        s.write(zlibData);
        rectHeader(s, 0, 0, 4096, 4096, 7);  // Tight, basic compression, copy filter
        s.writeU8(0x00);
        writeCompactLength(s, static_cast<uint32_t>(tightData.size()));
        s.write(tightData);
        s.readClientMessage();  // the next update request: both are drawn
        peak = g_peak.load();
        updateHeader(s, 1);
        rectHeader(s, 0, 0, 1, 1, 6);
        s.writeU32(static_cast<uint32_t>(smallZlib.size()));
        s.write(smallZlib);
        s.readClientMessage();
        after = g_current.load();
        drain(s);
    };
    SessionPair session(script, false);
    session.start();
    for (int i = 0; i < 400 && after < 0; ++i) usleep(50'000);
    ASSERT_GE(after, 0) << session.window.failure();
    EXPECT_EQ(session.window.failures().size(), 0u);
    const viewer::Framebuffer::View view = session.client.framebuffer().view(false);
    EXPECT_EQ(view.pixels[size_t{4095} * 4096 + 4095], 0xFF808080u);  // Tight drawn last
    EXPECT_GT(peak - before, 32 * kMiB);  // the decoding did take its memory
    EXPECT_LT(after - before, 8 * kMiB) << "held after a small rectangle";
    session.client.cancel();
    EXPECT_TRUE(session.client.waitForEnd(kWaitMs));
}

// The DSM payload cap and the desktop bound agree: a Raw rectangle covering the largest desktop
// shape (four 4K screens) passes the DSM framing and is drawn to its last pixel.
TEST(HostileSizeTest, RawRectangleOfTheLargestDesktopPassesTheDsmFraming) {
    RfbServerScript script;
    script.width = 7680;
    script.height = 4320;
    script.recordClientBytes = false;
    std::atomic<bool> drawn{false};
    script.afterInit = [&drawn](RfbServerSession& s) {
        readSetup(s);
        updateHeader(s, 1);
        rectHeader(s, 0, 0, 7680, 4320, 0);
        s.writeRectPayloadLength(7680 * 4320 * 4);
        Bytes row(size_t{7680} * 4);
        for (size_t i = 0; i < row.size(); i += 4) row[i + 1] = 0xFF;  // green
        for (int y = 0; y < 4320; ++y) s.write(row);
        drawn = !s.readClientMessage().empty();
        drain(s);
    };
    SessionPair session(script, true);
    session.start();
    for (int i = 0; i < 600 && !drawn; ++i) usleep(50'000);
    EXPECT_TRUE(drawn) << session.window.failure();
    const viewer::Framebuffer::View view = session.client.framebuffer().view(false);
    ASSERT_EQ(view.width, 7680);
    EXPECT_EQ(view.pixels[size_t{4319} * 7680 + 7679], 0xFF00FF00u);
    session.client.cancel();
    EXPECT_TRUE(session.client.waitForEnd(kWaitMs));
}

}  // namespace
