// The client-side framebuffer of one remote-screen session: width x height opaque ARGB pixels,
// the area written since the window last painted, the pixel format the decoders convert from
// and the soft cursor (shape, hot spot, position). Owned by the session.
// Threads: the session task decodes into it through Update (which holds the lock while it
// writes, never while it waits for the network) and replaces size and cursor shape; the
// window paints from a View (which holds the same lock) on the UI thread. The pixel format is
// the session task's alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/rfb/Limits.h"

namespace viewer {

// A rectangle in pixels; empty when w or h is 0.
struct PixelRect {
    int32_t x = 0, y = 0, w = 0, h = 0;
    bool empty() const { return w <= 0 || h <= 0; }
    // Smallest rectangle holding both.
    void unite(const PixelRect& other);
};

// The pixels of a locked framebuffer as the decoders see them. dirty grows with every write
// and is recorded when the Update ends.
struct MappedPixels {
    uint32_t* bits = nullptr;  // not owned: the framebuffer's buffer, valid only while locked
    int32_t width = 0;
    int32_t height = 0;
    PixelRect dirty;
    uint32_t* row(int32_t y) const { return bits + static_cast<size_t>(y) * width; }
};

class Framebuffer {
public:
    // Largest side and largest area accepted, in pixels (rfb/Limits.h).
    static constexpr int32_t kMaxSide = rfb::kMaxFramebufferSide;
    static constexpr int64_t kMaxPixels = rfb::kMaxFramebufferPixels;
    static constexpr int32_t kMaxCursorSide = 1024;

    // No pixels until resize.
    Framebuffer() = default;
    Framebuffer(const Framebuffer&) = delete;
    Framebuffer& operator=(const Framebuffer&) = delete;

    // Throws util::Error "Invalid framebuffer size <w>x<h>" for a side of 0, a negative one or
    // one above kMaxSide, and "Framebuffer size <w>x<h> is too large (more than <kMaxPixels>
    // pixels)" for more pixels than kMaxPixels.
    static void checkSize(int32_t width, int32_t height);
    // New pixels, all opaque black, and everything dirty; checkSize's error otherwise (the old
    // pixels are kept then).
    void resize(int32_t width, int32_t height);
    int32_t width() const { return m_width; }
    int32_t height() const { return m_height; }

    // --- Pixel format (session task) ------------------------------------------------------
    // bytesPerPixel 4 (blue, green, red, unused) or 1 (an index into palette, 256 entries).
    void setPixelFormat(int32_t bytesPerPixel, std::vector<uint32_t> palette);
    int32_t bytesPerPixel() const { return m_bytesPerPixel; }
    // 256 entries when bytesPerPixel is 1.
    const std::vector<uint32_t>& palette() const { return m_palette; }
    static uint32_t opaque(uint32_t color) { return (color & 0x00FFFFFFu) | 0xFF000000u; }
    static uint32_t rgb(uint32_t r, uint32_t g, uint32_t b) {
        return 0xFF000000u | (r & 0xFFu) << 16 | (g & 0xFFu) << 8 | (b & 0xFFu);
    }
    // One pixel value of the format in force as an opaque colour.
    uint32_t pixelColor(const uint8_t* p) const {
        return m_bytesPerPixel == 1 ? opaque(m_palette[p[0]]) : rgb(p[2], p[1], p[0]);
    }
    // Throws util::Error "No pixel format in force" before the first pixel format, and
    // "Rectangle outside the framebuffer" unless the rectangle lies wholly inside it. Every
    // pixel decoder calls it before reading the rectangle's data.
    void checkRect(int32_t x, int32_t y, int32_t w, int32_t h) const;
    void checkPixelFormat() const;

    // --- Writing (session task) ------------------------------------------------------------
    // While drawing is off (the connection is closing) an Update maps nothing: decoders still
    // consume their data but draw nothing. Any thread.
    void setDrawing(bool on) { m_drawing = on; }

    // The lock and the pixels for one stretch of writes; records the dirty area and unlocks at
    // the end of the scope, also when an exception leaves it. Not mapped when drawing is off or
    // there are no pixels. Never open two on one thread.
    class Update {
    public:
        explicit Update(Framebuffer& fb);
        ~Update();
        Update(const Update&) = delete;
        Update& operator=(const Update&) = delete;
        bool mapped() const { return m_pixels.bits != nullptr; }
        MappedPixels& pixels() { return m_pixels; }

    private:
        Framebuffer& m_fb;
        std::unique_lock<std::mutex> m_lock;
        MappedPixels m_pixels;
    };

    // Counts the Updates that wrote pixels and the resizes. A decoder that keeps the count
    // after its own write knows, while it is unchanged, that the pixels are still as it left
    // them. Session task.
    uint64_t changeCount() const { return m_changes; }

    // Fills the rectangle, clipped to the mapped pixels; grows pixels.dirty.
    static void fillRect(MappedPixels& pixels, int32_t x, int32_t y, int32_t w, int32_t h,
                         uint32_t color);
    // Copies src (srcWidth x srcHeight, row by row) with its top-left corner at x, y, clipped
    // to the mapped pixels.
    static void drawPixels(MappedPixels& pixels, int32_t x, int32_t y, const uint32_t* src,
                           int32_t srcWidth, int32_t srcHeight);

    // --- Soft cursor ----------------------------------------------------------------------
    // shape holds width x height colours, 0 transparent; the hot spot is clamped into the
    // shape. An empty shape removes the cursor. Session task.
    void setCursorShape(std::vector<uint32_t> shape, int32_t width, int32_t height, int32_t hotX,
                        int32_t hotY);
    // The pointer position the cursor is drawn at, as given. Any thread.
    void moveCursor(int32_t x, int32_t y);
    bool cursorVisible() const { return m_cursorVisible; }
    int32_t cursorX() const { return m_cursorX; }
    int32_t cursorY() const { return m_cursorY; }

    // --- Reading (the window's paint, tests, snapshots) -------------------------------------
    // Everything a paint needs, locked for the View's lifetime; dirty is the area written
    // since the last View that took it. Keep it briefly: the session task waits for it.
    class View {
    public:
        const uint32_t* pixels = nullptr;  // width x height, valid while the View lives
        int32_t width = 0, height = 0;
        PixelRect dirty;
        const uint32_t* cursor = nullptr;  // null without a soft cursor
        int32_t cursorWidth = 0, cursorHeight = 0;
        int32_t cursorX = 0, cursorY = 0, hotX = 0, hotY = 0;

    private:
        friend class Framebuffer;
        explicit View(std::mutex& lock) : m_lock(lock) {}
        std::unique_lock<std::mutex> m_lock;
    };
    // takeDirty false leaves the dirty area for the next View.
    View view(bool takeDirty = true);
    // A copy of the pixels (snapshots, tests).
    std::vector<uint32_t> copyPixels() const;

private:
    std::atomic<bool> m_drawing{true};
    std::atomic<int32_t> m_width{0}, m_height{0};  // written under m_lock
    std::atomic<int32_t> m_cursorX{0}, m_cursorY{0};
    std::atomic<bool> m_cursorVisible{false};
    // Session task only:
    int32_t m_bytesPerPixel = 0;
    std::vector<uint32_t> m_palette;
    uint64_t m_changes = 0;

    mutable std::mutex m_lock;
    // Guarded by m_lock:
    std::vector<uint32_t> m_pixels;
    PixelRect m_dirty;
    std::vector<uint32_t> m_cursor;
    int32_t m_cursorWidth = 0, m_cursorHeight = 0, m_hotX = 0, m_hotY = 0;
};

}  // namespace viewer
