// RRE (encoding 2, RFC 6143 §7.7.3) and CoRRE (encoding 4: one byte a coordinate, the
// registry's compact variant) rectangles: a background and coloured subrectangles.
// Session task only.
#pragma once

#include <vector>

#include "core/viewer/Decoder.h"

namespace viewer {

class RreDecoder : public Decoder {
public:
    // compact: CoRRE.
    explicit RreDecoder(bool compact) : m_compact(compact) {}
    // Errors: Framebuffer::checkRect's, "Subrectangle outside its rectangle" and in's.
    void decode(const RectHeader& rect, rfb::ByteSource& in, Framebuffer& fb) override;

    // Subrectangle records read at a time.
    static constexpr uint32_t kRecordsPerChunk = 16384;

private:
    bool m_compact;
    std::vector<uint8_t> m_buf;
};

}  // namespace viewer
