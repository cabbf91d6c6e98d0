// CopyRect rectangles (encoding 1, RFC 6143 §7.7.2): an area of the framebuffer copied from
// another, in place. Session task only.
#pragma once

#include "core/viewer/Decoder.h"

namespace viewer {

class CopyRectDecoder : public Decoder {
public:
    // Errors: Framebuffer::checkRect's, "CopyRect source outside the framebuffer" and in's.
    // A copy onto itself changes nothing and costs nothing: no pixel is touched or marked.
    void decode(const RectHeader& rect, rfb::ByteSource& in, Framebuffer& fb) override;
};

}  // namespace viewer
