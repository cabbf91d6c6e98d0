/*
 * Turns a cursor pseudo-rectangle into a shape of opaque or transparent colours and hands it to
 * Framebuffer::setCursorShape. Both encodings end with a one-bit mask; before it comes either two
 * colours and a bitmap or full pixels in the format in force. The whole payload is read into m_buf
 * before anything is converted, so a read error leaves the previous cursor in place.
 */
#include "core/viewer/CursorShapeDecoder.h"

#include <string>
#include <utility>

#include "core/rfb/Transport.h"
#include "core/util/Errors.h"
#include "core/viewer/Framebuffer.h"

namespace viewer {

namespace {

bool maskBit(const uint8_t* rows, size_t bytesPerRow, int32_t row, int32_t col) {
    // Rows are padded to whole bytes and the leftmost pixel is the highest bit: column 10 is in
    // byte 1 of its row, at bit 7 - 2 = 5.
    const uint8_t b = rows[static_cast<size_t>(row) * bytesPerRow + static_cast<size_t>(col) / 8];
    return ((b >> (7 - col % 8)) & 1) != 0;
}

}  // namespace

void CursorShapeDecoder::decode(const RectHeader& rect, rfb::ByteSource& in, Framebuffer& fb) {
    const int32_t width = rect.w, height = rect.h;
    if (rect.encoding != kXCursor && rect.encoding != kRichCursor) {
        throw util::Error("Unknown cursor encoding " + std::to_string(rect.encoding));
    }
    if (width < 0 || height < 0 || width > Framebuffer::kMaxCursorSide ||
        height > Framebuffer::kMaxCursorSide) {
        throw util::Error("Cursor shape too large");
    }
    if (rect.encoding == kRichCursor) fb.checkPixelFormat();
    const size_t bytesPerRow = (static_cast<size_t>(width) + 7) / 8;
    const size_t maskLen = bytesPerRow * static_cast<size_t>(height);
    // An empty shape has no data at all, so nothing is read, not even XCursor's six colour bytes.
    if (width == 0 || height == 0) {
        fb.setCursorShape({}, 0, 0, 0, 0);
        return;
    }

    const int32_t bpp = fb.bytesPerPixel();
    const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
    // For a 10 x 3 cursor a mask row takes 2 bytes and the mask 6: XCursor then reads 6 + 6 + 6 =
    // 18 bytes, RichCursor with 4-byte pixels 120 + 6 = 126.
    const size_t pixelBytes =
        rect.encoding == kXCursor ? 6 + maskLen : count * static_cast<size_t>(bpp);
    m_buf.resize(pixelBytes + maskLen);
    in.readExact(m_buf.data(), m_buf.size());
    const uint8_t* data = m_buf.data();
    const uint8_t* mask = data + pixelBytes;

    // Pixels whose mask bit is clear stay 0, which means transparent; a black cursor pixel is
    // 0xFF000000 and so remains distinct.
    std::vector<uint32_t> shape(count, 0);
    if (rect.encoding == kXCursor) {
        const uint32_t fg = Framebuffer::rgb(data[0], data[1], data[2]);
        const uint32_t bg = Framebuffer::rgb(data[3], data[4], data[5]);
        const uint8_t* bitmap = data + 6;
        for (int32_t i = 0; i < height; ++i) {
            for (int32_t j = 0; j < width; ++j) {
                if (!maskBit(mask, bytesPerRow, i, j)) continue;
                shape[static_cast<size_t>(i) * width + j] =
                    maskBit(bitmap, bytesPerRow, i, j) ? fg : bg;
            }
        }
    } else {
        for (int32_t i = 0; i < height; ++i) {
            for (int32_t j = 0; j < width; ++j) {
                const size_t k = static_cast<size_t>(i) * width + j;
                if (maskBit(mask, bytesPerRow, i, j)) shape[k] = fb.pixelColor(data + k * bpp);
            }
        }
    }
    fb.setCursorShape(std::move(shape), width, height, rect.x, rect.y);
}

}  // namespace viewer
