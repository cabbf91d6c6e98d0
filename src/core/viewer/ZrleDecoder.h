// ZRLE rectangles (encoding 16, RFC 6143 §7.7.6): 64 x 64 tiles, raw, solid, packed palette or
// run-length encoded, on one zlib stream that lasts the connection. Session task only.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "core/rfb/Limits.h"
#include "core/rfb/ZlibInStream.h"
#include "core/viewer/Decoder.h"
#include "core/viewer/OctetTables.h"

namespace viewer {

class ZrleDecoder : public Decoder {
public:
    // Errors: Framebuffer::checkRect's, in's, and with the prefix "ZRLE decoder: ": "illegal
    // compressed data size" (above 64 MiB), the zlib stream's texts (among them "Inflated data
    // exceeds <n> bytes"), "unexpected end of data", "palette index beyond the palette",
    // "assertion failed (len <= end-ptr)" for a run past its tile. Nothing of a tile is drawn
    // before its data has been checked whole; the data is inflated a piece at a time, so tiles
    // before a bad one may have been drawn.
    void decode(const RectHeader& rect, rfb::ByteSource& in, Framebuffer& fb) override;
    std::vector<rfb::ZlibHistory> streams() const override;
    void resumeStreams(const std::vector<rfb::ZlibHistory>& streams) override;
    void reset() override { m_stream.reset(); }

    static constexpr uint32_t kMaxCompressedSize = static_cast<uint32_t>(rfb::kMaxRectPayload);
    // Inflated bytes held at once: several of the largest tiles (about 16 KiB each).
    static constexpr size_t kWindow = 128 * 1024;
    static constexpr size_t kSlack = 4;

private:
    std::unique_ptr<rfb::ZlibInStream> m_stream;  // made at the first rectangle
    std::vector<uint8_t> m_in;                // one rectangle's compressed bytes (rectbuf)
    std::vector<uint8_t> m_window;            // inflated data being drawn, kWindow + kSlack bytes
    std::vector<uint32_t> m_tilePixels;       // a tile drawn clipped at the framebuffer's edge
    std::vector<uint32_t> m_runs;             // colour and length of each run of an RLE tile
    OctetTables m_octets;
};

}  // namespace viewer
