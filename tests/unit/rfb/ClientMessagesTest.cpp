/*
 * Checks that the length of a client message is worked out from its header alone and that reading
 * one takes exactly that many bytes. A table of well-formed messages feeds both the length
 * functions and readClientMessage, which pulls its bytes from an in-memory Source through a
 * callback. Source counts what was taken, so reading too far or too early shows up as a wrong
 * count. The replaced global operator new records the largest allocation, which lets one test show
 * that an announced length alone does not cause a large one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/rfb/ClientMessages.h"
#include "support/TestSupport.h"

// Counting hook: the largest single allocation this test program has made since it was reset.
std::atomic<size_t> g_largestAllocation{0};

// Out of line, so that the compiler does not pair an inlined malloc with a delete.
[[gnu::noinline]] void* operator new(size_t n) {
    // A failed exchange reloads seen with the current value, so the loop ends either when this
    // thread has stored n or when another has stored something at least as large.
    size_t seen = g_largestAllocation.load();
    while (n > seen && !g_largestAllocation.compare_exchange_weak(seen, n)) {
    }
    // malloc(0) may return null, so a request for zero bytes asks for one; null then means out of
    // memory.
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}

// Memory from the replaced operator new comes from malloc, so both delete forms must hand it to
// free.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using Bytes = std::vector<uint8_t>;
using testing_support::be32;
using testing_support::cat;
using testing_support::thrownMessage;

// The i / 251 term keeps the pattern from repeating every 256 bytes: index 0 gives 0, index 256
// gives 1792 + 1, which is 1 as a byte. A piece copied to the wrong offset therefore shows.
Bytes filler(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return b;
}

// Serves bytes to readClientMessage and counts what it took.
struct Source {
    Bytes bytes;
    size_t taken = 0;

    void readExact(uint8_t* dst, size_t n) {
        // taken never exceeds the size, so the subtraction cannot wrap. The throw comes before any
        // copy and leaves taken unchanged.
        if (n > bytes.size() - taken) throw std::runtime_error("source exhausted");
        std::memcpy(dst, bytes.data() + taken, n);
        taken += n;
    }
};

struct Case {
    const char* name;
    Bytes message;  // the whole message, type byte first
    // Bytes, type byte included, that must be known before the whole length can be computed.
    size_t headerLength;
};

// The extended cut text has length -5 and five bytes after its header, so the magnitude counts.
// For chat, 0 and -1 are codes without payload. The upload offer is 12 + 3 + 4 = 19 bytes, four
// more than its length field accounts for.
const Case kCases[] = {
    {"SetPixelFormat", cat({{0}, filler(19)}), 20},
    {"SetEncodings, none", {2, 0, 0, 0}, 4},
    {"SetEncodings, three", cat({{2, 0, 0, 3}, filler(12)}), 4},
    {"FramebufferUpdateRequest", cat({{3}, filler(9)}), 10},
    {"KeyEvent", cat({{4}, filler(7)}), 8},
    {"PointerEvent", cat({{5}, filler(5)}), 6},
    {"ClientCutText", cat({{6, 0, 0, 0}, be32(5), filler(5)}), 8},
    {"ClientCutText over several pieces", cat({{6, 0, 0, 0}, be32(200003), filler(200003)}), 8},
    {"ClientCutText, extended (negative length)", cat({{6, 0, 0, 0}, be32(-5), filler(5)}), 8},
    {"file transfer", cat({{7, 1, 0, 0}, be32(0), be32(3), filler(3)}), 12},
    {"file transfer, upload offer adds the size's high half",
     cat({{7, 8, 0, 0}, be32(0), be32(3), filler(3), filler(4)}), 12},
    {"SetServerInput", cat({{9}, filler(3)}), 4},
    {"SetSW", cat({{10}, filler(5)}), 6},
    {"text chat", cat({{11, 0, 0, 0}, be32(4), filler(4)}), 8},
    {"text chat control code (length 0)", cat({{11, 0, 0, 0}, be32(0)}), 8},
    {"text chat control code (negative length)", cat({{11, 0, 0, 0}, be32(0xFFFFFFFF)}), 8},
    {"keep-alive", {13}, 1},
    {"plug-in streaming notification", {80, 0, 0, 0}, 4},
};

TEST(ClientMessagesTest, GivesTheLengthOfEachMessageType) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rfb::clientMessageHeaderLength(c.message[0]), c.headerLength);
        // Only the header is passed, so the length cannot come from the size of the buffer.
        const Bytes header(c.message.begin(), c.message.begin() + c.headerLength);
        EXPECT_EQ(rfb::clientMessageLength(header), c.message.size());
    }
}

TEST(ClientMessagesTest, ReadTakesExactlyOneMessage) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The caller has already consumed the type byte, so the source starts at the second one.
        // The extra 0xA5 must stay unread.
        Source source{cat({Bytes(c.message.begin() + 1, c.message.end()), {0xA5}})};
        const Bytes read = rfb::readClientMessage(
            c.message[0], [&](uint8_t* dst, size_t n) { source.readExact(dst, n); });
        EXPECT_EQ(read, c.message);
        EXPECT_EQ(source.taken, c.message.size() - 1);
    }
}

TEST(ClientMessagesTest, AcceptsAPayloadOfTheLimit) {
    const Bytes header = cat({{6, 0, 0, 0}, be32(rfb::kMaxClientPayload)});
    // The limit itself is allowed: 8 header bytes plus 67108864 of payload.
    EXPECT_EQ(rfb::clientMessageLength(header), 8 + (size_t{64} << 20));
}

// A peer that announces the largest payload and sends a few bytes of it makes no allocation
// of that size: the message grows with what arrives.
TEST(ClientMessagesTest, ReservesNothingForAnnouncedBytesThatDoNotCome) {
    const uint32_t most = static_cast<uint32_t>(rfb::kMaxClientPayload);
    const struct {
        const char* name;
        Bytes header;
    } cases[] = {
        {"cut text", cat({{6, 0, 0, 0}, be32(most)})},
        {"extended cut text", cat({{6, 0, 0, 0}, be32(0u - most)})},
        {"file data", cat({{7, 1, 0, 0}, be32(0), be32(most)})},
        {"chat text", cat({{11, 0, 0, 0}, be32(most)})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Source source{cat({Bytes(c.header.begin() + 1, c.header.end()), filler(10)})};
        // Reset after the source is built, so that its own buffers do not count.
        g_largestAllocation = 0;
        EXPECT_EQ(thrownMessage([&] {
                      rfb::readClientMessage(
                          c.header[0], [&](uint8_t* dst, size_t n) { source.readExact(dst, n); });
                  }),
                  "source exhausted");
        // 1 MiB is far above what ten payload bytes need and far below the 64 MiB announced.
        EXPECT_LT(g_largestAllocation.load(), size_t{1} << 20);
    }
}

// An oversized or unknown message throws before its payload is read.
TEST(ClientMessagesTest, RejectsUnknownTypesAndOversizedPayloads) {
    // One byte past the limit, in both signs. 0x80000000 is also listed because its magnitude does
    // not fit a signed 32-bit integer.
    const uint32_t over = static_cast<uint32_t>(rfb::kMaxClientPayload) + 1;
    const struct {
        const char* name;
        Bytes header;
        const char* message;
    } cases[] = {
        {"type 1", {1}, "unknown client message type 1"},
        {"type 8", {8}, "unknown client message type 8"},
        {"type 99", {99}, "unknown client message type 99"},
        {"cut text", cat({{6, 0, 0, 0}, be32(over)}), "client message 6 too long"},
        {"extended cut text", cat({{6, 0, 0, 0}, be32(0u - over)}), "client message 6 too long"},
        {"cut text, most negative", cat({{6, 0, 0, 0}, be32(0x80000000)}),
         "client message 6 too long"},
        {"file data", cat({{7, 1, 0, 0}, be32(0), be32(0xFFFFFFFF)}), "client message 7 too long"},
        {"chat text", cat({{11, 0, 0, 0}, be32(over)}), "client message 11 too long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Sixteen payload bytes are on offer, so a reader that went past the header would raise
        // the count checked below.
        Source source{cat({Bytes(c.header.begin() + 1, c.header.end()), filler(16)})};
        EXPECT_EQ(thrownMessage([&] {
                      rfb::readClientMessage(
                          c.header[0], [&](uint8_t* dst, size_t n) { source.readExact(dst, n); });
                  }),
                  c.message);
        // For the unknown types the header is the type byte alone, so nothing at all may be taken.
        EXPECT_EQ(source.taken, c.header.size() - 1);
    }
}

}  // namespace
