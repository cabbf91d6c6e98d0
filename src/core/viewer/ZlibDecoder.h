// Zlib rectangles (encoding 6, RFC 6143 §7.7.5 and the registry): raw pixels compressed on one
// zlib stream that lasts the connection. Session task only.
#pragma once

#include <vector>

#include "core/rfb/Limits.h"
#include "core/rfb/ZlibInStream.h"
#include "core/viewer/Decoder.h"

namespace viewer {

class ZlibDecoder : public Decoder {
public:
    // Errors: Framebuffer::checkRect's, in's, "Zlib decoder: illegal compressed data size"
    // (above rfb::kMaxRectPayload), "Zlib decoder: " + zlib's text, "Zlib decoder: wrong inflated
    // data size". A stream the server finished draws nothing.
    void decode(const RectHeader& rect, rfb::ByteSource& in, Framebuffer& fb) override;
    std::vector<rfb::ZlibHistory> streams() const override;
    void resumeStreams(const std::vector<rfb::ZlibHistory>& streams) override;
    void reset() override { m_inflater.reset(); }

    static constexpr uint32_t kMaxCompressedSize = static_cast<uint32_t>(rfb::kMaxRectPayload);

private:
    rfb::InflateRecord m_inflater;
    // Compressed and inflated bytes of one rectangle (rectbuf: grown with the data, given back
    // after a large rectangle).
    std::vector<uint8_t> m_in;
    std::vector<uint8_t> m_out;
};

}  // namespace viewer
