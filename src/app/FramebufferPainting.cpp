#include "app/FramebufferPainting.h"

#include <QImage>
#include <QPainter>
#include <QRegion>
#include <algorithm>
#include <cmath>

namespace {

// Framebuffer pixels that smooth scaling mixes into a surface pixel lie at most one pixel
// away from the one under it; two leave room for rounding.
constexpr int kSourceMargin = 2;
// Rows per smooth-scaled drawing; Qt fills fewer than 96 rows on the calling thread.
constexpr int kBandRows = 64;

int floorInt(double v) { return static_cast<int>(std::floor(v)); }
int ceilInt(double v) { return static_cast<int>(std::ceil(v)); }

// Draws the framebuffer pixels under part, scaled smoothly; the painter is clipped to part.
void drawScaled(QPainter& painter, const QImage& image, const QRect& part, double scale) {
    // The framebuffer pixels under part and the neighbours smooth scaling blends in: the image
    // is sampled only inside the source rectangle, so it must reach past part.
    const QRect source = QRect(QPoint(floorInt(part.left() / scale) - kSourceMargin,
                                      floorInt(part.top() / scale) - kSourceMargin),
                               QPoint(ceilInt((part.right() + 1) / scale) + kSourceMargin,
                                      ceilInt((part.bottom() + 1) / scale) + kSourceMargin)) &
                         image.rect();
    if (source.isEmpty()) return;
    painter.drawImage(QRectF(source.x() * scale, source.y() * scale, source.width() * scale,
                             source.height() * scale),
                      image, QRectF(source));
}

}  // namespace

QRect surfaceRectFor(const viewer::PixelRect& r, double scale) {
    if (r.empty()) return {};
    if (scale == 1.0) return QRect(r.x, r.y, r.w, r.h);
    // A framebuffer pixel reaches the surface pixels up to half a pixel of the scaled image
    // beyond its own, plus the rounding.
    const int margin = ceilInt(scale) + 1;
    const int left = floorInt(r.x * scale) - margin;
    const int top = floorInt(r.y * scale) - margin;
    const int right = ceilInt((r.x + r.w) * scale) + margin;
    const int bottom = ceilInt((r.y + r.h) * scale) + margin;
    return QRect(left, top, right - left, bottom - top);
}

viewer::PixelRect cursorRectOf(const viewer::Framebuffer::View& view) {
    if (view.cursor == nullptr) return {};
    return {view.cursorX - view.hotX, view.cursorY - view.hotY, view.cursorWidth,
            view.cursorHeight};
}

void paintFramebuffer(QPainter& painter, const QRect& area, const viewer::Framebuffer::View& view,
                      double scale) {
    painter.setClipRect(area);
    if (view.pixels == nullptr) {
        painter.fillRect(area, Qt::black);
        return;
    }
    const int w = view.width;
    const int h = view.height;
    const QImage image(reinterpret_cast<const uchar*>(view.pixels), w, h, w * 4,
                       QImage::Format_RGB32);
    // Black only where no surface pixel lies wholly on the image (the right and bottom edge).
    const QRect covered(0, 0, floorInt(w * scale), floorInt(h * scale));
    if (!covered.contains(area)) {
        for (const QRect& part : QRegion(area).subtracted(QRegion(covered))) {
            painter.fillRect(part, Qt::black);
        }
    }

    if (scale == 1.0) {
        const QRect source = area & image.rect();
        if (!source.isEmpty()) painter.drawImage(source.topLeft(), image, source);
    } else {
        painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
        // In bands of few rows: Qt hands a taller smooth fill to its thread pool and waits for
        // it, which on a busy machine costs more than the scaling itself.
        for (int top = area.top(); top <= area.bottom(); top += kBandRows) {
            const QRect band(area.left(), top, area.width(),
                             std::min(kBandRows, area.bottom() + 1 - top));
            painter.setClipRect(band);
            drawScaled(painter, image, band, scale);
        }
        painter.setClipRect(area);
    }

    const viewer::PixelRect c = cursorRectOf(view);
    if (c.empty()) return;
    const QRectF dest(c.x * scale, c.y * scale, c.w * scale, c.h * scale);
    if (!dest.intersects(QRectF(area))) return;
    const QImage cursor(reinterpret_cast<const uchar*>(view.cursor), c.w, c.h, c.w * 4,
                        QImage::Format_ARGB32);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.drawImage(dest, cursor);
}
