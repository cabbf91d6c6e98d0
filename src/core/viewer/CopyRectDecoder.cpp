#include "core/viewer/CopyRectDecoder.h"

#include <algorithm>

#include "core/rfb/Transport.h"
#include "core/util/Errors.h"
#include "core/viewer/Framebuffer.h"
#include "core/viewer/PixelCopy.h"
#include "core/viewer/RectBuffers.h"

namespace viewer {

void CopyRectDecoder::decode(const RectHeader& rect, rfb::ByteSource& in, Framebuffer& fb) {
    const int32_t x = rect.x, y = rect.y, w = rect.w, h = rect.h;
    fb.checkRect(x, y, w, h);
    uint8_t source[4];
    in.readExact(source, sizeof source);
    const int32_t sx = static_cast<int32_t>(pixels::be16(source));
    const int32_t sy = static_cast<int32_t>(pixels::be16(source + 2));
    if (int64_t{sx} + w > fb.width() || int64_t{sy} + h > fb.height()) {
        throw util::Error("CopyRect source outside the framebuffer");
    }
    if (w == 0 || h == 0) return;
    Framebuffer::Update update(fb);
    if (!update.mapped()) return;
    MappedPixels& px = update.pixels();
    // Through a copy of the source, so overlapping areas come out right in every direction.
    m_copy.resize(static_cast<size_t>(w) * h);
    for (int32_t i = 0; i < h; ++i) {
        const uint32_t* src = px.row(sy + i) + sx;
        std::copy(src, src + w, m_copy.begin() + static_cast<ptrdiff_t>(i) * w);
    }
    Framebuffer::drawPixels(px, x, y, m_copy.data(), w, h);
    // The copy of a screen-sized area is not kept for the rest of the session.
    if (m_copy.capacity() * sizeof(uint32_t) > rectbuf::kKeptBytes) {
        std::vector<uint32_t>().swap(m_copy);
    }
}

}  // namespace viewer
