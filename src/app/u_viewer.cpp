// The remote-screen window: controls, painting and scaling, toolbar and menu, full screen,
// the supervision timer, reconnecting and closing. Input is in u_viewerInput.cpp, the menu in
// u_viewerMenu.cpp.
#include "app/u_viewer.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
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
#include <QListWidget>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>
#include <exception>

#include "app/MainWindow.h"
#include "app/ProgressWindow.h"
#include "core/net/TcpClient.h"
#include "core/rfb/MetaKey.h"
#include "core/util/Clock.h"
#include "core/util/Log.h"
#include "core/viewer/Session.h"

namespace {

constexpr const char* kTag = "Viewer";
constexpr double kMinScale = 0.2;
constexpr double kMaxScale = 5.0;
constexpr double kToolbarOpacity = 0.7;
// Counted from the moment the mouse leaves the toolbar, or from when the toolbar was last shown.
constexpr int64_t kToolbarHideAfterMs = 3000;
constexpr int64_t kReconnectPauseMs = 2000;
// The longest FormClose waits for the session task, counted in the steps of waitForSession.
constexpr int kCloseWaitMs = 3000;
constexpr int kFullScreenToolbarExtra = 44;

void logViewer(const std::string& text) { util::logLine('d', kTag, text); }

QString qs(const std::string& s) { return QString::fromStdString(s); }

// Layout1: the painting surface inside the scroll box. It takes the keyboard focus and hands
// every pointer and key event to the window, with positions in viewport units.
class ViewerSurface : public QWidget {
public:
    ViewerSurface(TfrmViewer& window, QWidget* parent) : QWidget(parent), m_window(&window) {
        // Without tracking, moves would arrive only while a button is held down.
        setMouseTracking(true);
        setFocusPolicy(Qt::StrongFocus);
        // Promises Qt that the widget paints every pixel itself; paintEvent keeps the promise by
        // filling the area black before drawing the picture.
        setAttribute(Qt::WA_OpaquePaintEvent);
    }
    // The window is being destroyed: events that still arrive (focus changes while the
    // widgets are torn down) go nowhere.
    void detach() { m_window = nullptr; }

protected:
    void paintEvent(QPaintEvent* event) override {
        QPainter painter(this);
        painter.fillRect(event->rect(), Qt::black);
        if (m_window) m_window->Layout1Painting(painter, event->rect());
    }
    void mousePressEvent(QMouseEvent* e) override {
        if (m_window)
            m_window->ScrollBox1MouseDown(e->button(), e->modifiers(), toViewport(e->position()));
    }
    // Qt delivers the second press of a double click as well: nothing more to send.
    void mouseDoubleClickEvent(QMouseEvent* e) override { e->accept(); }
    void mouseMoveEvent(QMouseEvent* e) override {
        if (m_window)
            m_window->ScrollBox1MouseMove(e->buttons(), e->modifiers(), toViewport(e->position()));
    }
    void mouseReleaseEvent(QMouseEvent* e) override {
        if (m_window)
            m_window->ScrollBox1MouseUp(e->button(), e->modifiers(), toViewport(e->position()));
    }
    void wheelEvent(QWheelEvent* e) override {
        // A wheel that moves sideways only is reported through the same path as a vertical one; an
        // event without any movement is dropped below.
        const int delta = e->angleDelta().y() != 0 ? e->angleDelta().y() : e->angleDelta().x();
        if (m_window && delta != 0) m_window->ScrollBox1MouseWheel(delta, e->modifiers());
        e->accept();
    }
    void keyPressEvent(QKeyEvent* e) override {
        // The base class is not called, so the key is not passed on to parent widgets by the
        // default handler.
        if (m_window) m_window->FormKeyDown(e);
    }
    void keyReleaseEvent(QKeyEvent* e) override {
        if (m_window) m_window->onKeyUp(e);
    }
    void focusOutEvent(QFocusEvent* e) override {
        QWidget::focusOutEvent(e);
        if (m_window) m_window->focusLost();
    }
    // Tab and Backtab are keys for the remote side, not focus moves.
    bool focusNextPrevChild(bool) override { return false; }

private:
    // Layout1 sits at minus the scroll offset inside the viewport.
    QPointF toViewport(QPointF local) const { return local + QPointF(pos()); }

    TfrmViewer* m_window;  // not owned; the window that contains this surface, or null
};

// The main window's view of an open remote-screen window.
class ViewerSlot : public ViewerHandle {
public:
    explicit ViewerSlot(std::unique_ptr<TfrmViewer> window) : m_window(std::move(window)) {}
    // Never a null dereference: the window's constructor replaces a missing record with a default
    // one.
    const TConnectionBean& connectionRecord() const override { return *m_window->connection; }
    bool canBeFreed() const override {
        // Both parts are needed: FormClose sets canBeFreed even if its wait timed out, and
        // deleting the window while the task still runs would make the destructor wait without
        // limit.
        return m_window->canBeFreed && m_window->sessionFinished();
    }

private:
    std::unique_ptr<TfrmViewer> m_window;
};

}  // namespace

std::unique_ptr<ViewerHandle> openViewerWindow(QWidget* owner,
                                               std::unique_ptr<TConnectionBean> bean,
                                               util::UiDispatcher& ui, util::Clock& clock) {
    auto window = std::make_unique<TfrmViewer>(owner, std::move(bean), ui, clock);
    window->Close_app = false;
    // With both counters at 0, ReConnect_Check returns without a new attempt; raising
    // ReConnectCount is what enables reconnecting.
    window->ReConnectMax = 0;
    window->ReConnectCount = 0;
    // The window is still hidden after this; the first repaint request shows it.
    window->Connect();
    return std::make_unique<ViewerSlot>(std::move(window));
}

// --- Creation and destruction ----------------------------------------------------------------

TfrmViewer::TfrmViewer(QWidget* owner, std::unique_ptr<TConnectionBean> bean,
                       util::UiDispatcher& ui, util::Clock& clock)
    : connection(std::move(bean)), m_owner(owner), m_ui(ui), m_clock(clock) {
    if (!connection) connection = std::make_unique<TConnectionBean>();
    // ViewerSlot owns the window through a unique_ptr, so Qt must not delete it on close as well.
    setAttribute(Qt::WA_DeleteOnClose, false);
    setWindowTitle("VNCViewer");
    buildControls();
    Tmr_scr->start();
    FRemoteInputEnabled = true;
    FLocalInputEnabled = true;
    logViewer("frmviewer created");
}

TfrmViewer::~TfrmViewer() {
    // Set first, because waitForSession below still processes calls from the session: showStatus,
    // repaint and showInfo then return without touching the widgets.
    m_destroying = true;
    static_cast<ViewerSurface*>(Layout1)->detach();
    logViewer("destroy start");
    Tmr_scr->stop();
    if (session) {
        // The task works with this window, its connection record and its socket, so it has to end
        // before any of them is destroyed.
        session->cancel();
        // The task may be waiting for the UI thread: keep serving it until it returns.
        waitForSession(0);
        session.reset();
    }
    pd.reset();
    logViewer("destroyed");
}

// Creates the widgets once. ScrollBox1 and the key panel sit in the layout; the toolbar, the menu
// and the toast are plain children floating above them, which is why placeOverlays has to position
// them again after a resize.
void TfrmViewer::buildControls() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    ScrollBox1 = new QScrollArea(this);
    // Hidden, but the bars still hold the scroll position, which applyScale reads and restores.
    ScrollBox1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    ScrollBox1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    ScrollBox1->setFrameShape(QFrame::NoFrame);
    ScrollBox1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    ScrollBox1->setWidgetResizable(false);
    ScrollBox1->setBackgroundRole(QPalette::Dark);
    ScrollBox1->setFocusPolicy(Qt::NoFocus);
    Layout1 = new ViewerSurface(*this, ScrollBox1);
    // A placeholder until sizeToDesktop or applyScale learns the remote size.
    Layout1->resize(1, 1);
    ScrollBox1->setWidget(Layout1);
    outer->addWidget(ScrollBox1, 1);

    buildSendKeyPanel();
    outer->addWidget(Panel_SendKey);
    Panel_SendKey->hide();

    // The floating toolbar.
    ToolBar1 = new QFrame(this);
    ToolBar1->setFrameShape(QFrame::StyledPanel);
    ToolBar1->setAutoFillBackground(true);
    auto* tb = new QHBoxLayout(ToolBar1);
    tb->setContentsMargins(4, 2, 4, 2);
    const auto makeButton = [this, tb](const char* text, const char* hint) {
        auto* b = new QToolButton(ToolBar1);
        b->setText(text);
        b->setToolTip(hint);
        // Clicking a toolbar button must not take the keyboard away from Layout1, which forwards
        // keys to the remote side.
        b->setFocusPolicy(Qt::NoFocus);
        tb->addWidget(b);
        return b;
    };
    menuButton = makeButton("\u2630", "Menu");
    btnMouse = makeButton("Mouse", "");
    btnKeyB = makeButton("Keyboard", "");
    Memo1 = new QLineEdit(ToolBar1);
    tb->addWidget(Memo1);
    btnWSNormal = makeButton("\u2922", "Normal / Maximized window size");
    btnMouse->hide();
    btnKeyB->hide();
    Memo1->hide();
    m_toolbarOpacity = new QGraphicsOpacityEffect(ToolBar1);
    m_toolbarOpacity->setOpacity(kToolbarOpacity);
    ToolBar1->setGraphicsEffect(m_toolbarOpacity);
    // Lets eventFilter see the mouse enter and leave, which controls the hiding.
    ToolBar1->installEventFilter(this);
    ToolBar1->adjustSize();
    connect(menuButton, &QToolButton::clicked, this, &TfrmViewer::onMenuButtonClicked);
    connect(btnWSNormal, &QToolButton::clicked, this, &TfrmViewer::btnWSNormalClick);

    // The menu.
    MultiView1 = new QFrame(this);
    MultiView1->setFrameShape(QFrame::StyledPanel);
    MultiView1->setAutoFillBackground(true);
    auto* mv = new QVBoxLayout(MultiView1);
    mv->setContentsMargins(2, 2, 2, 2);
    ListBox1 = new QListWidget(MultiView1);
    ListBox1->setFocusPolicy(Qt::NoFocus);
    mv->addWidget(ListBox1);
    const auto item = [this](const char* text) {
        // Passing the list as parent appends the entry, so the order of the calls below is the
        // order on screen.
        auto* it = new QListWidgetItem(text, ListBox1);
        it->setSizeHint(QSize(220, TfrmViewer::kMenuItemHeight));
        return it;
    };
    mnuDisconnect = item("Disconnect");
    mnuRefresh = item("Refresh");
    mnuScaleFit = item("Scale Fit");
    mnuScaleOrigin = item("Scale Origin");
    mnuSendCtrlAltDel = item("Send Ctrl+Alt+Del");
    mnuSendCtrlEsc = item("Send Ctrl+Esc (Win)");
    mnuSendKey = item("Send Key");
    mnuFTP = item("File Transfer");
    mnuChat = item("Chat");
    mnuSwitchMonitor = item("Switch Monitor");
    mnuRemoteInputOnOff = item("Remote Input (On)");
    mnuLocalInputOnOff = item("Local Input (On)");
    mnuConnectionInfo = item("Connection Info");
    mnuChangeColorFull = item("Change Color (Full)");
    mnuChangeColor256 = item("Change Color (256)");
    mnuChangeColor64 = item("Change Color (64)");
    mnuChangeColorGray = item("Change Color (Gray)");
    mnuHelp = item("Help");
    MultiView1->hide();
    connect(ListBox1, &QListWidget::itemClicked, this, &TfrmViewer::ListBox1ItemClick);

    ToastV = new QLabel(this);
    ToastV->setStyleSheet(
        "QLabel { color: white; background-color: rgba(105, 105, 105, 230); padding: 8px; "
        "border-radius: 6px; }");
    ToastV->setAlignment(Qt::AlignCenter);
    ToastV->hide();
    m_toastTimer = new QTimer(this);
    m_toastTimer->setSingleShot(true);
    connect(m_toastTimer, &QTimer::timeout, ToastV, &QLabel::hide);

    Tmr_scr = new QTimer(this);
    Tmr_scr->setInterval(200);
    connect(Tmr_scr, &QTimer::timeout, this, &TfrmViewer::Tmr_scrTimer);
    Timer_toolbar = new QTimer(this);
    Timer_toolbar->setInterval(250);
    connect(Timer_toolbar, &QTimer::timeout, this, &TfrmViewer::Timer_toolbarTimer);
    T_tb_anim = new QTimer(this);
    T_tb_anim->setInterval(30);
    connect(T_tb_anim, &QTimer::timeout, this, &TfrmViewer::T_tb_animTimer);

    resize(640, 480);
    placeOverlays();
}

// --- Connecting and the session's hand-over ------------------------------------------------

void TfrmViewer::Connect() {
    // Evaluated before m_serverInitSeen is reset. ReConnect_Check has already lowered the counter,
    // so with ReConnectMax 5 and ReConnectCount 4 the text is "Reconnecting..." even if the server
    // was never reached.
    const bool reconnecting = m_serverInitSeen || ReConnectCount != ReConnectMax;
    logViewer("frmviewer canvas create...");
    m_serverInitSeen = false;
    m_progressDone = false;
    m_hadProtocolObject = false;
    // The session keeps working on this socket by reference, so any earlier session must be gone
    // before the assignment destroys the old one; ReConnect_Check sees to that.
    sock = std::make_unique<net::TcpClient>();
    session = std::make_unique<viewer::Session>(m_ui, this, *sock);
    // A fresh translator drops input state that belonged to the previous session.
    input = viewer::InputTranslator();
    logViewer("frmviewer canvas created");
    // Created before the session starts, since showStatus and sessionFailed write to it.
    pd = std::make_unique<ProgressWindow>();
    pd->statusLabel->setText(reconnecting ? "Reconnecting... " : "Connecting...");
    pd->show();
    session->start(*connection, *this, m_clock);
    logViewer("frmviewer canvas inited");
}

// A zero wait just polls the task. Having no session counts as finished.
bool TfrmViewer::sessionFinished() const { return !session || session->waitForEnd(0); }

void TfrmViewer::showStatus(const std::string& text) {
    if (m_destroying) return;
    if (pd) pd->statusLabel->setText(qs(text));
}

void TfrmViewer::sizeToDesktop(const std::string& desktopName, int32_t width, int32_t height) {
    m_serverInitSeen = true;
    setWindowTitle(qs(desktopName));
    FBitmapNorm = QSizeF(width, height);
    // The client area takes the desktop's size where the screen has room for it.
    QSize size(width, height);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        // At most nine tenths of the free screen: with 1920 x 1040 available, a 2560 x 1440
        // desktop gets a 1728 x 936 window. The minimum of 320 x 200 below applies to very small
        // desktops.
        const QSize room = screen->availableGeometry().size() * 9 / 10;
        size = size.boundedTo(room);
    }
    if (!isFullScreen() && !isMaximized()) resize(size.expandedTo(QSize(320, 200)));
    Layout1->resize((FBitmapNorm * FScaleBitMap).toSize());
}

void TfrmViewer::repaint() {
    if (m_destroying) return;
    // The window stays hidden until the session first asks for a repaint, so a connection that
    // fails early does not flash an empty window. FClosed keeps a late request from bringing a
    // closed window back.
    if (!m_shownOnce && !FClosed) {
        m_shownOnce = true;
        show();
        raise();
        activateWindow();
    }
    Layout1->update();
}

// Only a flag: Tmr_scrTimer removes the progress window once a frame has been shown too.
void TfrmViewer::closeProgress() { m_progressDone = true; }

void TfrmViewer::showInfo(const std::string& text) {
    if (!m_destroying) showInfoBox(text);
}

void TfrmViewer::sessionFailed(const std::string& text, viewer::AfterFailure next) {
    logViewer("session failed: " + text);
    // The task waits in this call: what it built is safe to look at.
    m_hadProtocolObject = session && session->reachedServer();
    if (pd) pd->showAborted = false;
    // Requests are only recorded here and carried out by Tmr_scrTimer. Reconnecting waits for the
    // task to end, and the task cannot end while it is still inside this call.
    if (next == viewer::AfterFailure::Reconnect) {
        ReConnect_req = true;
    } else {
        Close_req = true;
    }
}

// --- Showing, painting, scaling ------------------------------------------------------------

void TfrmViewer::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Qt sends a show event on each show; the setup must not run again and undo scaling or input
    // choices made since.
    if (!m_formShowRan) {
        m_formShowRan = true;
        FormShow();
    }
}

void TfrmViewer::FormShow() {
    FInitColorModel = connection->ColorModel;
    mnuColorsVisibility(FInitColorModel);
    FScaleMode = connection->ScaleMode;
    // Runs for every mode: it also takes over the framebuffer size, and gives the starting scale
    // when the mode is not 1.
    applyFitScale();
    // Mode 1 maps one remote pixel to one physical pixel: at a device pixel ratio of 1.5 the scale
    // is about 0.67.
    if (FScaleMode == 1) applyScale(1.0 / devicePixelRatioF());
    FLocalInputEnabled = connection->LocalInputEnabled;
    setMenuText(mnuLocalInputOnOff, "Local Input", FLocalInputEnabled);
    // Counts as if the mouse had just left, which keeps the toolbar visible for the first few
    // seconds.
    FToolbarMouseLeaveTime = nowMs();
    Timer_toolbar->start();
    Layout1->setFocus();
    logViewer("form show");
}

void TfrmViewer::Layout1Painting(QPainter& painter, const QRect& area) {
    if (!session) return;
    // The images wrap the framebuffer and the cursor shape: no copy; the lock is held only
    // while drawing.
    const viewer::Framebuffer::View view = session->framebuffer().view();
    // Nothing received yet: the area stays black from ViewerSurface::paintEvent.
    if (view.pixels == nullptr) return;
    const int w = view.width;
    const int h = view.height;
    const double s = FScaleBitMap;
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    // Four bytes per pixel give the row length w * 4. RGB32 ignores the fourth byte, while the
    // cursor below uses ARGB32 because its alpha matters.
    const QImage image(reinterpret_cast<const uchar*>(view.pixels), w, h, w * 4,
                       QImage::Format_RGB32);
    painter.drawImage(QRectF(0, 0, w * s, h * s), image);
    if (view.cursor != nullptr) {
        const int cw = view.cursorWidth;
        const int ch = view.cursorHeight;
        // The hot spot, not the corner, lies on the pointer position: a cursor at (100, 50) with
        // hot spot (4, 2) and scale 0.5 is drawn at (48, 24).
        const QRectF dest((view.cursorX - view.hotX) * s, (view.cursorY - view.hotY) * s, cw * s,
                          ch * s);
        if (!dest.intersects(QRectF(area))) return;
        const QImage cursor(reinterpret_cast<const uchar*>(view.cursor), cw, ch, cw * 4,
                            QImage::Format_ARGB32);
        painter.drawImage(dest, cursor);
    }
}

void TfrmViewer::applyScale(double s) {
    s = std::clamp(s, kMinScale, kMaxScale);
    const double old = FScaleBitMap > 0 ? FScaleBitMap : 1.0;
    FScaleBitMap = s;
    QScrollBar* hbar = ScrollBox1->horizontalScrollBar();
    QScrollBar* vbar = ScrollBox1->verticalScrollBar();
    // Worked out before Layout1 is resized, because the resize changes the bars' ranges and may
    // cut their values. Going from scale 1.0 to 0.5, an offset of 300 becomes 150.
    const double hx = hbar->value() * s / old;
    const double vy = vbar->value() * s / old;
    // Adding 0.5 rounds to the nearest pixel, so 1365 * 0.5 = 682.5 becomes 683; the lower bound
    // of 1 keeps the surface from vanishing.
    Layout1->resize(std::max(1, static_cast<int>(FBitmapNorm.width() * s + 0.5)),
                    std::max(1, static_cast<int>(FBitmapNorm.height() * s + 0.5)));
    hbar->setValue(static_cast<int>(hx));
    vbar->setValue(static_cast<int>(vy));
    Layout1->update();
}

void TfrmViewer::applyFitScale() {
    if (session && session->framebuffer().width() > 0) {
        FBitmapNorm = QSizeF(session->framebuffer().width(), session->framebuffer().height());
    }
    // No picture size yet; returning here also avoids a division by zero.
    if (FBitmapNorm.isEmpty()) return;
    const QSize view = ScrollBox1->viewport()->size();
    if (view.isEmpty()) return;
    // The smaller ratio wins so that both sides fit: 1920 x 1080 in a 960 x 600 viewport gives 0.5
    // and about 0.56, and 0.5 is used.
    const double fit =
        std::min(view.width() / FBitmapNorm.width(), view.height() / FBitmapNorm.height());
    applyScale(fit);
}

void TfrmViewer::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Completes the return from full screen that btnWSNormalClick requested, once the window state
    // really is normal again.
    if (windowState() == Qt::WindowNoState && FFullScreenToWindow) FullScreenToWindow();
    placeOverlays();
    if (!FStartUp) MultiView1_HideMaster();
    // Before the window is visible FormShow does the first fit, so earlier resizes are skipped.
    if (FScaleMode == 2 && isVisible()) applyFitScale();
    logViewer("form resize");
}

void TfrmViewer::placeOverlays() {
    ToolBar1->adjustSize();
    ToolBar1->move((width() - ToolBar1->width()) / 2, 0);
    // Order matters for stacking: the toolbar is raised first and the toast last, so a message
    // stays readable above it.
    ToolBar1->raise();
    if (MultiView1->isVisible()) MultiView1_Init();
    ToastV->raise();
}

// --- Toolbar and toast ---------------------------------------------------------------------

void TfrmViewer::Timer_toolbarTimer() {
    // The first tick, after 250 ms, ends the start-up phase and slows the timer to one tick a
    // second. A toolbar due after 3 seconds is therefore hidden on the next tick, up to a second
    // later.
    if (FStartUp) {
        FStartUp = false;
        MultiView1_HideMaster();
        Timer_toolbar->setInterval(1000);
    }
    // The toolbar stays while the keyboard, the key panel or the menu is in use.
    if (FKeyBoardVisible || Panel_SendKey->isVisible() || menuShown()) return;
    if (nowMs() - FToolbarMouseLeaveTime > kToolbarHideAfterMs) ToolBar1_Hide();
}

// Only sets the direction; T_tb_animTimer does the fading and finally hides the widget. The
// supervision timer has nothing to do until ToolBar1_Show starts it again.
void TfrmViewer::ToolBar1_Hide() {
    FToolBar1_Hide = true;
    T_tb_anim->start();
    Timer_toolbar->stop();
}

void TfrmViewer::ToolBar1_Show() {
    FToolBar1_Hide = false;
    FToolbarMouseLeaveTime = nowMs();
    T_tb_anim->start();
    Timer_toolbar->start();
}

// One fade step in the direction given by FToolBar1_Hide. From 0.7 down in steps of 0.1 every 30
// ms, the toolbar is gone after roughly 200 ms. Reversing the flag midway continues from the
// current opacity, so there is no jump.
void TfrmViewer::T_tb_animTimer() {
    double opacity = m_toolbarOpacity->opacity();
    if (FToolBar1_Hide) {
        opacity -= 0.1;
        if (opacity <= 0.1) {
            T_tb_anim->stop();
            ToolBar1->hide();
        }
    } else {
        ToolBar1->show();
        opacity += 0.1;
        if (opacity >= kToolbarOpacity) {
            opacity = kToolbarOpacity;
            T_tb_anim->stop();
        }
    }
    m_toolbarOpacity->setOpacity(opacity);
}

void TfrmViewer::show_toast(const std::string& text, int ms) {
    ToastV->setText(qs(text));
    ToastV->adjustSize();
    ToastV->move((width() - ToastV->width()) / 2, height() - ToastV->height() - 40);
    ToastV->show();
    ToastV->raise();
    // Starting a running timer restarts it, so a new toast replaces the old text and gets its full
    // time.
    m_toastTimer->start(ms);
}

bool TfrmViewer::eventFilter(QObject* watched, QEvent* event) {
    if (watched == ToolBar1) {
        if (event->type() == QEvent::Enter) {
            // Reached while the toolbar is fading out: entering it turns the fade around.
            if (FToolBar1_Hide) ToolBar1_Show();
        } else if (event->type() == QEvent::Leave) {
            FToolbarMouseLeaveTime = nowMs();
        }
    } else if (watched == cmbKeys && event->type() == QEvent::KeyRelease) {
        // cmbKeysKeyUp: a typed character selects the key of that name.
        const QString text = static_cast<QKeyEvent*>(event)->text().toUpper();
        // findText matches case by default, hence the upper-casing above. Keys without text, such
        // as the arrows, give -1 and change nothing.
        const int index = text.isEmpty() ? -1 : cmbKeys->findText(text);
        if (index >= 0) {
            cmbKeys->setCurrentIndex(index);
            cmbKeysChange();
        }
    }
    return QWidget::eventFilter(watched, event);
}

// --- Full screen ---------------------------------------------------------------------------

void TfrmViewer::btnWSNormalClick() {
    MultiView1_HideMaster();
    if (isMaximized() || isFullScreen()) {
        showNormal();
        // The old rectangle is not applied here because the state change may not be finished;
        // resizeEvent does it through FullScreenToWindow.
        if (FWindowRect.isValid()) FFullScreenToWindow = true;
    } else {
        // Saved before the switch, while geometry() still describes the normal window.
        FWindowRect = geometry();
        showFullScreen();
        ToolBar1->setContentsMargins(0, kFullScreenToolbarExtra, 0, 0);
        placeOverlays();
        ToolBar1_Hide();
    }
}

void TfrmViewer::FullScreenToWindow() {
    // Cleared first: setGeometry below can cause another resizeEvent, which would otherwise call
    // this method again.
    FFullScreenToWindow = false;
    ToolBar1->setContentsMargins(0, 0, 0, 0);
    ToolBar1_Show();
    if (FWindowRect.isValid()) setGeometry(FWindowRect);
    if (FScaleMode == 2) applyFitScale();
}

// --- Supervision, reconnecting ------------------------------------------------------------

void TfrmViewer::Tmr_scrTimer() {
    // Stopped while the handler runs, because ReConnect_Check processes events and a further tick
    // would enter this method a second time. It starts again at the end unless the window has been
    // closed.
    Tmr_scr->stop();
    try {
        if (session) {
            if (pd && pd->aborted) {
                session->close();
                // Set before close(), so that closeEvent goes ahead without asking the user who
                // has just cancelled.
                FClosed = true;
                close();
                return;
            }
            // Both conditions are needed: the session has finished its set-up and a first frame is
            // on the screen, so the user does not look at an empty window.
            if (pd && m_progressDone && session->frameShown()) {
                logViewer("pd.close");
                pd.reset();
            }
            // takeResized is called before the mode is tested, so it is read on each tick in every
            // scale mode.
            if (session->takeResized() && FScaleMode == 2) applyFitScale();

            const viewer::Supervision verdict = session->supervise();
            if (!verdict.closeReason.empty()) {
                logViewer(verdict.closeReason);
                Close_req = true;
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
        if (ReConnect_req) ReConnect_Check();
        // While the progress window is open the request stays pending and is tried again on each
        // tick, so its last status can be read before everything closes.
        if (Close_req && (!pd || pd->closed)) {
            FClosed = true;
            close();
        }
    } catch (const std::exception& e) {
        // An exception must not leave the slot and reach Qt's event loop; it is logged and
        // supervision goes on with the next tick.
        logViewer(std::string("Tmr_scr: ") + e.what());
    }
    if (!FClosed) Tmr_scr->start();
}

void TfrmViewer::ReConnect_Check() {
    ReConnect_req = false;
    logViewer("reconnect_check 1");
    if (!session) return;
    logViewer("reconnect_check 2");
    // No attempts left, or the very first attempt failed before reaching the server. With
    // ReConnectMax 3, a failure at count 3 is retried only if the server had been reached; at
    // counts 2 and 1 it is retried either way.
    if (ReConnectCount <= 0 || (ReConnectCount == ReConnectMax && !m_hadProtocolObject)) return;
    logViewer("reconnect_check 3");
    waitProcessing(kReconnectPauseMs);
    // Events ran during the pause, so the user may have closed the window in the meantime.
    if (FClosed) return;
    QString caption = windowTitle();
    if (!caption.contains(" - reconnecting")) caption += " - reconnecting";
    caption += " ... " + QString::number(ReConnectCount);
    setWindowTitle(caption);
    // Lowered before Connect, which compares it with ReConnectMax to choose the progress text.
    --ReConnectCount;
    pd.reset();
    // The failed task has reported and is returning: collect it before the next attempt.
    waitForSession(0);
    // Must precede Connect: that replaces the socket this session refers to.
    session.reset();
    Connect();
}

// --- Closing -------------------------------------------------------------------------------

void TfrmViewer::closeEvent(QCloseEvent* event) {
    // A visible window first needs the user's consent: the close is refused and the question
    // opened, and its Yes handler sets FClosed and calls close() again. A hidden window closes
    // without a question.
    if (!FClosed && isVisible()) {
        event->ignore();
        // The flag keeps repeated close attempts from stacking several boxes; answering anything
        // but Yes resets it.
        if (!Close_Question) askCloseQuestion();
        return;
    }
    event->accept();
    FormClose();
    QWidget::closeEvent(event);
}

void TfrmViewer::askCloseQuestion() {
    Close_Question = true;
    const std::string name =
        connection->Nickname.empty() ? windowTitle().toStdString() : connection->Nickname;
    auto* box = new QMessageBox(QMessageBox::Question, QGuiApplication::applicationDisplayName(),
                                qs("<" + name + ">\n\nDisconnect ?"),
                                QMessageBox::Yes | QMessageBox::No, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setDefaultButton(QMessageBox::No);
    box->setWindowModality(Qt::WindowModal);
    connect(box, &QMessageBox::finished, this, [this, box](int) {
        if (box->clickedButton() == box->button(QMessageBox::Yes)) {
            FClosed = true;
            // The window may have been closed for another reason while the question was open;
            // FormClose has then already run.
            if (!m_formCloseRan) close();
        } else {
            Close_Question = false;
        }
    });
    // open() returns at once, so the supervision timer and the session keep running while the
    // question is shown.
    box->open();
}

// Shuts down once, however often it is called. The session is closed and cancelled before the
// wait, and canBeFreed comes last, because the main window may delete this object from then on.
void TfrmViewer::FormClose() {
    if (m_formCloseRan) return;
    m_formCloseRan = true;
    FClosed = true;
    FKeyBoardVisible = false;
    Tmr_scr->stop();
    MultiView1->hide();
    if (session) {
        session->close();
        // Removes the dots that an earlier waitForSession added to the menu text.
        mnuDisconnect->setText(mnuDisconnect->text().remove('.'));
        logViewer("aTask.Cancel...");
        session->cancel();
        // Before ServerInit nothing is worth waiting for: the closed socket ends the task.
        if (m_serverInitSeen) waitForSession(kCloseWaitMs);
    }
    pd.reset();
    canBeFreed = true;
}

// Waits for the task in 50 ms steps and processes events in between, since the task may itself be
// waiting for the UI thread and a plain wait would block both. A maxMs of 0 means no limit; false
// means the time ran out, for 3000 after 60 steps. The session must not be null.
bool TfrmViewer::waitForSession(int maxMs) {
    constexpr int kStepMs = 50;
    int waited = 0;
    while (!session->waitForEnd(kStepMs)) {
        QCoreApplication::processEvents();
        // Counts the steps only, so time spent handling events makes the real wait longer than
        // maxMs.
        waited += kStepMs;
        if (maxMs > 0 && waited >= maxMs) return false;
        // Every 20th step, about once a second, a dot shows progress in the menu entry; the
        // destructor's wait leaves the widgets alone.
        if (waited % 1000 == 0 && !m_destroying) {
            mnuDisconnect->setText(mnuDisconnect->text() + ".");
        }
    }
    return true;
}

// Pauses without freezing the window. Time is read from m_clock, so the pause follows the clock
// that was passed in, and callers must test their state again afterwards.
void TfrmViewer::waitProcessing(int64_t ms) {
    const int64_t start = m_clock.nowMs();
    while (m_clock.nowMs() - start < ms) {
        QCoreApplication::processEvents();
        m_clock.sleepMs(25);
    }
}

int64_t TfrmViewer::nowMs() const { return m_clock.nowMs(); }
