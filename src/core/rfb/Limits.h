// Bounds on what a server's header fields may ask for, kept in one place so that they agree:
// every desktop the viewer accepts can receive any legitimate rectangle over any transport.
#pragma once

#include <cstdint>

namespace rfb {

// A desktop may be at most this wide and high, and hold at most this many pixels: a wall of
// four 4K screens (7680x4320) fits, the 16384x16384 square does not (its pixels alone would be
// 1 GiB).
constexpr int32_t kMaxFramebufferSide = 16384;
constexpr int64_t kMaxFramebufferPixels = int64_t{1} << 25;  // 128 MiB of 32-bit pixels

// The largest payload a rectangle of the largest desktop can legitimately carry: RRE with one
// 12-byte sub-rectangle record per pixel, the worst of the encodings (Raw: 4 bytes a pixel,
// Hextile: under 6, compressed data: its pixels plus zlib's small overhead), and 1 MiB of
// headers. Bounds the DSM payload length and the compressed lengths of Zlib and ZRLE; none of
// them reserves memory ahead of the bytes that arrive.
constexpr int64_t kMaxRectPayload = kMaxFramebufferPixels * 12 + (int64_t{1} << 20);
static_assert(kMaxRectPayload <= INT32_MAX, "the DSM payload length is a signed 32-bit value");

}  // namespace rfb
