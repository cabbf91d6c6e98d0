// Tight rectangles (encoding 7, described in the community RFB protocol notes): fill, JPEG, and
// basic compression with the copy, palette and gradient filters over four zlib streams that
// last the connection. JPEG data is decoded by TurboJPEG straight into the framebuffer.
// Session task only.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "core/rfb/ZlibInStream.h"
#include "core/viewer/Decoder.h"
#include "core/viewer/OctetTables.h"

namespace viewer {

struct MappedPixels;

class TightDecoder : public Decoder {
public:
    // Errors: Framebuffer::checkRect's, in's, "Incorrect tight subencoding: <n>", "Incorrect
    // tight filter id: <n>", "Incorrect tight palette size: <n>" (one-byte pixels), and with
    // the prefix "Tight decoder: " zlib's text, "wrong inflated data size", "palette index
    // beyond the palette", "gradient filter without true colour", "invalid JPEG data (<why>)"
    // and "JPEG image <w>x<h> does not fit the framebuffer at (<x>,<y>)". A finished zlib
    // stream draws nothing.
    void decode(const RectHeader& rect, rfb::ByteSource& in, Framebuffer& fb) override;
    std::vector<rfb::ZlibHistory> streams() const override;
    void resumeStreams(const std::vector<rfb::ZlibHistory>& streams) override;
    void reset() override;

private:
    uint32_t readColor(rfb::ByteSource& in, const Framebuffer& fb);  // one TPIXEL, opaque
    // n bytes of compressed or JPEG data, lent by in or read into m_in.
    const uint8_t* readData(rfb::ByteSource& in, size_t n);
    void drawTrueColor(int32_t x, int32_t y, int32_t w, int32_t h, const uint8_t* src,
                       const Framebuffer& fb, MappedPixels& pixels);
    void drawMono(int32_t x, int32_t y, int32_t w, int32_t h, const uint8_t* src,
                  MappedPixels& pixels);
    void drawPaletteIndices(int32_t x, int32_t y, int32_t w, int32_t h, const uint8_t* src,
                            int32_t numColors, MappedPixels& pixels);
    void drawGradient(int32_t x, int32_t y, int32_t w, int32_t h, const uint8_t* src,
                      MappedPixels& pixels);
    // JPEG data drawn at the image's own size with its top-left corner at x, y.
    void decodeJpeg(int32_t x, int32_t y, rfb::ByteSource& in, Framebuffer& fb);

    std::array<rfb::InflateRecord, 4> m_inflaters;
    // Compressed bytes and inflated data of one rectangle; both only grow. m_out keeps a byte
    // after the data, so that the last TPIXEL can be read as a word.
    std::vector<uint8_t> m_in;
    std::vector<uint8_t> m_out;
    std::array<uint32_t, 256> m_palette{};  // the current rectangle's palette
    std::vector<uint8_t> m_gradientRows;    // previous and current row of the gradient filter
    OctetTables m_octets;
    // The last fill and the framebuffer's change count after it: the same fill again, with
    // nothing written in between, would change no pixel and is skipped (a stream of 16-byte
    // fills of the whole screen costs no more than its bytes).
    struct LastFill {
        const Framebuffer* target = nullptr;
        uint64_t changeCount = 0;
        int32_t x = 0, y = 0, w = 0, h = 0;
        uint32_t color = 0;
    };
    LastFill m_lastFill;
    // TurboJPEG decompressor (a tjhandle), made at the first JPEG rectangle.
    std::unique_ptr<void, void (*)(void*)> m_jpeg{nullptr, nullptr};
};

}  // namespace viewer
