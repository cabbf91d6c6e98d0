#include "core/viewer/CopyRectDecoder.h"

#include <cstring>

#include "core/rfb/Transport.h"
#include "core/util/Errors.h"
#include "core/viewer/Framebuffer.h"
#include "core/viewer/PixelCopy.h"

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
    // Sixteen bytes may name the whole screen as its own source: nothing to do for them.
    if (w == 0 || h == 0 || (sx == x && sy == y)) return;
    Framebuffer::Update update(fb);
    if (!update.mapped()) return;
    MappedPixels& px = update.pixels();
    // The checks above were against the framebuffer's size; these keep every row in the
    // pixels mapped now.
    if (int64_t{x} + w > px.width || int64_t{y} + h > px.height || int64_t{sx} + w > px.width ||
        int64_t{sy} + h > px.height) {
        return;
    }
    // In place, without a copy of the source: rows are taken in the order that reads each
    // source row before it is written over (bottom up when moving down), and memmove keeps a
    // row that overlaps itself right.
    const size_t rowBytes = static_cast<size_t>(w) * sizeof(uint32_t);
    if (sy < y) {
        for (int32_t i = h - 1; i >= 0; --i) {
            std::memmove(px.row(y + i) + x, px.row(sy + i) + sx, rowBytes);
        }
    } else {
        for (int32_t i = 0; i < h; ++i) {
            std::memmove(px.row(y + i) + x, px.row(sy + i) + sx, rowBytes);
        }
    }
    px.dirty.unite({x, y, w, h});
}

}  // namespace viewer
