// Painting of the remote framebuffer on the remote-screen window's surface, shared by the
// window and the present benchmark: which surface pixels a framebuffer rectangle covers at a
// display scale, and the drawing of only the framebuffer part under a paint area, with the
// soft cursor on top. UI thread (the painter's thread); the view keeps the framebuffer locked.
#pragma once

#include <QRect>

#include "core/viewer/Framebuffer.h"

class QPainter;

// The surface rectangle that shows framebuffer rectangle r at scale (surface pixels per
// framebuffer pixel). Rounded outward; away from 1:1 grown further by the surface pixels that
// smooth scaling blends from r's pixels. Empty for an empty r.
QRect surfaceRectFor(const viewer::PixelRect& r, double scale);

// The framebuffer rectangle the soft cursor covers; empty without a cursor.
viewer::PixelRect cursorRectOf(const viewer::Framebuffer::View& view);

// Draws the surface pixels inside area (surface coordinates): the framebuffer scaled by scale
// (smoothly unless 1:1), black where it does not reach, then the soft cursor. Only the
// framebuffer pixels that area needs are read; the image wraps view.pixels without a copy.
// Sets the painter's clip to area.
void paintFramebuffer(QPainter& painter, const QRect& area, const viewer::Framebuffer::View& view,
                      double scale);
