/*
 * Holds the remote picture and the soft cursor, and tracks which area has changed. A drawing step
 * constructs an Update, which keeps m_lock while fillRect, drawPixels or a decoder writes to the
 * mapped pixels and grows their dirty rectangle; its destructor merges that into m_dirty. view
 * then hands the picture and the collected area to the reader. Decoding needs resize and
 * setPixelFormat first, because checkRect tests against both.
 */
#include "core/viewer/Framebuffer.h"

#include <algorithm>
#include <string>
#include <utility>

#include "core/util/Errors.h"

namespace viewer {

namespace {

// Clips (x, y, w, h) to a width x height area; false when nothing is left.
bool clip(int32_t& x, int32_t& y, int32_t& w, int32_t& h, int32_t width, int32_t height) {
    // The sums are 64-bit so that a large x + w cannot overflow. With x = -5, w = 20 and width
    // 100, the span becomes x = 0, w = 15.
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

void PixelRect::unite(const PixelRect& other) {
    if (other.empty()) return;
    // An empty rectangle must not count as a point at the origin, or the first union would stretch
    // to (0, 0).
    if (empty()) {
        *this = other;
        return;
    }
    // The far edges are taken before x and y change, as they depend on the old values.
    const int32_t right = std::max(x + w, other.x + other.w);
    const int32_t bottom = std::max(y + h, other.y + other.h);
    x = std::min(x, other.x);
    y = std::min(y, other.y);
    w = right - x;
    h = bottom - y;
}

void Framebuffer::checkSize(int32_t width, int32_t height) {
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) {
        throw util::Error("Invalid framebuffer size " + std::to_string(width) + "x" +
                          std::to_string(height));
    }
    if (int64_t{width} * height > kMaxPixels) {
        throw util::Error("Framebuffer size " + std::to_string(width) + "x" +
                          std::to_string(height) + " is too large (more than " +
                          std::to_string(kMaxPixels) + " pixels)");
    }
}

void Framebuffer::resize(int32_t width, int32_t height) {
    checkSize(width, height);
    // Allocated and filled before locking: if this throws, the old picture stays intact, and
    // readers are not held up by the fill.
    std::vector<uint32_t> pixels(static_cast<size_t>(width) * static_cast<size_t>(height),
                                 0xFF000000u);
    const std::scoped_lock lock(m_lock);
    m_pixels = std::move(pixels);
    m_width = width;
    m_height = height;
    m_dirty = {0, 0, width, height};
    ++m_changes;
}

void Framebuffer::setPixelFormat(int32_t bytesPerPixel, std::vector<uint32_t> palette) {
    m_bytesPerPixel = bytesPerPixel;
    m_palette = std::move(palette);
}

void Framebuffer::checkPixelFormat() const {
    // One-byte pixels need all 256 entries, so that any byte read from the stream is a valid
    // index.
    if (m_bytesPerPixel != 4 && !(m_bytesPerPixel == 1 && m_palette.size() == 256)) {
        throw util::Error("No pixel format in force");
    }
}

// An empty rectangle passes, even at the right or bottom edge. At width 100, x = 90 allows w = 10
// but not 11.
void Framebuffer::checkRect(int32_t x, int32_t y, int32_t w, int32_t h) const {
    checkPixelFormat();
    const int32_t width = m_width, height = m_height;
    if (x < 0 || y < 0 || w < 0 || h < 0 || int64_t{x} + w > width || int64_t{y} + h > height) {
        throw util::Error("Rectangle outside the framebuffer");
    }
}

// Callers must test mapped() before drawing. Once mapped, the lock lasts as long as the Update, so
// calling resize, setCursorShape or copyPixels on the same thread meanwhile would deadlock.
Framebuffer::Update::Update(Framebuffer& fb) : m_fb(fb) {
    if (!fb.m_drawing) return;
    m_lock = std::unique_lock<std::mutex>(fb.m_lock);
    if (fb.m_pixels.empty()) {
        m_lock.unlock();
        return;
    }
    m_pixels.bits = fb.m_pixels.data();
    m_pixels.width = fb.m_width;
    m_pixels.height = fb.m_height;
}

Framebuffer::Update::~Update() {
    // The lock is a member and is released only after this body, so m_dirty and m_changes are
    // still guarded here. An unmapped Update holds no lock and must not touch them.
    if (!mapped() || m_pixels.dirty.empty()) return;
    m_fb.m_dirty.unite(m_pixels.dirty);
    ++m_fb.m_changes;
}

void Framebuffer::fillRect(MappedPixels& pixels, int32_t x, int32_t y, int32_t w, int32_t h,
                           uint32_t color) {
    if (!clip(x, y, w, h, pixels.width, pixels.height)) return;
    for (int32_t row = y; row < y + h; ++row) {
        uint32_t* p = pixels.row(row) + x;
        std::fill(p, p + w, color);
    }
    pixels.dirty.unite({x, y, w, h});
}

void Framebuffer::drawPixels(MappedPixels& pixels, int32_t x, int32_t y, const uint32_t* src,
                             int32_t srcWidth, int32_t srcHeight) {
    if (src == nullptr) return;
    int32_t cx = x, cy = y, cw = srcWidth, ch = srcHeight;
    if (!clip(cx, cy, cw, ch, pixels.width, pixels.height)) return;
    for (int32_t row = 0; row < ch; ++row) {
        // Skips the source rows and columns that were clipped off, while the stride stays
        // srcWidth. With x = -2 and srcWidth 10, each row starts at its third pixel and copies 8.
        const uint32_t* s =
            src + static_cast<size_t>(cy - y + row) * static_cast<size_t>(srcWidth) + (cx - x);
        std::copy(s, s + cw, pixels.row(cy + row) + cx);
    }
    pixels.dirty.unite({cx, cy, cw, ch});
}

void Framebuffer::setCursorShape(std::vector<uint32_t> shape, int32_t width, int32_t height,
                                 int32_t hotX, int32_t hotY) {
    const bool visible = width > 0 && height > 0;
    const std::scoped_lock lock(m_lock);
    if (!visible) {
        m_cursor.clear();
        m_cursorWidth = m_cursorHeight = m_hotX = m_hotY = 0;
        m_cursorVisible = false;
        return;
    }
    m_cursor = std::move(shape);
    m_cursorWidth = width;
    m_cursorHeight = height;
    // The hot spot comes from the network: keep it inside the shape.
    m_hotX = std::clamp(hotX, 0, width - 1);
    m_hotY = std::clamp(hotY, 0, height - 1);
    m_cursorVisible = true;
}

void Framebuffer::moveCursor(int32_t x, int32_t y) {
    m_cursorX = x;
    m_cursorY = y;
}

Framebuffer::View Framebuffer::view(bool takeDirty) {
    View v(m_lock);
    // The view points into the buffers instead of copying them, so these pointers are invalid once
    // resize or setCursorShape replaces them.
    v.pixels = m_pixels.empty() ? nullptr : m_pixels.data();
    v.width = m_width;
    v.height = m_height;
    v.dirty = m_dirty;
    // Without takeDirty the area stays collected for a later call; with it, the next view reports
    // only newer changes.
    if (takeDirty) m_dirty = {};
    if (!m_cursor.empty()) {
        v.cursor = m_cursor.data();
        v.cursorWidth = m_cursorWidth;
        v.cursorHeight = m_cursorHeight;
        v.hotX = m_hotX;
        v.hotY = m_hotY;
    }
    v.cursorX = m_cursorX;
    v.cursorY = m_cursorY;
    return v;
}

std::vector<uint32_t> Framebuffer::copyPixels() const {
    const std::scoped_lock lock(m_lock);
    return m_pixels;
}

}  // namespace viewer
