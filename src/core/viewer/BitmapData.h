// The client-side framebuffer (and the soft cursor's small bitmap): width x height opaque
// ARGB pixels, row by row, owned here. Written by the viewer's protocol task between
// TVncCanvas::frmLayoutBeginUpdate and frmLayoutEndUpdate, which hold m_lock for the writes;
// read by the window's paint on the UI thread under the same lock (lockPixels).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace viewer {

// A rectangle in pixels; empty when w or h is 0.
struct PixelRect {
    int32_t x = 0, y = 0, w = 0, h = 0;
    bool empty() const { return w <= 0 || h <= 0; }
    // Smallest rectangle holding both.
    void unite(const PixelRect& other);
};

// The pixels of a locked bitmap as the decoders see them. bits is null when nothing is mapped.
// dirty grows with every write helper of TVncCanvas and is recorded on unmap.
struct MappedPixels {
    uint32_t* bits = nullptr;  // not owned: the bitmap's buffer, valid only while mapped
    int32_t width = 0;
    int32_t height = 0;
    PixelRect dirty;
    uint32_t* row(int32_t y) const { return bits + static_cast<size_t>(y) * width; }
};

}  // namespace viewer

class TFullBufferBitmapData {
public:
    // Largest side accepted, in pixels.
    static constexpr int32_t kMaxSide = 16384;

    // All pixels opaque black. A side of 0, a negative one or one above kMaxSide throws
    // util::Error "Invalid framebuffer size <w>x<h>". capacity is not used.
    TFullBufferBitmapData(int32_t _framebufferwidth, int32_t _framebufferheight,
                          int32_t capacity = 0);
    TFullBufferBitmapData(const TFullBufferBitmapData&) = delete;
    TFullBufferBitmapData& operator=(const TFullBufferBitmapData&) = delete;

    // Takes the lock and fills pixels (dirty emptied). The caller must call unmap on the same
    // thread; a second map on one thread before unmap deadlocks.
    void map(viewer::MappedPixels& pixels);
    // Adds pixels.dirty to the dirty rectangle, clears pixels.bits and releases the lock.
    void unmap(viewer::MappedPixels& pixels);

    // For the window's paint: hold the returned lock while reading pixels().
    std::unique_lock<std::mutex> lockPixels() { return std::unique_lock<std::mutex>(m_lock); }
    const uint32_t* pixels() const { return m_pixels.data(); }
    // The area written since the last call, emptied by it (takes the lock).
    viewer::PixelRect takeDirty();

    void doneWaiting() { waitingForInput = false; }
    void setCursorRect(int32_t mouseX, int32_t mouseY);
    void invalidateMousePosition() {}
    bool validDraw(int32_t, int32_t, int32_t, int32_t) const { return true; }
    int32_t offset(int32_t x, int32_t y) const { return x + y * framebufferwidth; }
    void scrollChanged(int32_t newx, int32_t newy);

    const int32_t framebufferwidth, framebufferheight;
    const int32_t bitmapwidth, bitmapheight;  // always the framebuffer size
    std::atomic<bool> waitingForInput{true};
    viewer::PixelRect cursorRect;      // UI thread
    int32_t xoffset = 0, yoffset = 0;  // UI thread

private:
    std::mutex m_lock;
    // Guarded by m_lock:
    std::vector<uint32_t> m_pixels;  // the given "mbitmap"
    viewer::PixelRect m_dirty;
};
