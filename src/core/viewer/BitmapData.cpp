/*
 * Keeps a framebuffer of opaque ARGB pixels behind one mutex and tracks which part of it has
 * changed. A writer calls map, draws through the pointer while growing its own dirty rectangle,
 * then calls unmap, which merges that rectangle into the shared one. A painter collects the merged
 * area with takeDirty, which also empties it.
 */
#include "core/viewer/BitmapData.h"

#include <algorithm>
#include <string>

#include "core/util/Errors.h"

namespace viewer {

void PixelRect::unite(const PixelRect& other) {
    if (other.empty()) return;
    if (empty()) {
        *this = other;
        return;
    }
    // The far edges are taken before x and y move, because w and h still refer to the old origin:
    // x 0, w 10 united with x 20, w 5 gives right 25 and w 25.
    const int32_t right = std::max(x + w, other.x + other.w);
    const int32_t bottom = std::max(y + h, other.y + other.h);
    x = std::min(x, other.x);
    y = std::min(y, other.y);
    w = right - x;
    h = bottom - y;
}

}  // namespace viewer

namespace {

int32_t checkedSide(int32_t width, int32_t height, int32_t side) {
    if (width <= 0 || height <= 0 || width > TFullBufferBitmapData::kMaxSide ||
        height > TFullBufferBitmapData::kMaxSide) {
        throw util::Error("Invalid framebuffer size " + std::to_string(width) + "x" +
                          std::to_string(height));
    }
    return side;
}

}  // namespace

// The size check sits in the first initializer because members are set in declaration order, so a
// bad size throws before m_pixels is allocated.
TFullBufferBitmapData::TFullBufferBitmapData(int32_t _framebufferwidth, int32_t _framebufferheight,
                                             int32_t /*capacity*/)
    : framebufferwidth(checkedSide(_framebufferwidth, _framebufferheight, _framebufferwidth)),
      framebufferheight(_framebufferheight),
      bitmapwidth(_framebufferwidth),
      bitmapheight(_framebufferheight),
      m_pixels(static_cast<size_t>(_framebufferwidth) * static_cast<size_t>(_framebufferheight),
               0xFF000000u) {}

void TFullBufferBitmapData::map(viewer::MappedPixels& pixels) {
    // Held until unmap: the decoders write between the two calls (see the class comment).
    m_lock.lock();
    pixels.bits = m_pixels.data();
    pixels.width = framebufferwidth;
    pixels.height = framebufferheight;
    pixels.dirty = {};
}

void TFullBufferBitmapData::unmap(viewer::MappedPixels& pixels) {
    // Merged while the lock is still held, as takeDirty reads and resets m_dirty under it.
    m_dirty.unite(pixels.dirty);
    pixels.bits = nullptr;
    m_lock.unlock();
}

viewer::PixelRect TFullBufferBitmapData::takeDirty() {
    const std::scoped_lock lock(m_lock);
    const viewer::PixelRect dirty = m_dirty;
    m_dirty = {};
    return dirty;
}

void TFullBufferBitmapData::setCursorRect(int32_t mouseX, int32_t mouseY) {
    cursorRect = {mouseX - 2, mouseY - 2, 4, 4};
}

void TFullBufferBitmapData::scrollChanged(int32_t newx, int32_t newy) {
    xoffset = newx;
    yoffset = newy;
}
