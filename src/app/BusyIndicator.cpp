/*
 * Draws a ring with a 100-degree arc that moves 12 degrees every 40 ms, a full turn in 1.2
 * seconds. The timer doubles as the running flag: setRunning starts or stops it, and paintEvent
 * draws nothing while it is stopped.
 */
#include "app/BusyIndicator.h"

#include <QPainter>
#include <QPen>
#include <algorithm>

BusyIndicator::BusyIndicator(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    m_timer.setInterval(40);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        m_angle = (m_angle + 12) % 360;
        update();
    });
}

void BusyIndicator::setRunning(bool running) {
    if (running) {
        m_timer.start();
    } else {
        m_timer.stop();
    }
    update();
}

void BusyIndicator::paintEvent(QPaintEvent*) {
    if (!isRunning()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const int side = std::min(width(), height());
    const int penWidth = std::max(3, side / 10);
    // Inset by the pen width so the stroke is not clipped: 48 by 48 gives a pen of 4 and a ring of
    // 40.
    const QRectF ring((width() - side) / 2.0 + penWidth, (height() - side) / 2.0 + penWidth,
                      side - 2.0 * penWidth, side - 2.0 * penWidth);
    painter.setPen(QPen(palette().color(QPalette::Mid), penWidth));
    painter.drawEllipse(ring);
    painter.setPen(
        QPen(palette().color(QPalette::Highlight), penWidth, Qt::SolidLine, Qt::RoundCap));
    // QPainter angles are in 1/16 degree, counter-clockwise; turn clockwise.
    painter.drawArc(ring, -m_angle * 16, 100 * 16);
}
