/*
 * Draws into mapped bitmaps and guards the rectangles and reads around that work. A PixelUpdate
 * maps the framebuffer or the soft cursor for its own lifetime, so the bitmap is unmapped even
 * when an exception ends the update. The draw methods clip to the mapped area and record what they
 * touched in its dirty rectangle, whereas checkRect() throws for a rectangle that does not fit.
 */
#include "core/viewer/VncCanvas.h"

#include <algorithm>

#include "core/net/TcpClient.h"
#include "core/rfb/Connection.h"
#include "core/rfb/Transport.h"
#include "core/util/Errors.h"
#include "core/viewer/ConnectionBean.h"

namespace {

// Bound for one read when the transport has no ring (it always has one today).
constexpr size_t kDefaultReadChunk = 64 * 1024;

// Clips (x, y, w, h) to a width x height area; false when nothing is left.
bool clip(int32_t& x, int32_t& y, int32_t& w, int32_t& h, int32_t width, int32_t height) {
    // Sums are made in 64 bits because x + w can exceed the 32-bit range. With x = -3, w = 10 and
    // width = 100 the result is x = 0, w = 7. A zero or negative size counts as nothing left, and
    // the arguments then keep their values.
    int64_t x0 = std::max<int64_t>(x, 0), y0 = std::max<int64_t>(y, 0);
    int64_t x1 = std::min<int64_t>(int64_t{x} + w, width);
    int64_t y1 = std::min<int64_t>(int64_t{y} + h, height);
    if (x1 <= x0 || y1 <= y0) return false;
    x = static_cast<int32_t>(x0);
    y = static_cast<int32_t>(y0);
    w = static_cast<int32_t>(x1 - x0);
    h = static_cast<int32_t>(y1 - y0);
    return true;
}

}  // namespace

TVncCanvas::TVncCanvas(util::UiDispatcher& ui, rfb::Activity* _activity, net::TcpClient* _sock)
    : ui(ui), activity(_activity), sock(_sock) {}

TVncCanvas::~TVncCanvas() = default;

void TVncCanvas::drawRect(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t color,
                          viewer::MappedPixels& pixels) {
    if (!clip(x, y, w, h, pixels.width, pixels.height)) return;
    for (int32_t row = y; row < y + h; ++row) {
        uint32_t* p = pixels.row(row) + x;
        std::fill(p, p + w, color);
    }
    // Uses the clipped values, so the dirty area stays inside the bitmap.
    pixels.dirty.unite({x, y, w, h});
}

void TVncCanvas::drawBmp(int32_t x, int32_t y, const uint32_t* Bmp, int32_t srcWidth,
                         int32_t srcHeight, viewer::MappedPixels& pixels) {
    if (Bmp == nullptr) return;
    // The clipped copies leave x and y intact, as both are needed below to find the first visible
    // source pixel.
    int32_t cx = x, cy = y, cw = srcWidth, ch = srcHeight;
    if (!clip(cx, cy, cw, ch, pixels.width, pixels.height)) return;
    for (int32_t row = 0; row < ch; ++row) {
        // The source rows are packed, srcWidth pixels each. Drawn at x = -3, y = -2 with srcWidth
        // = 10, the first pixel copied is 2 * 10 + 3 = 23.
        const uint32_t* src =
            Bmp + static_cast<size_t>(cy - y + row) * static_cast<size_t>(srcWidth) + (cx - x);
        std::copy(src, src + cw, pixels.row(cy + row) + cx);
    }
    pixels.dirty.unite({cx, cy, cw, ch});
}

// On false nothing was mapped and pixels is left as it came, so there is nothing to end.
bool TVncCanvas::frmLayoutBeginUpdate(viewer::MappedPixels& pixels, bool sCursor) {
    TFullBufferBitmapData* bitmap = sCursor ? softCursor.get() : BitmapData.get();
    if (!maintainConnection || bitmap == nullptr) return false;
    bitmap->map(pixels);
    return true;
}

void TVncCanvas::frmLayoutEndUpdate(viewer::MappedPixels& pixels, bool sCursor) {
    TFullBufferBitmapData* bitmap = sCursor ? softCursor.get() : BitmapData.get();
    // The bitmaps are replaced only between updates, so this is the one that was mapped.
    if (pixels.bits == nullptr || bitmap == nullptr) return;
    bitmap->unmap(pixels);
}

// The mapping call fills m_pixels while m_mapped is being initialised, so m_pixels has to be
// declared before m_mapped. The canvas is held by reference and must outlive this object.
TVncCanvas::PixelUpdate::PixelUpdate(TVncCanvas& canvas, bool sCursor)
    : m_canvas(canvas),
      m_sCursor(sCursor),
      m_mapped(canvas.frmLayoutBeginUpdate(m_pixels, sCursor)) {}

TVncCanvas::PixelUpdate::~PixelUpdate() {
    if (m_mapped) m_canvas.frmLayoutEndUpdate(m_pixels, m_sCursor);
}

void TVncCanvas::checkRect(int32_t x, int32_t y, int32_t w, int32_t h) const {
    // One-byte pixels need all 256 palette entries, so that any byte value is a valid index.
    if (bytesPerPixel != 4 && !(bytesPerPixel == 1 && colorPalette.size() == 256)) {
        throw util::Error("No pixel format in force");
    }
    // Without a bitmap the size is 0 x 0, and only an empty rectangle at the origin passes.
    const int32_t width = BitmapData ? BitmapData->framebufferwidth : 0;
    const int32_t height = BitmapData ? BitmapData->framebufferheight : 0;
    if (x < 0 || y < 0 || w < 0 || h < 0 || int64_t{x} + w > width || int64_t{y} + h > height) {
        throw util::Error("Rectangle outside the framebuffer");
    }
}

void TVncCanvas::readBytes(uint8_t* dst, size_t len) {
    // A zero length returns without touching rfb or its transport; any other length needs both to
    // be set.
    if (len != 0) rfb->transport->readBytes(dst, len);
}

size_t TVncCanvas::ringSize() const {
    if (rfb && rfb->transport && rfb->transport->inputRing) {
        // The lower bound of 1 keeps a zero or negative size from becoming an empty or, after the
        // cast, enormous read.
        return static_cast<size_t>(std::max(rfb->transport->inputRing->getSize(), 1));
    }
    return kDefaultReadChunk;
}
