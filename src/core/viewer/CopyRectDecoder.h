// CopyRect rectangles (encoding 1, RFC 6143 §7.7.2): an area of the framebuffer copied from
// another. Session task only.
#pragma once

#include <vector>

#include "core/viewer/Decoder.h"

namespace viewer {

class CopyRectDecoder : public Decoder {
public:
    // Errors: Framebuffer::checkRect's, "CopyRect source outside the framebuffer" and in's.
    void decode(const RectHeader& rect, rfb::ByteSource& in, Framebuffer& fb) override;

private:
    std::vector<uint32_t> m_copy;  // the source pixels, so overlapping areas come out right
};

}  // namespace viewer
