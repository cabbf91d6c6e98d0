// Cursor pseudo-encodings: XCursor (-240), RichCursor (-239, RFC 6143 §7.8.1) and
// PointerPos (-232).
#include <algorithm>

#include "core/util/Errors.h"
#include "core/util/UiDispatcher.h"
#include "core/viewer/VncCanvas.h"

namespace {

constexpr int32_t kEncodingXCursor = -240;
constexpr int32_t kEncodingRichCursor = -239;

// Rows are padded to whole bytes and bit 7 is the leftmost pixel: column 10 is bit 5 of the row's
// second byte.
bool maskBit(const uint8_t* rows, size_t bytesPerRow, int32_t row, int32_t col) {
    const uint8_t b = rows[static_cast<size_t>(row) * bytesPerRow + static_cast<size_t>(col) / 8];
    return ((b >> (7 - col % 8)) & 1) != 0;
}

}  // namespace

// Checks the arguments, drops the old cursor, reads the whole shape, turns it into ARGB pixels and
// hands these to the UI thread. The cursor is switched on last, once its bitmap has been drawn.
void TVncCanvas::handleCursorShapeUpdate(int32_t encodingType, int32_t xhot, int32_t yhot,
                                         int32_t width, int32_t height) {
    if (encodingType != kEncodingXCursor && encodingType != kEncodingRichCursor) {
        throw util::Error("Unknown cursor encoding " + std::to_string(encodingType));
    }
    // Runs before any size is computed: a negative side would become huge as size_t, and the limit
    // bounds the buffers allocated below.
    if (width < 0 || height < 0 || width > kMaxCursorSide || height > kMaxCursorSide) {
        throw util::Error("Cursor shape too large");
    }
    // RichCursor pixels use the session's pixel format, so one must be in force. XCursor carries
    // its own RGB colours and needs none.
    if (encodingType == kEncodingRichCursor && bytesPerPixel != 4 &&
        !(bytesPerPixel == 1 && colorPalette.size() == 256)) {
        throw util::Error("No pixel format in force");
    }
    const size_t bytesPerRow = (static_cast<size_t>(width) + 7) / 8;
    const size_t maskLen = bytesPerRow * static_cast<size_t>(height);
    softCursorFree();
    // An empty shape has no data to read, and the hot spot clamps below need sides of at least 1.
    if (width == 0 || height == 0) return;

    const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
    // The mask comes last in both layouts. XCursor has two 3-byte colours and a bitmap before it,
    // RichCursor one pixel value per position. A 16 x 16 shape has a 32-byte mask, so XCursor
    // takes 6 + 32 + 32 = 70 bytes and RichCursor with 4-byte pixels 1024 + 32 = 1056.
    const size_t pixelBytes =
        encodingType == kEncodingXCursor ? 6 + maskLen : count * static_cast<size_t>(bytesPerPixel);
    m_readBuf.resize(pixelBytes + maskLen);
    readBytes(m_readBuf.data(), m_readBuf.size());
    const uint8_t* data = m_readBuf.data();
    const uint8_t* mask = data + pixelBytes;

    // Pixels outside the mask keep 0, which cannot be confused with black, since decoded colours
    // have alpha 255.
    std::vector<uint32_t> shape(count, 0);
    if (encodingType == kEncodingXCursor) {
        const uint32_t fg = i2dc(data[0], data[1], data[2]);
        const uint32_t bg = i2dc(data[3], data[4], data[5]);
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
                if (maskBit(mask, bytesPerRow, i, j))
                    shape[k] = pixelColor(data + k * bytesPerPixel);
            }
        }
    }

    auto bitmap = std::make_unique<TFullBufferBitmapData>(width, height);
    // The window paints the cursor on the UI thread: replace what it reads there.
    ui.sync([&] {
        softCursorPixels = std::move(shape);
        softCursor = std::move(bitmap);
        cursorWidth = width;
        cursorHeight = height;
        // The hot spot comes from the network: keep it inside the shape.
        hotX = std::clamp(xhot, 0, width - 1);
        hotY = std::clamp(yhot, 0, height - 1);
    });
    {
        // Locks the cursor bitmap just installed, not the framebuffer.
        PixelUpdate update(*this, true);
        if (update.mapped()) {
            drawBmp(0, 0, softCursorPixels.data(), width, height, update.pixels());
        }
    }
    showSoftCursor = true;
}

void TVncCanvas::handleCursorPosUpdate(int32_t x, int32_t y) {
    if (BitmapData) {
        // With a framebuffer 1920 wide, x 5000 becomes 1919. Before a framebuffer exists the
        // position is stored unchanged.
        x = std::clamp(x, 0, BitmapData->framebufferwidth - 1);
        y = std::clamp(y, 0, BitmapData->framebufferheight - 1);
    }
    softCursorMove(x, y);
}

void TVncCanvas::softCursorMove(int32_t x, int32_t y) {
    cursorX = x;
    cursorY = y;
}

void TVncCanvas::softCursorFree() {
    // With no cursor shown, this saves a round trip to the UI thread.
    if (!showSoftCursor) return;
    // Cleared before the bitmap goes. The release itself runs on the UI thread, where the cursor
    // is painted, so it cannot happen in the middle of a paint.
    showSoftCursor = false;
    ui.sync([this] {
        softCursor.reset();
        softCursorPixels.clear();
    });
}
