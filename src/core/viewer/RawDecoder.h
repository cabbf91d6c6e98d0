// Raw rectangles (encoding 0, RFC 6143 §7.7.1); also the raw tiles of Hextile. Rows whose
// bytes are at hand are read straight into the framebuffer, the rest through a bounded buffer,
// so the framebuffer lock is never held while waiting for the network. Session task only.
#pragma once

#include <cstddef>
#include <vector>

#include "core/viewer/Decoder.h"

namespace viewer {

class RawDecoder : public Decoder {
public:
    // Errors: Framebuffer::checkRect's and in's.
    void decode(const RectHeader& rect, rfb::ByteSource& in, Framebuffer& fb) override;
    // The same for a rectangle given by its corners (Hextile's raw tiles).
    void decodeRect(int32_t x, int32_t y, int32_t w, int32_t h, rfb::ByteSource& in,
                    Framebuffer& fb);

    // Largest buffered read, in bytes (at least one row).
    static constexpr size_t kChunkBytes = 256 * 1024;

private:
    std::vector<uint8_t> m_buf;  // reused: no allocation per tile or chunk
};

}  // namespace viewer
