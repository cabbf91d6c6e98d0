// What every rectangle decoder of the viewer looks like (RFC 6143 §7.7, §7.8): it takes one
// rectangle's data from a byte source and draws it into the framebuffer. Each encoding has its
// own class owning its state (zlib streams, buffers, palettes), which lives for the connection.
// The session's loop owns them. Not thread-safe: used by the session task (or a test) only.
#pragma once

#include <cstdint>
#include <vector>

#include "core/rfb/ZlibInStream.h"

namespace rfb {
class ByteSource;
}

namespace viewer {

class Framebuffer;

// A FramebufferUpdate rectangle's header (RFC 6143 §7.6.1). For the cursor pseudo-encodings
// x and y are the hot spot.
struct RectHeader {
    int32_t x = 0, y = 0, w = 0, h = 0;
    int32_t encoding = 0;
};

class Decoder {
public:
    virtual ~Decoder() = default;
    // Reads exactly the rectangle's data from in and draws it. The header has been read and
    // checked against the framebuffer's size by the protocol object; decoders check again
    // (Framebuffer::checkRect) and check everything inside the data. Throws util::Error with
    // the decoder's text, and in's read errors; after a throw the stream is out of step.
    virtual void decode(const RectHeader& rect, rfb::ByteSource& in, Framebuffer& fb) = 0;
    // A new connection starts: zlib streams begin anew. Buffers may be kept.
    virtual void reset() {}
    // The zlib streams that last the connection, in a fixed order (none for most encodings),
    // between two messages: a recording started mid-session and playback keyframes carry the
    // decoding on from there.
    virtual std::vector<rfb::ZlibHistory> streams() const { return {}; }
    // Carries on after streams() of a decoder of the same encoding (as many entries). Throws
    // util::Error "Damaged decoder state" when zlib refuses one.
    virtual void resumeStreams(const std::vector<rfb::ZlibHistory>&) {}
};

}  // namespace viewer
