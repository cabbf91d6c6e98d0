// Hextile rectangles (encoding 5, RFC 6143 §7.7.4): 16 x 16 tiles, each raw or a background
// with subrectangles; the colours carry over from tile to tile within a rectangle.
// Session task only.
#pragma once

#include <vector>

#include "core/viewer/Decoder.h"
#include "core/viewer/RawDecoder.h"

namespace viewer {

class HextileDecoder : public Decoder {
public:
    // Errors: Framebuffer::checkRect's, "Subrectangle outside its rectangle" and in's.
    void decode(const RectHeader& rect, rfb::ByteSource& in, Framebuffer& fb) override;
    // The foreground colour as the last rectangle left it (opaque ARGB).
    uint32_t foreground() const { return m_fg; }

private:
    void decodeTile(int32_t tx, int32_t ty, int32_t tw, int32_t th, rfb::ByteSource& in,
                    Framebuffer& fb);

    RawDecoder m_raw;  // raw tiles
    // Colour state, opaque ARGB; reset at every rectangle.
    uint32_t m_bg = 0xFF000000u, m_fg = 0xFF000000u;
    std::vector<uint8_t> m_buf;  // one tile's subrectangle records
};

}  // namespace viewer
