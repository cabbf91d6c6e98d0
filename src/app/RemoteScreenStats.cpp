// The remote-screen window's live figures: the overlay the toolbar's Stats button shows and
// hides, and the connection-information window; both show the session's figures
// (viewer::SessionStats and its formatter) and are refreshed every second.
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>

#include "app/RemoteScreenWindow.h"
#include "core/util/Clock.h"
#include "core/viewer/Session.h"

namespace {

// Interval of m_figuresTimer, which runs while the overlay or the information window is visible;
// refreshFigures starts and stops it.
constexpr int kFiguresRefreshMs = 1000;
constexpr int kOverlayMargin = 8;

}  // namespace

// Needs the toolbar's layout with btnWSNormal already in it, and must run before placeOverlays,
// which reads statsOverlay.
void RemoteScreenWindow::createStatsControls() {
    btnStats = new QToolButton(toolBar);
    btnStats->setText("Stats");
    btnStats->setToolTip("Frames per second, bandwidth and round trip");
    btnStats->setCheckable(true);
    btnStats->setFocusPolicy(Qt::NoFocus);
    // Before the window-size button, which stays last.
    auto* layout = static_cast<QHBoxLayout*>(toolBar->layout());
    // Takes the index btnWSNormal has now and pushes that button one place to the right.
    layout->insertWidget(layout->indexOf(btnWSNormal), btnStats);
    connect(btnStats, &QToolButton::toggled, this, &RemoteScreenWindow::onStatsToggled);

    statsOverlay = new QLabel(this);
    statsOverlay->setStyleSheet(
        "QLabel { color: white; background-color: rgba(0, 0, 0, 170); padding: 4px 8px; "
        "border-radius: 4px; }");
    statsOverlay->setTextFormat(Qt::PlainText);
    // Clicks and moves over the overlay go through to the surface below, so that corner of the
    // remote desktop stays usable.
    statsOverlay->setAttribute(Qt::WA_TransparentForMouseEvents);
    statsOverlay->hide();

    m_figuresTimer = new QTimer(this);
    m_figuresTimer->setInterval(kFiguresRefreshMs);
    // The timer is not started here; the first refreshFigures that finds something visible does
    // that.
    connect(m_figuresTimer, &QTimer::timeout, this, &RemoteScreenWindow::refreshFigures);
}

// Refreshing at once fills the overlay without a second's delay; on hiding, the same call stops
// the timer unless the information window still needs it.
void RemoteScreenWindow::onStatsToggled(bool on) {
    statsOverlay->setVisible(on);
    refreshFigures();
}

void RemoteScreenWindow::openConnectionInfo() {
    // While the window is open, another call just brings it forward and refreshes it.
    if (!infoWindow) {
        infoWindow = new QLabel(this, Qt::Window);
        infoWindow->setAttribute(Qt::WA_DeleteOnClose);
        infoWindow->setWindowTitle("Connection Info");
        infoWindow->setTextFormat(Qt::PlainText);  // the desktop name comes from the partner
        infoWindow->setTextInteractionFlags(Qt::TextSelectableByMouse);
        infoWindow->setMargin(12);
        infoWindow->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    }
    infoWindow->show();
    infoWindow->raise();
    refreshFigures();
}

void RemoteScreenWindow::refreshFigures() {
    const bool overlayShown = statsOverlay->isVisible();
    const bool infoShown = infoWindow && infoWindow->isVisible();
    if (!overlayShown && !infoShown) {
        m_figuresTimer->stop();
        return;
    }
    if (!m_figuresTimer->isActive()) m_figuresTimer->start();
    // Without a session, default figures are shown.
    const viewer::SessionFigures figures = session ? session->figures() : viewer::SessionFigures{};
    if (overlayShown) {
        statsOverlay->setText(QString::fromStdString(viewer::overlayText(figures)));
        // The size must follow the new text before placing, because placeStatsOverlay computes the
        // top edge from the label's height.
        statsOverlay->adjustSize();
        placeStatsOverlay();
    }
    if (infoShown) {
        const std::string about = session ? session->connectionInfo(false, true) : std::string();
        // With no session the first part is empty, and trimming removes the blank lines that would
        // then lead the text.
        infoWindow->setText(
            QString::fromStdString(about + "\n\n" + viewer::figuresText(figures)).trimmed());
        infoWindow->adjustSize();
    }
}

// With the scroll area's bottom at 479 and a label 30 high, the top edge lands at 479 - 30 - 8 =
// 441.
void RemoteScreenWindow::placeStatsOverlay() {
    // Bottom left, clear of the toolbar at the top and the toast in the middle.
    statsOverlay->move(kOverlayMargin,
                       scrollArea->geometry().bottom() - statsOverlay->height() - kOverlayMargin);
    statsOverlay->raise();
}

int64_t RemoteScreenWindow::paintClockUs() const { return m_clock.nowUs(); }

// The surface reads paintClockUs before drawing and hands that value back here, so the session
// receives the drawing time in microseconds.
void RemoteScreenWindow::framePainted(int64_t startUs) {
    if (session) session->framePainted(m_clock.nowUs() - startUs);
}
