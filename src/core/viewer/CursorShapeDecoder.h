// The cursor-shape pseudo-encodings XCursor (-240) and RichCursor (-239, RFC 6143 §7.8.1): the
// shape the window draws as the soft cursor, with its hot spot in the rectangle's x and y.
// Session task only.
#pragma once

#include <vector>

#include "core/viewer/Decoder.h"

namespace viewer {

class CursorShapeDecoder : public Decoder {
public:
    // Replaces the framebuffer's soft cursor; 0 x 0 removes it. Errors: "Unknown cursor
    // encoding <n>", "Cursor shape too large" for a side above Framebuffer::kMaxCursorSide,
    // "No pixel format in force" (RichCursor before the first format), and in's.
    void decode(const RectHeader& rect, rfb::ByteSource& in, Framebuffer& fb) override;

    static constexpr int32_t kXCursor = -240;
    static constexpr int32_t kRichCursor = -239;

private:
    std::vector<uint8_t> m_buf;
};

}  // namespace viewer
