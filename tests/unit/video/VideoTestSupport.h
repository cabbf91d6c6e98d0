// Small recordings of solid rectangles at known times, their expected framebuffers, and the
// decoding of an exported video back into RGB frames and metadata with FFmpeg's libraries.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace video_test {

// A Raw-encoded FramebufferUpdate filling one rectangle with an RGB colour, complete at atMs.
struct Paint {
    uint32_t atMs = 0;
    int32_t x = 0, y = 0, w = 0, h = 0;
    uint32_t rgb = 0;
};

// The bytes of one FramebufferUpdate message with a Raw rectangle of paint's colour
// (32-bit pixels: blue, green, red, unused).
std::string rawUpdate(const Paint& paint);

// One server message of a recording, complete at atMs.
struct Message {
    uint32_t atMs = 0;
    std::string bytes;
};

// Writes a recording of the messages, each a block at its time, through RecordingWriter with a
// fake clock; writeRecording does so with the paints' updates.
void writeMessages(const std::string& path, int32_t width, int32_t height,
                   const std::vector<Message>& messages, const std::string& partnerId,
                   int64_t startUnixMs);
void writeRecording(const std::string& path, int32_t width, int32_t height,
                    const std::vector<Paint>& paints, const std::string& partnerId = "123456789",
                    int64_t startUnixMs = 1765700000000);

// The framebuffer (0xRRGGBB per pixel) from black after the paints complete before beforeMs.
std::vector<uint32_t> expectedPixels(int32_t width, int32_t height,
                                     const std::vector<Paint>& paints, double beforeMs);

struct DecodedVideo {
    std::string error;  // empty when the file decoded
    std::string codec;  // libavcodec's short name: "vp9", "h264"
    std::string container;
    int32_t width = 0, height = 0;
    double durationSeconds = 0;  // the container's
    double fps = 0;
    std::map<std::string, std::string> metadata;  // the container's, keys in lower case
    std::vector<std::vector<uint32_t>> frames;    // 0xRRGGBB per pixel, in display order
};

DecodedVideo decodeVideo(const std::string& path);

// The largest difference of one colour channel between two pictures of the same size within the
// columns [x0, x1) and rows [y0, y1) of a width-wide picture.
int maxChannelDifference(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b,
                         int32_t width, int32_t x0, int32_t y0, int32_t x1, int32_t y1);

}  // namespace video_test
