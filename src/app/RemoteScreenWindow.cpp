// The remote-screen window: controls, painting and scaling, toolbar and menu, full screen,
// the supervision timer, reconnecting and closing. Input is in u_viewerInput.cpp, the menu in
// u_viewerMenu.cpp.
#include "app/RemoteScreenWindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QComboBox>
#include <QFocusEvent>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPen>
#include <QPixmap>
#include <QIcon>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPushButton>
#include <QRegion>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QTouchEvent>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>
#include <cstdio>
#include <exception>

#include "app/FileTransferWindow.h"
#include "app/FramebufferPainting.h"
#include "app/MainWindow.h"
#include "app/PlaybackBar.h"
#include "app/ProgressWindow.h"
#include "app/SessionEndedNotice.h"
#include "app/VideoExportJob.h"
#include "app/RemoteScreenChat.h"
#include "core/broker/Launcher.h"
#include "core/net/TcpClient.h"
#include "core/rfb/MetaKey.h"
#include "core/transfer/FileTransfer.h"
#include "core/util/Clock.h"
#include "core/util/Log.h"
#include "core/viewer/RecordingPlayer.h"
#include "core/viewer/Session.h"
#include "core/viewer/WindowSizing.h"

namespace {

constexpr const char* kTag = "Viewer";
// applyScale holds scales to these bounds, fitted ones included: a window that would need 0.1 gets
// 0.2, and the picture is then larger than the view.
constexpr double kMinScale = 0.2;
constexpr double kMaxScale = 5.0;
constexpr double kToolbarOpacity = 0.7;
// Counted from toolBarMouseLeaveTime. After its first round toolBarStep looks once a second, so
// the toolbar starts to fade roughly three to four seconds after the pointer left.
constexpr int64_t kToolbarHideAfterMs = 3000;
constexpr int64_t kReconnectPauseMs = 2000;
// The longest handleClose waits for the session's task; the destructor waits without a limit.
constexpr int kCloseWaitMs = 3000;
constexpr int kFullScreenToolbarExtra = 44;

void logViewer(const std::string& text) { util::logLine('d', kTag, text); }

QString qs(const std::string& s) { return QString::fromStdString(s); }

// surface: the painting surface inside the scroll box. It takes the keyboard focus and hands
// every pointer and key event to the window, with positions in viewport units.
class ViewerSurface : public QWidget {
public:
    ViewerSurface(RemoteScreenWindow& window, QWidget* parent)
        : QWidget(parent), m_window(&window) {
        // Without tracking, Qt reports moves only while a button is down, and the remote pointer
        // could not follow a plain hover.
        setMouseTracking(true);
        setFocusPolicy(Qt::StrongFocus);
        // Qt no longer clears the background, so paintEvent must fill the whole area itself, even
        // when no window is attached.
        setAttribute(Qt::WA_OpaquePaintEvent);
        setAttribute(Qt::WA_AcceptTouchEvents);
    }
    // The window is being destroyed: events that still arrive (focus changes while the
    // widgets are torn down) go nowhere.
    void detach() { m_window = nullptr; }

protected:
    void paintEvent(QPaintEvent* event) override {
        QPainter painter(this);
        // Taken once before the loop, so framePainted receives the start of the whole repaint and
        // not of its last rectangle.
        const int64_t startUs = m_window ? m_window->paintClockUs() : 0;
        // Rectangle by rectangle: a repaint of two far-apart places draws just those two.
        for (const QRect& area : event->region()) {
            if (m_window) {
                m_window->paintSurface(painter, area);
            } else {
                painter.fillRect(area, Qt::black);
            }
        }
        if (m_window) m_window->framePainted(startUs);
    }
    void mousePressEvent(QMouseEvent* e) override {
        if (m_window)
            m_window->onSurfaceMouseDown(e->button(), e->modifiers(), toViewport(e->position()));
    }
    // Qt delivers the second press of a double click as well: nothing more to send.
    void mouseDoubleClickEvent(QMouseEvent* e) override { e->accept(); }
    void mouseMoveEvent(QMouseEvent* e) override {
        if (m_window)
            m_window->onSurfaceMouseMove(e->buttons(), e->modifiers(), toViewport(e->position()));
    }
    void mouseReleaseEvent(QMouseEvent* e) override {
        if (m_window)
            m_window->onSurfaceMouseUp(e->button(), e->modifiers(), toViewport(e->position()));
    }
    void wheelEvent(QWheelEvent* e) override {
        // The vertical turn wins; a purely horizontal one is passed on in its place. An event with
        // neither is accepted but not forwarded.
        const int delta = e->angleDelta().y() != 0 ? e->angleDelta().y() : e->angleDelta().x();
        if (m_window && delta != 0) m_window->onSurfaceWheel(delta, e->modifiers());
        e->accept();
    }
    // The base class is not called: it would ignore the key and let it travel up to the scroll
    // area, which scrolls on the arrow keys.
    void keyPressEvent(QKeyEvent* e) override {
        if (m_window) m_window->keyDown(e);
    }
    void keyReleaseEvent(QKeyEvent* e) override {
        if (m_window) m_window->onKeyUp(e);
    }
    void focusOutEvent(QFocusEvent* e) override {
        QWidget::focusOutEvent(e);
        if (m_window) m_window->focusLost();
    }
    bool event(QEvent* e) override {
        switch (e->type()) {
            case QEvent::TouchBegin:
            case QEvent::TouchUpdate:
            case QEvent::TouchEnd:
            case QEvent::TouchCancel: {
                auto* touch = static_cast<QTouchEvent*>(e);
                // Holds just the fingers still down. With two fingers of which one lifts, an
                // update yields one point; an end or cancel yields an empty list, which tells the
                // window that no finger is left.
                std::vector<QPointF> fingers;
                if (e->type() != QEvent::TouchEnd && e->type() != QEvent::TouchCancel) {
                    for (const QEventPoint& p : touch->points()) {
                        if (p.state() != QEventPoint::Released)
                            fingers.push_back(toViewport(p.position()));
                    }
                }
                if (m_window) m_window->onSurfaceTouch(fingers);
                e->accept();  // no mouse events are made up from the touches
                return true;
            }
            default:
                return QWidget::event(e);
        }
    }
    // Tab and Backtab are keys for the remote side, not focus moves.
    bool focusNextPrevChild(bool) override { return false; }

private:
    // surface sits at minus the scroll offset inside the viewport.
    QPointF toViewport(QPointF local) const { return local + QPointF(pos()); }

    RemoteScreenWindow* m_window;  // not owned; the window that contains this surface, or null
};

// The main window's view of an open remote-screen window.
class ViewerSlot : public ViewerHandle {
public:
    // Takes sole ownership: destroying the handle destroys the window, and with it the session.
    explicit ViewerSlot(std::unique_ptr<RemoteScreenWindow> window) : m_window(std::move(window)) {}
    // The window's constructor makes an empty record when it gets none, so this can be
    // dereferenced without a check.
    const ConnectionRecord& connectionRecord() const override { return *m_window->connection; }
    // Both conditions are needed. handleClose sets the flag even when its wait ran out, and
    // destroying the window while the task still runs would hold the caller in the destructor
    // until the task ends.
    bool canBeFreed() const override {
        return m_window->canBeFreed && m_window->sessionFinished();
    }
    bool frameShown() const override { return m_window->partnerScreenShown(); }
    void showWhoEnded(broker::SessionEnder who) override { m_window->showWhoEnded(who); }

private:
    std::unique_ptr<RemoteScreenWindow> m_window;
};

}  // namespace

// Creates the window and starts connecting; the window itself stays hidden until the first repaint
// shows it. The hooks are set before Connect so that they are in place for whatever the session
// reports.
std::unique_ptr<ViewerHandle> openViewerWindow(QWidget* owner,
                                               std::unique_ptr<ConnectionRecord> bean,
                                               util::UiDispatcher& ui, util::Clock& clock,
                                               ViewerBrokerHooks hooks) {
    auto window = std::make_unique<RemoteScreenWindow>(owner, std::move(bean), ui, clock);
    window->onRecordingChanged = std::move(hooks.recordingChanged);
    window->onAskWhoEnded = std::move(hooks.askWhoEnded);
    // With both counters at zero checkReconnect gives up at once, so a lost session leads to the
    // notice, where the user can retry. Equal counters also keep Connect from taking the first
    // attempt for a reconnect.
    window->reconnectLimit = 0;
    window->reconnectsLeft = 0;
    window->Connect();
    return std::make_unique<ViewerSlot>(std::move(window));
}

// --- Creation and destruction ----------------------------------------------------------------

RemoteScreenWindow::RemoteScreenWindow(QWidget* owner, std::unique_ptr<ConnectionRecord> bean,
                       util::UiDispatcher& ui, util::Clock& clock)
    : connection(std::move(bean)), m_owner(owner), m_ui(ui), m_clock(clock) {
    // From here on connection is never null, which the other methods rely on. Playback passes null
    // and works with a default record.
    if (!connection) connection = std::make_unique<ConnectionRecord>();
    // A live window belongs to a unique_ptr, so Qt must not delete it on close; openPlaybackWindow
    // turns this on again for its own windows.
    setAttribute(Qt::WA_DeleteOnClose, false);
    setWindowTitle("VNCViewer");
    // Has to come first: it creates scrollTimer, which is started below, and the widgets that
    // later calls use.
    buildControls();
    chat = std::make_unique<app::RemoteScreenChat>(*this, ui);
    scrollTimer->start();
    remoteInputEnabled = true;
    localInputEnabled = true;
    logViewer("frmviewer created");
}

RemoteScreenWindow::~RemoteScreenWindow() {
    // Set before anything is torn down: the wait below still handles events, and showStatus,
    // repaint and showInfo then do nothing instead of touching widgets.
    m_destroying = true;
    // The surface is a child widget and outlives this body; Qt deletes it in the base destructor,
    // when the members of this class are already gone.
    static_cast<ViewerSurface*>(surface)->detach();
    logViewer("destroy start");
    scrollTimer->stop();
    if (ftWindow) ftWindow->closeForSessionEnd();
    delete ftWindow.data();
    if (session) {
        session->cancel();
        // The task may be waiting for the UI thread: keep serving it until it returns.
        waitForSession(0);
        session.reset();
    }
    pd.reset();
    logViewer("destroyed");
}

// Creates the widgets and timers. The order matters at the end: placeOverlays uses the toolbar,
// the stats overlay, the toast and the picture notice, so all of them must exist by then.
void RemoteScreenWindow::buildControls() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    scrollArea = new QScrollArea(this);
    // Scroll bars at actual size reach every edge of a larger desktop; a fitted picture needs
    // none and sits in the middle.
    scrollArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scrollArea->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scrollArea->setFrameShape(QFrame::NoFrame);
    scrollArea->setAlignment(Qt::AlignCenter);
    // The surface's size is the scaled picture, set by this class; the scroll area must not
    // stretch it to the viewport.
    scrollArea->setWidgetResizable(false);
    scrollArea->setBackgroundRole(QPalette::Dark);
    scrollArea->setFocusPolicy(Qt::NoFocus);
    surface = new ViewerSurface(*this, scrollArea);
    setAcceptDrops(true);
    // A placeholder until sizeToDesktop learns the real size.
    surface->resize(1, 1);
    scrollArea->setWidget(surface);
    outer->addWidget(scrollArea, 1);

    // The panel is in the layout, so showing it takes height from the picture. The toolbar is only
    // a child of the window and floats above the picture.
    buildSendKeyPanel();
    outer->addWidget(sendKeyPanel);
    sendKeyPanel->hide();

    // The floating toolbar.
    toolBar = new QFrame(this);
    toolBar->setFrameShape(QFrame::StyledPanel);
    toolBar->setAutoFillBackground(true);
    auto* tb = new QHBoxLayout(toolBar);
    tb->setContentsMargins(4, 2, 4, 2);
    const auto makeButton = [this, tb](const char* text, const char* hint) {
        auto* b = new QToolButton(toolBar);
        b->setText(text);
        b->setToolTip(hint);
        // A click on a toolbar button must not take the keyboard focus from the surface, or typed
        // keys would stop reaching the partner.
        b->setFocusPolicy(Qt::NoFocus);
        tb->addWidget(b);
        return b;
    };
    menuButton = makeButton("\u2630", "Menu");
    recordingMark = new QLabel("\u25CF REC", toolBar);
    recordingMark->setToolTip("Recording");
    recordingMark->setStyleSheet("QLabel { color: #e00000; font-weight: bold; padding: 0 4px; }");
    recordingMark->hide();
    tb->addWidget(recordingMark);
    btnMouse = makeButton("Mouse", "");
    btnKeyB = makeButton("Keyboard", "");
    keyboardInput = new QLineEdit(toolBar);
    tb->addWidget(keyboardInput);
    viewOnlyMark = new QLabel("view only", toolBar);
    viewOnlyMark->setObjectName("viewOnlyMark");
    viewOnlyMark->setToolTip("Your partner allows watching only: keys and clicks are not sent.");
    viewOnlyMark->setStyleSheet(
        "QLabel { color: white; background-color: #b35c00; border-radius: 3px; padding: 1px 5px; "
        "font-weight: bold; }");
    viewOnlyMark->hide();
    tb->addWidget(viewOnlyMark);
    btnWSNormal = makeButton("", "Normal / Maximized window size");
    btnWSNormal->setIconSize(QSize(18, 18));
    btnMouse->hide();
    btnKeyB->hide();
    keyboardInput->hide();
    m_toolbarOpacity = new QGraphicsOpacityEffect(toolBar);
    m_toolbarOpacity->setOpacity(kToolbarOpacity);
    toolBar->setGraphicsEffect(m_toolbarOpacity);
    // Lets eventFilter see the pointer enter and leave, which the hiding of the toolbar depends
    // on.
    toolBar->installEventFilter(this);
    toolBar->adjustSize();
    connect(menuButton, &QToolButton::clicked, this, &RemoteScreenWindow::onMenuButtonClicked);
    connect(btnWSNormal, &QToolButton::clicked, this, &RemoteScreenWindow::btnWSNormalClick);
    updateFullScreenButton();
    createStatsControls();

    buildMenu();

    toastLabel = new QLabel(this);
    toastLabel->setStyleSheet(
        "QLabel { color: white; background-color: rgba(105, 105, 105, 230); padding: 8px; "
        "border-radius: 6px; }");
    toastLabel->setAlignment(Qt::AlignCenter);
    toastLabel->setTextFormat(Qt::PlainText);  // shows the partner's chat lines too
    toastLabel->hide();
    // Over the picture while the connection is lost or the picture waits for a transfer.
    pictureNotice = new QLabel(this);
    pictureNotice->setObjectName("pictureNotice");
    pictureNotice->setStyleSheet(toastLabel->styleSheet());
    pictureNotice->setAlignment(Qt::AlignCenter);
    pictureNotice->hide();
    m_toastTimer = new QTimer(this);
    m_toastTimer->setSingleShot(true);
    connect(m_toastTimer, &QTimer::timeout, toastLabel, &QLabel::hide);

    scrollTimer = new QTimer(this);
    scrollTimer->setInterval(200);
    connect(scrollTimer, &QTimer::timeout, this, &RemoteScreenWindow::scrollStep);
    toolBarTimer = new QTimer(this);
    // Short for the first round only, which ends the start-up phase; toolBarStep then sets it to a
    // second.
    toolBarTimer->setInterval(250);
    connect(toolBarTimer, &QTimer::timeout, this, &RemoteScreenWindow::toolBarStep);
    toolBarAnimationTimer = new QTimer(this);
    toolBarAnimationTimer->setInterval(30);
    connect(toolBarAnimationTimer, &QTimer::timeout, this,
            &RemoteScreenWindow::toolBarAnimationStep);
    touchTimer = new QTimer(this);
    touchTimer->setInterval(50);
    connect(touchTimer, &QTimer::timeout, this, &RemoteScreenWindow::touchStep);

    resize(640, 480);
    placeOverlays();
}

// --- Connecting and the session's hand-over ------------------------------------------------

void RemoteScreenWindow::Connect() {
    // Must be worked out before the flag is cleared below. Either an earlier session got as far as
    // its desktop size, or an attempt has already been used up.
    const bool reconnecting = m_serverInitSeen || reconnectsLeft != reconnectLimit;
    logViewer("frmviewer canvas create...");
    m_serverInitSeen = false;
    m_progressDone = false;
    m_hadProtocolObject = false;
    // A file-transfer window belongs to the session that ends here.
    if (ftWindow) ftWindow->closeForSessionEnd();
    delete ftWindow.data();
    auto transfer = std::make_unique<transfer::FileTransfer>(m_ui, m_clock);
    // The old socket is destroyed here, before session is replaced. Callers must therefore have
    // waited for the old session and reset it, as checkReconnect and the retry in showSessionEnded
    // do.
    sock = std::make_unique<net::TcpClient>();
    session = std::make_unique<viewer::Session>(m_ui, this, *sock);
    // The old session (if any) is gone: its file transfer may go too.
    fileTransfer = std::move(transfer);
    // Registered before the session starts, so that messages find their handlers from the
    // beginning.
    session->registerMessageHandler(7, *fileTransfer);
    session->registerMessageHandler(11, chat->channel());
    // A fresh translator, so no input state of the last session carries over.
    input = viewer::InputTranslator();
    logViewer("frmviewer canvas created");
    // Created before start, because showStatus writes the session's progress into this window.
    pd = std::make_unique<ProgressWindow>();
    pd->setSessionTexts(connection->address, connection->repeaterId, connection->nickname,
                        reconnecting);
    pd->show();
    session->start(*connection, *this, m_clock);
    logViewer("frmviewer canvas inited");
}

// Having no session counts as finished; otherwise the session is only asked, with no time allowed
// for waiting.
bool RemoteScreenWindow::sessionFinished() const { return !session || session->waitForEnd(0); }

void RemoteScreenWindow::showStatus(const std::string& text) {
    if (m_destroying) return;
    if (pd) pd->statusLabel->setText(qs(text));
}

void RemoteScreenWindow::sizeToDesktop(const std::string& desktopName, int32_t width,
                                       int32_t height) {
    // handleClose waits for the task only once this is set, and the next Connect takes it as a
    // sign of a reconnect.
    m_serverInitSeen = true;
    // A partner without remote control names its desktop so: caption without the mark, and
    // the toolbar's "view only" instead.
    const std::optional<std::string> viewOnlyName = broker::viewOnlyDesktop(desktopName);
    setWindowTitle(qs(viewOnlyName.value_or(desktopName)));
    setPartnerViewOnly(viewOnlyName.has_value());
    bitmapSize = QSizeF(width, height);
    // A full-screen or maximised window keeps its size; there only the surface follows the new
    // desktop.
    if (!isFullScreen() && !isMaximized()) placeForDesktop(width, height);
    surface->resize((bitmapSize * bitmapScale).toSize());
}

// Sizes the window for the desktop and centres it on its screen. The sizes are collected here and
// the decision is left to initialClientSize; with no screen at all the window stays as it is.
void RemoteScreenWindow::placeForDesktop(int32_t width, int32_t height) {
    const QScreen* shownOn = screen() != nullptr ? screen() : QGuiApplication::primaryScreen();
    if (shownOn == nullptr) return;
    const QRect work = shownOn->availableGeometry();
    const QRect whole = shownOn->geometry();
    const QRect desktop = shownOn->virtualGeometry();
    const double scale = shownOn->devicePixelRatio();
    // The frame is known once a window has been shown: this one's, else the main window's.
    QSize border(0, 0);
    for (const QWidget* w : {static_cast<const QWidget*>(this), static_cast<const QWidget*>(m_owner)}) {
        if (w != nullptr && w->isVisible()) {
            // Frame size minus client size: a frame of 656 x 519 around 640 x 480 gives 16 x 39.
            // If neither window is visible the border stays zero.
            border = w->frameGeometry().size() - w->geometry().size();
            break;
        }
    }
    viewer::SizingInput in;
    in.framebufferWidth = width;
    in.framebufferHeight = height;
    in.scale = scale;
    in.workAreaWidth = work.width();
    in.workAreaHeight = work.height();
    // Room the picture leaves to the key panel and to the playback bar under it.
    in.marginHeight = (sendKeyPanel->isVisible() ? sendKeyPanel->height() : 0) +
                      (m_playbackBar != nullptr ? m_playbackBar->sizeHint().height() : 0);
    in.borderWidth = border.width();
    in.borderHeight = border.height();
    in.fitToWindow = connection->scaleMode == 2;
    const auto n = [](int v) { return std::to_string(v); };
    char scaleText[16];
    std::snprintf(scaleText, sizeof scaleText, "%.2f", scale);
    logViewer("screen:" + n(whole.width()) + "x" + n(whole.height()) + " workarea:" +
              n(work.width()) + "x" + n(work.height()) + " desktop:" + n(desktop.width()) + "x" +
              n(desktop.height()) + " dpi_scale:" + scaleText);
    logViewer("borderH:" + n(in.borderHeight) + " borderW:" + n(in.borderWidth));
    const viewer::ClientSize size = viewer::initialClientSize(in);
    logViewer("dx:" + n(size.width) + " dy:" + n(size.height - in.marginHeight) +
              " dy_margin:" + n(in.marginHeight));
    resize(size.width, size.height);
    // The frame counts towards the centring: a client width of 1280 with a border of 16 in a work
    // area of 1920 starts 312 from its left edge.
    move(work.x() + (work.width() - (size.width + border.width())) / 2,
         work.y() + (work.height() - (size.height + border.height())) / 2);
    util::logLine('i', kTag,
                  "Display size is " + n(size.width) + " x " + n(size.height));
}

void RemoteScreenWindow::repaint() {
    if (m_destroying) return;
    // The first picture is what brings the window up; until then only the progress window is seen.
    // A late update must not reopen a window that has been closed for good.
    if (!m_shownOnce && !closedForGood) {
        m_shownOnce = true;
        show();
        raise();
        activateWindow();
    }
    updateChangedArea();
}

// Only sets a flag. scrollStep removes the progress window once the session also reports a shown
// frame, so there is no gap with nothing on screen.
void RemoteScreenWindow::closeProgress() { m_progressDone = true; }

void RemoteScreenWindow::showInfo(const std::string& text) {
    if (!m_destroying) showInfoBox(text);
}

// Only records the outcome. The task is still waiting in this call and cannot be collected here,
// so scrollStep acts on the request in a later round.
void RemoteScreenWindow::sessionFailed(const std::string& text, viewer::AfterFailure next) {
    logViewer("session failed: " + text);
    m_endReason = text;
    // The task waits in this call: what it built is safe to look at.
    m_hadProtocolObject = session && session->reachedServer();
    if (pd) pd->showAborted = false;
    if (next == viewer::AfterFailure::Reconnect) {
        reconnectRequested = true;
    } else {
        closeRequested = true;
    }
}

// --- Showing, painting, scaling ------------------------------------------------------------

void RemoteScreenWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Qt can send several show events in a window's life, for example after it was hidden; the
    // set-up in handleShow must run once.
    if (!m_formShowRan) {
        m_formShowRan = true;
        handleShow();
    }
}

void RemoteScreenWindow::handleShow() {
    initialColorModel = connection->colorModel;
    mnuColorsVisibility(initialColorModel);
    scaleMode = connection->scaleMode;
    (scaleMode == 2 ? mnuScaleFit : mnuScaleOrigin)->setChecked(true);
    // Runs in either mode because it also takes over the framebuffer's size. Mode 1 then replaces
    // the scale with one remote pixel per screen pixel: a device ratio of 1.25 gives 0.8.
    applyFitScale();
    if (scaleMode == 1) applyScale(1.0 / devicePixelRatioF());
    localInputEnabled = connection->localInputEnabled;
    setMenuText(mnuLocalInputOnOff, "Local Input", localInputEnabled);
    // Counting starts now, so the toolbar gets its full time on screen even if the pointer never
    // touches it.
    toolBarMouseLeaveTime = nowMs();
    toolBarTimer->start();
    surface->setFocus();
    logViewer("form show");
}

viewer::Framebuffer* RemoteScreenWindow::shownFramebuffer() {
    // A live session comes before a player. Null is possible, for instance after a reset and
    // before the next Connect, so callers must check; paintSurface then fills with black.
    if (session) return &session->framebuffer();
    if (m_player) return &m_player->framebuffer();
    return nullptr;
}

void RemoteScreenWindow::paintSurface(QPainter& painter, const QRect& area) {
    viewer::Framebuffer* fb = shownFramebuffer();
    if (fb == nullptr) {
        painter.fillRect(area, Qt::black);
        return;
    }
    // The lock is held only while drawing; the dirty area stays for repaint to take.
    const viewer::Framebuffer::View view = fb->view(false);
    paintFramebuffer(painter, area, view, bitmapScale);
}

void RemoteScreenWindow::updateChangedArea() {
    viewer::Framebuffer* fb = shownFramebuffer();
    if (fb == nullptr) return;
    viewer::PixelRect dirty;
    viewer::PixelRect cursor;
    {
        // This view takes the dirty area, so it must be turned into an update below or the change
        // would not be drawn. The inner scope ends the view, and its lock, before any widget is
        // touched.
        const viewer::Framebuffer::View view = fb->view();
        dirty = view.dirty;
        cursor = cursorRectOf(view);
    }
    QRegion region(surfaceRectFor(dirty, bitmapScale));
    // The cursor's place is repainted every time (its shape may have changed there); where it
    // was before as well once it moved.
    const viewer::PixelRect& was = m_cursorArea;
    if (cursor.x != was.x || cursor.y != was.y || cursor.w != was.w || cursor.h != was.h) {
        // Must come before the assignment: "was" refers to m_cursorArea and would otherwise
        // already name the new place, leaving the old cursor on the picture.
        region += surfaceRectFor(was, bitmapScale);
        m_cursorArea = cursor;
    }
    region += surfaceRectFor(cursor, bitmapScale);
    if (!region.isEmpty()) surface->update(region);
}

// Central place for a new scale: clamps it, resizes the surface and keeps the scroll position at
// the same part of the picture.
void RemoteScreenWindow::applyScale(double s) {
    s = std::clamp(s, kMinScale, kMaxScale);
    // Guards the division below while no scale has been set.
    const double old = bitmapScale > 0 ? bitmapScale : 1.0;
    bitmapScale = s;
    QScrollBar* hbar = scrollArea->horizontalScrollBar();
    QScrollBar* vbar = scrollArea->verticalScrollBar();
    // Read before the resize, which can shrink the scroll range and cut the values. Going from 1.0
    // to 1.5, a position of 300 becomes 450.
    const double hx = hbar->value() * s / old;
    const double vy = vbar->value() * s / old;
    // Rounded to the nearest pixel and never below 1: a width of 1366 at 0.75 is 1024.5 and
    // becomes 1025.
    surface->resize(std::max(1, static_cast<int>(bitmapSize.width() * s + 0.5)),
                    std::max(1, static_cast<int>(bitmapSize.height() * s + 0.5)));
    // Only after the resize, since a scroll bar limits a value to the range it has at that moment.
    hbar->setValue(static_cast<int>(hx));
    vbar->setValue(static_cast<int>(vy));
    surface->update();
}

void RemoteScreenWindow::applyFitScale() {
    // Takes over the framebuffer's current size. Before there is one, the size given to
    // sizeToDesktop is used, and an empty size ends the method before it could divide by zero.
    if (viewer::Framebuffer* fb = shownFramebuffer(); fb != nullptr && fb->width() > 0) {
        bitmapSize = QSizeF(fb->width(), fb->height());
    }
    if (bitmapSize.isEmpty()) return;
    // The room without scroll bars: a fitted picture needs none.
    const QSize view = scrollArea->maximumViewportSize();
    if (view.isEmpty()) return;
    // The smaller ratio lets both sides fit: 1920 x 1200 in a view of 1280 x 720 gives 0.667 and
    // 0.6, so the picture becomes 1152 x 720.
    const double fit =
        std::min(view.width() / bitmapSize.width(), view.height() / bitmapSize.height());
    applyScale(fit);
}

void RemoteScreenWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The second half of btnWSNormalClick: showNormal takes effect through the window system, so
    // the rest waits for a resize that arrives in the normal state.
    if (windowState() == Qt::WindowNoState && leavingFullScreen) leaveFullScreen();
    placeOverlays();
    if (!startingUp) hideMenuPanel();
    // Before the window is visible its view size means little; handleShow does the first fit.
    if (scaleMode == 2 && isVisible()) applyFitScale();
    logViewer("form resize");
}

// The toolbar and the notices lie outside the layout, so they must be placed again whenever the
// window or their own content changes size. Raising them keeps them above the picture.
void RemoteScreenWindow::placeOverlays() {
    toolBar->adjustSize();
    toolBar->move((width() - toolBar->width()) / 2, 0);
    toolBar->raise();
    if (statsOverlay->isVisible()) placeStatsOverlay();
    toastLabel->raise();
    pictureNotice->adjustSize();
    pictureNotice->move((width() - pictureNotice->width()) / 2,
                        (height() - pictureNotice->height()) / 2);
    pictureNotice->raise();
}

void RemoteScreenWindow::updatePictureNotice(bool connectionLost) {
    QString text;
    // A lost connection outranks updates held back for a transfer, so only one of the two texts is
    // shown.
    if (connectionLost) {
        text = "Connection lost, retrying...";
    } else if (session && session->updatesHeld()) {
        text = "Screen paused while files are transferred";
    }
    if (text.isEmpty()) {
        pictureNotice->hide();
        return;
    }
    // Called on each supervision round, so an unchanged notice is left alone. isHidden is used
    // because isVisible is also false while the whole window is hidden.
    if (!pictureNotice->isHidden() && pictureNotice->text() == text) return;
    pictureNotice->setText(text);
    pictureNotice->show();
    placeOverlays();
}

// --- Toolbar and toast ---------------------------------------------------------------------

void RemoteScreenWindow::toolBarStep() {
    // The first round ends the start-up phase, during which resizeEvent leaves the menu panel
    // alone.
    if (startingUp) {
        startingUp = false;
        hideMenuPanel();
        toolBarTimer->setInterval(1000);
    }
    // While the keyboard, the key panel or the menu is in use the toolbar stays, however long ago
    // the pointer left.
    if (keyboardVisible || sendKeyPanel->isVisible() || menuShown()) return;
    // Never away from under the pointer: the time counts from when it leaves.
    if (toolBarHovered()) {
        toolBarMouseLeaveTime = nowMs();
        return;
    }
    if (nowMs() - toolBarMouseLeaveTime > kToolbarHideAfterMs) hideToolBar();
}

bool RemoteScreenWindow::toolBarHovered() const {
    // Either source is enough: the flag kept by eventFilter or Qt's own record of the pointer. A
    // toolbar that is not visible never counts.
    return toolBar->isVisible() && (m_toolBarHovered || toolBar->underMouse());
}

void RemoteScreenWindow::hideToolBar() {
    toolBarHidden = true;
    toolBarAnimationTimer->start();
    // Nothing is left to watch while the toolbar is away; showToolBar starts this timer again.
    toolBarTimer->stop();
}

void RemoteScreenWindow::showToolBar() {
    toolBarHidden = false;
    toolBarMouseLeaveTime = nowMs();
    toolBarAnimationTimer->start();
    toolBarTimer->start();
}

// Moves the opacity by 0.1 every 30 ms towards the state in toolBarHidden. From 0.7 the fade-out
// takes about six steps, some 0.2 seconds.
void RemoteScreenWindow::toolBarAnimationStep() {
    double opacity = m_toolbarOpacity->opacity();
    if (toolBarHidden && toolBarHovered()) {
        // The pointer came over it while it faded: it stays.
        showToolBar();
        return;
    }
    if (toolBarHidden) {
        opacity -= 0.1;
        // Hidden near 0.1 rather than at zero. That opacity is kept, so the next fade-in starts
        // from there.
        if (opacity <= 0.1) {
            toolBarAnimationTimer->stop();
            toolBar->hide();
        }
    } else {
        toolBar->show();
        opacity += 0.1;
        if (opacity >= kToolbarOpacity) {
            opacity = kToolbarOpacity;
            toolBarAnimationTimer->stop();
        }
    }
    m_toolbarOpacity->setOpacity(opacity);
}

void RemoteScreenWindow::showToastText(const std::string& text, int ms) {
    toastLabel->setText(qs(text));
    // A long notice wraps inside the window instead of running past its edges.
    toastLabel->setWordWrap(false);
    toastLabel->adjustSize();
    // The text may take the window's width less 40, but no less than 120: a window of 640 gives
    // 600.
    const int room = std::max(120, width() - 40);
    if (toastLabel->width() > room) {
        toastLabel->setWordWrap(true);
        // The fixed width makes the label work out its wrapped height. The limits are lifted again
        // right after, or the next, shorter toast would keep this width.
        toastLabel->setFixedWidth(room);
        toastLabel->adjustSize();
        toastLabel->setMinimumWidth(0);
        toastLabel->setMaximumWidth(QWIDGETSIZE_MAX);
    }
    toastLabel->move((width() - toastLabel->width()) / 2, height() - toastLabel->height() - 40);
    toastLabel->show();
    toastLabel->raise();
    // Starting the running timer again restarts it, so a new toast gets its full time even if it
    // replaces an older one.
    m_toastTimer->start(ms);
}

bool RemoteScreenWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == toolBar) {
        if (event->type() == QEvent::Enter) {
            m_toolBarHovered = true;
            // The pointer reached the toolbar while it was fading out, so the fade is turned
            // round.
            if (toolBarHidden) showToolBar();
        } else if (event->type() == QEvent::Leave) {
            m_toolBarHovered = false;
            toolBarMouseLeaveTime = nowMs();
        } else if (event->type() == QEvent::Hide) {
            // Clears the flag when the toolbar disappears under the pointer, so that
            // toolBarHovered does not start from an old value when it returns.
            m_toolBarHovered = false;
        }
    } else if (watched == cmbKeys && event->type() == QEvent::KeyRelease) {
        // cmbKeysKeyUp: a typed character selects the key of that name.
        const QString text = static_cast<QKeyEvent*>(event)->text().toUpper();
        // Keys that yield no text, such as the arrows, and names that are not in the list give -1
        // and leave the selection alone.
        const int index = text.isEmpty() ? -1 : cmbKeys->findText(text);
        if (index >= 0) {
            cmbKeys->setCurrentIndex(index);
            cmbKeysChange();
        }
    }
    // The events are only observed; the base class's answer decides whether they go on to the
    // widget.
    return QWidget::eventFilter(watched, event);
}

// --- Full screen ---------------------------------------------------------------------------

void RemoteScreenWindow::btnWSNormalClick() {
    hideMenuPanel();
    if (isMaximized() || isFullScreen()) {
        showNormal();
        // The saved rectangle is put back by leaveFullScreen, once resizeEvent sees the window in
        // its normal state.
        if (windowRect.isValid()) leavingFullScreen = true;
    } else {
        // Saved before the switch, because afterwards geometry() would be the full screen.
        windowRect = geometry();
        showFullScreen();
        toolBar->setContentsMargins(0, kFullScreenToolbarExtra, 0, 0);
        placeOverlays();
        hideToolBar();
        if (!m_fullScreenHintShown) {
            m_fullScreenHintShown = true;
            showToastText("Move the pointer to the top edge of the screen to show the toolbar.",
                          4000);
        }
    }
    updateFullScreenButton();
}

void RemoteScreenWindow::updateFullScreenButton() {
    // Enter: four corners pointing out; leave: four corners pointing in.
    const bool full = isFullScreen() || isMaximized();
    const qreal dpr = devicePixelRatioF();
    // Made in device pixels so the icon stays sharp: at a ratio of 2 it has 36 x 36 pixels but is
    // still drawn in coordinates from 0 to 18.
    QPixmap pixmap(QSize(18, 18) * dpr);
    pixmap.setDevicePixelRatio(dpr);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(palette().color(QPalette::ButtonText), 2, Qt::SolidLine, Qt::SquareCap,
                  Qt::MiterJoin));
    const int a = 3;
    const int b = 15;
    const int arm = 4;
    const QPoint corners[] = {{a, a}, {b, a}, {a, b}, {b, b}};
    for (const QPoint& c : corners) {
        const int sx = c.x() == a ? 1 : -1;  // towards the middle
        const int sy = c.y() == a ? 1 : -1;
        // For the top left corner, entering draws from (3,3) to (7,3) and (3,7). Leaving moves the
        // vertex to (7,7) and draws back to (3,7) and (7,3), so the angle points inwards.
        const QPoint vertex = full ? c + QPoint(sx * arm, sy * arm) : c;
        const int out = full ? -1 : 1;
        p.drawLine(vertex, vertex + QPoint(out * sx * arm, 0));
        p.drawLine(vertex, vertex + QPoint(0, out * sy * arm));
    }
    // The painter must let go of the pixmap before it is handed to the icon.
    p.end();
    btnWSNormal->setIcon(QIcon(pixmap));
    btnWSNormal->setAccessibleName(full ? "Leave full screen" : "Full screen");
}

void RemoteScreenWindow::setPartnerViewOnly(bool viewOnly) {
    m_partnerViewOnly = viewOnly;
    viewOnlyMark->setVisible(viewOnly);
    // The mark changes the toolbar's width, so it has to be centred again.
    placeOverlays();
}

// Keeps a stream of refused keys or clicks from renewing the toast all the time: after one notice,
// calls within the next five seconds are ignored.
void RemoteScreenWindow::noteRefusedInput() {
    constexpr int64_t kNoticeEveryMs = 5000;
    const int64_t now = nowMs();
    if (now - m_lastRefusedNoticeMs < kNoticeEveryMs) return;
    m_lastRefusedNoticeMs = now;
    showToastText("View only: your partner has not allowed remote control.", 2500);
}

void RemoteScreenWindow::leaveFullScreen() {
    // Cleared first, because setGeometry below can trigger resizeEvent, which would otherwise call
    // this method again.
    leavingFullScreen = false;
    toolBar->setContentsMargins(0, 0, 0, 0);
    updateFullScreenButton();
    showToolBar();
    if (windowRect.isValid()) setGeometry(windowRect);
    if (scaleMode == 2) applyFitScale();
}

// --- Supervision, reconnecting ------------------------------------------------------------

void RemoteScreenWindow::scrollStep() {
    // Stopped for the length of the round and started again at its end. A round can handle events
    // while it waits, as in checkReconnect, and must not be entered a second time.
    scrollTimer->stop();
    if (m_endNotice) return;  // the session has ended; the notice decides what follows
    try {
        if (session) {
            // The user gave up in the progress window. closedForGood is set before close() so that
            // closeEvent does not ask, and the timer stays stopped.
            if (pd && pd->aborted) {
                session->close();
                closedForGood = true;
                close();
                return;
            }
            // Both are needed: the session has said it is done with the progress window, and a
            // frame has been shown to take its place.
            if (pd && m_progressDone && session->frameShown()) {
                logViewer("pd.close");
                pd.reset();
            }
            // The resize flag is taken in any scale mode, so switching to fit later does not find
            // an old one.
            if (session->takeResized() && scaleMode == 2) applyFitScale();
            updateRecordingMark();

            const viewer::Supervision verdict = session->supervise();
            updatePictureNotice(verdict.connectionLost);
            if (!verdict.closeReason.empty()) {
                logViewer(verdict.closeReason);
                // A reason reported by sessionFailed is more exact and is kept; this general one
                // only fills a gap.
                if (m_endReason.empty())
                    m_endReason = "The partner's computer stopped answering.";
                closeRequested = true;
            }

            // A modifier the server still holds while none is held here: release it there.
            if (isActiveWindow() && session->lastServerMessageMs() > 0 && protocolReady() &&
                session->modifiersHeld() &&
                (QGuiApplication::queryKeyboardModifiers() &
                 (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier)) == 0) {
                logViewer("writeModifierKeyEvents(0)");
                session->releaseModifiers();
            }
        }
        // Handled before a close. A successful checkReconnect replaces the session, so nothing
        // after this line may rely on the old one.
        if (reconnectRequested) checkReconnect();
        // While the progress window is open the close waits, which leaves the user time to read
        // what it shows.
        if (closeRequested && (!pd || pd->closed)) {
            if (m_shownOnce && !pd && !closedForGood) {
                // A session that was on the screen ended on its own: say why before closing.
                closeRequested = false;
                showSessionEnded();
            } else {
                // Nothing was on screen yet, or the close was already settled, so the window goes
                // without a notice or a question.
                closedForGood = true;
                close();
            }
        }
    } catch (const std::exception& e) {
        // Logged and dropped, so one failed round does not end the supervision; the timer is
        // started again below.
        logViewer(std::string("Tmr_scr: ") + e.what());
    }
    if (!closedForGood) scrollTimer->start();
}

void RemoteScreenWindow::showSessionEnded() {
    logViewer("session ended: " + m_endReason);
    pictureNotice->hide();  // the notice below says what happened
    SessionEndedNotice::Texts texts;
    texts.partner = connection->nickname.empty() ? windowTitle().toStdString()
                                                 : connection->nickname;
    // A connection failure gets a sentence that says what happened before the product's text
    // ("VNC connection failed!" and the error on the line after it).
    m_endingFacts = viewer::EndingFacts();
    m_endingFacts.cause = session ? session->endCause() : viewer::EndCause::Other;
    m_endingFacts.viaRepeater = !connection->repeaterId.empty();
    m_endingFacts.fileTransferRefused = fileTransfer && fileTransfer->droppedWhenAsked();
    m_endingFacts.failure = m_endReason;
    texts.reason = viewer::endingNotice(m_endingFacts);
    texts.attemptsAllowed = reconnectLimit;
    // A limit of 3 with 1 left means 2 attempts were made.
    texts.attemptsMade = reconnectLimit - reconnectsLeft;
    auto* notice = new SessionEndedNotice(
        this, texts,
        [this] {
            closedForGood = true;
            close();
        },
        [this] {
            // One more attempt, as the reconnect rules make them.
            m_endReason.clear();
            if (session) {
                // The old task must be over and its session gone before Connect, which replaces
                // the socket first.
                waitForSession(0);
                session.reset();
            }
            Connect();
            // scrollStep returns without restarting its timer while the notice exists, so the
            // retry has to start it.
            scrollTimer->start();
        });
    notice->setAttribute(Qt::WA_DeleteOnClose);
    m_endNotice = notice;
    notice->show();
    notice->raise();
    notice->activateWindow();
    // Asked last, when the notice is already up: an answer that finds no notice is dropped by
    // showWhoEnded.
    if (onAskWhoEnded && viewer::askWhoEnded(m_endingFacts)) onAskWhoEnded();
}

void RemoteScreenWindow::showWhoEnded(broker::SessionEnder who) {
    // The answer can come after the user has dismissed the notice; there is then nothing to
    // update.
    if (!m_endNotice) return;
    m_endingFacts.endedBy = who;
    m_endNotice->reasonLabel->setText(qs(viewer::endingNotice(m_endingFacts)));
}

void RemoteScreenWindow::checkReconnect() {
    reconnectRequested = false;
    logViewer("reconnect_check 1");
    if (!session) return;
    logViewer("reconnect_check 2");
    // A first failure is retried only if the server had been reached. With a limit of 3, failing
    // at 3 left without reaching it ends here, while failing at 2 left goes on regardless.
    if (reconnectsLeft <= 0 || (reconnectsLeft == reconnectLimit && !m_hadProtocolObject)) return;
    logViewer("reconnect_check 3");
    waitProcessing(kReconnectPauseMs);
    // Events are handled during the pause, so the user may have closed the window meanwhile.
    if (closedForGood) return;
    QString caption = windowTitle();
    // The suffix is added once and the counts pile up: "Desk" becomes "Desk - reconnecting ... 3",
    // then "Desk - reconnecting ... 3 ... 2". A session that gets through sets a new title in
    // sizeToDesktop.
    if (!caption.contains(" - reconnecting")) caption += " - reconnecting";
    caption += " ... " + QString::number(reconnectsLeft);
    setWindowTitle(caption);
    --reconnectsLeft;
    pd.reset();
    // The failed task has reported and is returning: collect it before the next attempt.
    waitForSession(0);
    session.reset();
    Connect();
}

// --- Files dropped on the window ------------------------------------------------------------

namespace {

// Keeps only URLs that name local files; links dragged from a browser are skipped. An empty result
// means there is nothing to upload.
std::vector<std::string> droppedLocalFiles(const QMimeData* mime) {
    std::vector<std::string> paths;
    if (mime == nullptr || !mime->hasUrls()) return paths;
    for (const QUrl& url : mime->urls())
        if (url.isLocalFile()) paths.push_back(url.toLocalFile().toStdString());
    return paths;
}

}  // namespace

void RemoteScreenWindow::dragEnterEvent(QDragEnterEvent* event) {
    // Accepting here is what allows the drop, so the pointer shows it as possible only when there
    // is a file to send and a transfer to send it with.
    if (fileTransfer && !droppedLocalFiles(event->mimeData()).empty())
        event->acceptProposedAction();
}

void RemoteScreenWindow::dropEvent(QDropEvent* event) {
    const std::vector<std::string> paths = droppedLocalFiles(event->mimeData());
    if (paths.empty()) return;
    event->acceptProposedAction();
    if (app::FileTransferWindow* window = openFileTransfer()) window->uploadWhenReady(paths);
}

// --- Closing -------------------------------------------------------------------------------

void RemoteScreenWindow::closeEvent(QCloseEvent* event) {
    // The question does not block, so this event is refused and the answer calls close() again
    // with closedForGood set. A hidden window closes without asking.
    if (!closedForGood && isVisible()) {
        event->ignore();
        if (!closeQuestionOpen) askCloseQuestion();
        return;
    }
    event->accept();
    handleClose();
    QWidget::closeEvent(event);
}

void RemoteScreenWindow::askCloseQuestion() {
    closeQuestionOpen = true;
    const std::string name =
        connection->nickname.empty() ? windowTitle().toStdString() : connection->nickname;
    auto* box = new QMessageBox(QMessageBox::Question, QGuiApplication::applicationDisplayName(),
                                qs("<" + name + ">\n\nDisconnect ?"),
                                QMessageBox::Yes | QMessageBox::No, this);
    box->setTextFormat(Qt::PlainText);  // "<name>" would otherwise be read as a markup tag
    dropMaximiseButton(box);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setDefaultButton(QMessageBox::No);
    box->setWindowModality(Qt::WindowModal);
    connect(box, &QMessageBox::finished, this, [this, box](int) {
        // Anything but Yes counts as No and allows the question to be asked again. After Yes the
        // flag stays set, since the window is going.
        if (box->clickedButton() == box->button(QMessageBox::Yes)) {
            closedForGood = true;
            // The session may have ended and closed the window while the question was open;
            // closing must not run twice.
            if (!m_formCloseRan) close();
        } else {
            closeQuestionOpen = false;
        }
    });
    box->open();
}

void RemoteScreenWindow::handleClose() {
    // Both the session's end and the user can lead here, so a second call does nothing.
    if (m_formCloseRan) return;
    m_formCloseRan = true;
    closedForGood = true;
    keyboardVisible = false;
    scrollTimer->stop();
    viewerMenu->hide();
    if (ftWindow) ftWindow->closeForSessionEnd();
    if (session) {
        session->close();
        // waitForSession adds a dot for each second it waits; dots from an earlier wait are
        // removed first.
        mnuDisconnect->setText(mnuDisconnect->text().remove('.'));
        logViewer("aTask.Cancel...");
        session->cancel();
        // Before ServerInit nothing is worth waiting for: the closed socket ends the task.
        if (m_serverInitSeen) waitForSession(kCloseWaitMs);
    }
    pd.reset();
    // Set last on purpose. The wait above handles events, and an owner that saw the flag earlier
    // could free the window while this method is still running.
    canBeFreed = true;
}

// Needs a session. Zero or less waits without a limit; otherwise the result is false once the time
// is used up and the task still runs.
bool RemoteScreenWindow::waitForSession(int maxMs) {
    constexpr int kStepMs = 50;
    int waited = 0;
    while (!session->waitForEnd(kStepMs)) {
        // The task may be waiting for the UI thread. Blocking here without handling events would
        // leave each side waiting for the other.
        QCoreApplication::processEvents();
        waited += kStepMs;
        if (maxMs > 0 && waited >= maxMs) return false;
        // A sign of life for the user: 20 steps of 50 ms make a second, and each full second adds
        // a dot.
        if (waited % 1000 == 0 && !m_destroying) {
            mnuDisconnect->setText(mnuDisconnect->text() + ".");
        }
    }
    return true;
}

// Pauses for the given time while the windows keep responding. It does not stop early when the
// window is closed, so callers must check that themselves.
void RemoteScreenWindow::waitProcessing(int64_t ms) {
    const int64_t start = m_clock.nowMs();
    while (m_clock.nowMs() - start < ms) {
        QCoreApplication::processEvents();
        m_clock.sleepMs(25);
    }
}

int64_t RemoteScreenWindow::nowMs() const { return m_clock.nowMs(); }
