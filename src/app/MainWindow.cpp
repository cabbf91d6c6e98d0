// The main window: layout, texts and branding, menu, toast, timers and the exit paths.
#include "app/MainWindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QFileDialog>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QInputMethod>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QStandardPaths>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <functional>
#include <utility>

#include "app/LumoraApplication.h"
#include "app/ProgressWindow.h"
#include "app/QtDispatcher.h"
#include "app/RemoteScreenWindow.h"
#include "app/ReportsWindow.h"
#include "app/SessionPanel.h"
#include "app/SettingsWindow.h"
#include "core/broker/Branding.h"
#include "core/broker/ConnectFlow.h"
#include "core/broker/MainTexts.h"
#include "core/broker/ReportExport.h"
#include "core/net/Resolver.h"
#include "core/platform/HostInfo.h"
#include "core/platform/Process.h"
#include "core/util/DateTime.h"
#include "core/util/Errors.h"
#include "core/util/Log.h"

namespace {

// Hands the key presses of one widget to a function that says whether it used them.
class KeyFilter : public QObject {
public:
    KeyFilter(QObject* parent, std::function<bool(QKeyEvent&)> onKey)
        : QObject(parent), m_onKey(std::move(onKey)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Returning true stops the event here, so the watched widget does not see a key that was
        // used. Key releases and all other events go on as usual.
        if (event->type() == QEvent::KeyPress && m_onKey(*static_cast<QKeyEvent*>(event)))
            return true;
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<bool(QKeyEvent&)> m_onKey;
};

constexpr int kClientWidth = 300;
constexpr int kClientHeight = 352;
constexpr int kMargin = 8;
constexpr int kLogoSize = 36;
constexpr int kTitlePointSize = 20;
// onKeyUp() takes this number rather than a Qt key; keyReleaseEvent() translates Qt::Key_Back into
// it.
constexpr int kBackKey = 137;  // the hardware back key
// How long the supported person's "session has ended" box stays before the program closes.
constexpr int kSessionEndedNoticeMs = 8000;
// In the per-user folder: what the helper and the screen-sharing server print.
constexpr const char* kServerOutputFileName = "x11vnc_session.log";

QString qs(const std::string& s) { return QString::fromStdString(s); }
// Captions mark their shortcut letter with an ampersand, which has no meaning in a tooltip:
// "Remote&Control" becomes "RemoteControl".
QString plain(const std::string& caption) { return qs(caption).remove('&'); }

void logMain(const std::string& text) { util::logLine('d', "Main", text); }

// The built-in pictures, drawn so that the program needs no image files.
QPixmap drawLogo() {
    QPixmap pm(40, 40);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x1E, 0x6F, 0xD9));
    p.drawRoundedRect(QRectF(2, 2, 36, 36), 8, 8);
    p.setBrush(Qt::white);
    p.drawRect(QRectF(11, 9, 6, 22));
    p.drawRect(QRectF(11, 25, 18, 6));
    return pm;
}

QPixmap drawPicture() {
    QPixmap pm(260, 110);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    // The stand is placed relative to the screen rectangle. For the left monitor (12, 14, 84 x 60)
    // the centre is x = 54 and the bottom y = 74, so the stem covers x 48 to 60 from y 76, and the
    // foot x 32 to 76 from y 85.
    auto monitor = [&p](QRectF r, QColor screen) {
        p.setPen(QPen(QColor(0x33, 0x33, 0x33), 3));
        p.setBrush(screen);
        p.drawRoundedRect(r, 4, 4);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0x33, 0x33, 0x33));
        p.drawRect(QRectF(r.center().x() - 6, r.bottom() + 2, 12, 10));
        p.drawRoundedRect(QRectF(r.center().x() - 22, r.bottom() + 11, 44, 5), 2, 2);
    };
    monitor(QRectF(12, 14, 84, 60), QColor(0xD6, 0xE8, 0xFF));
    monitor(QRectF(164, 14, 84, 60), QColor(0xD6, 0xF5, 0xDD));
    p.setPen(QPen(QColor(0x1E, 0x6F, 0xD9), 4, Qt::DashLine, Qt::RoundCap));
    p.drawLine(QPointF(104, 44), QPointF(152, 44));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x1E, 0x6F, 0xD9));
    p.drawPolygon(QPolygonF({QPointF(156, 44), QPointF(146, 37), QPointF(146, 51)}));
    return pm;
}

QPixmap drawExitIcon() {
    QPixmap pm(28, 28);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0xC6, 0x28, 0x28), 3, Qt::SolidLine, Qt::RoundCap));
    // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three o'clock.
    // Starting at 120 degrees and sweeping 300 ends at 60, which leaves a gap of 60 degrees at the
    // top for the vertical stroke drawn next.
    p.drawArc(QRectF(4, 5, 20, 20), 120 * 16, 300 * 16);
    p.drawLine(QPointF(14, 3), QPointF(14, 14));
    return pm;
}

QPixmap drawRefreshIcon() {
    QPixmap pm(24, 24);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor blue(0x1E, 0x6F, 0xD9);
    p.setPen(QPen(blue, 2.5, Qt::SolidLine, Qt::RoundCap));
    // The sweep runs from 60 degrees through 270 to 330, so the gap is at the right. The arrowhead
    // below sits on the end at 60 degrees, near the point (16, 5).
    p.drawArc(QRectF(4, 4, 16, 16), 60 * 16, 270 * 16);
    p.setPen(Qt::NoPen);
    p.setBrush(blue);
    p.drawPolygon(QPolygonF({QPointF(13, 1), QPointF(19, 5), QPointF(12, 8)}));
    return pm;
}

QPixmap drawMenuIcon() {
    QPixmap pm(24, 24);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setPen(QPen(QColor(0x33, 0x33, 0x33), 2.5, Qt::SolidLine, Qt::RoundCap));
    for (int y : {6, 12, 18}) p.drawLine(4, y, 20, y);
    return pm;
}

// A system resolver, clock and process runner for the windows that are not given test ones.
template <typename Base, typename Impl>
Base* ownOrBorrow(Base* given, std::unique_ptr<Base>& owned) {
    // A given object is borrowed and stays with the caller; otherwise owned keeps the new one for
    // as long as the window lives. Because members are initialised in declaration order, each
    // owning member must be declared before the pointer that is set from it.
    if (given != nullptr) return given;
    owned = std::make_unique<Impl>();
    return owned.get();
}

}  // namespace

// Copies the settings out of setup, then creates the broker link before the controls, because the
// slots and lambdas connected in buildControls() use the link. No network work starts here: that
// waits for the first tick of startupTimer after the window is shown.
MainWindow::MainWindow(broker::ProgramSetup& setup, util::UiDispatcher& dispatcher,
                       Services services, QWidget* parent)
    : QMainWindow(parent),
      m_setup(setup),
      m_dispatcher(*this, dispatcher),
      m_resolver(ownOrBorrow<net::Resolver, net::SystemResolver>(services.resolver, m_ownResolver)),
      m_clock(ownOrBorrow<util::Clock, util::SystemClock>(services.clock, m_ownClock)),
      m_processes(ownOrBorrow<platform::ProcessRunner, platform::SystemProcessRunner>(
          services.processes, m_ownProcesses)),
      m_launcher(*m_processes) {
    supportedEdition = setup.supportedEdition;
    language = setup.language;
    clientAuthPublicKeyFile = setup.clientAuthPublicKeyFile;
    clientAuthPrivateKeyFile = setup.clientAuthPrivateKeyFile;
    launchScriptFile = setup.launchScriptFile;
    programStart = now();
    // Ten seconds back is well outside the two-second window of onKeyUp(), so the first press of
    // the back key cannot pass for the second of a pair.
    lastBackPress = programStart - 10 * util::kOneSecond;

    broker::BrokerLinkSetup s;
    s.supportedEdition = supportedEdition;
    s.configuredHost = setup.config.configuredHost;
    s.defaultPort = setup.config.defaultPort;
    s.brokerKeyPem = setup.config.brokerPublicKeyPem();
    s.brokerKeyFile = setup.config.brokerKeyPath;
    s.programVersion = programVersion;
    s.platformTag = setup.platformTag;
    s.computerName = setup.computerName;
    s.registeredTo = registeredTo;
    s.programStart = programStart;
    s.utcOffsetHours = setup.utcOffsetHours;
    // The MAC address is read by the start-up task, off the UI thread, before the supporter's
    // connect request needs it.
    platform::ProcessRunner* processes = m_processes;
    // The lambda captures a copy of the runner pointer rather than this, so the thread that reads
    // the address does not touch the window's members. The runner must outlive the link.
    m_brokerLink = std::make_unique<broker::BrokerLink>(
        std::move(s), *m_resolver, *m_clock, m_dispatcher, *this,
        [processes] { return platform::macAddress(*processes); });

    buildControls();
    // Remote-screen windows by default; tests may set another opener.
    m_viewerOpener = [this](std::unique_ptr<ConnectionRecord> bean) {
        // A session with a partner ID came through the broker: it tells the partner of a
        // recording and says who ended the session.
        ViewerBrokerHooks hooks;
        // The ID is copied because bean is moved into the viewer below, while the hooks run later.
        // With an empty ID both hooks stay empty.
        if (const std::string partnerId = bean->repeaterId; !partnerId.empty()) {
            hooks.recordingChanged = [this, partnerId](bool on) {
                m_brokerLink->announceRecording(partnerId, on);
            };
            hooks.askWhoEnded = [this, partnerId] { m_brokerLink->askWhoEndedSession(partnerId); };
        }
        return openViewerWindow(this, std::move(bean), m_dispatcher, *m_clock, std::move(hooks));
    };
    logMain("frmMain created");
}

MainWindow::~MainWindow() {
    // Does nothing when terminateApp() has already cleaned up; it matters when the window is
    // destroyed without having been closed.
    tearDown();
    if (m_reportTask.joinable()) {
        // A question still open on the screen answers at once once the program terminates.
        setApplicationTerminating(true);
        // The task uses the link, the dispatcher and the report window pointer through this, so it
        // has to be finished before the members start to go. A task that has already run to its
        // end is still joinable and is collected here as well.
        m_reportTask.join();
    }
}

// Both windows are borrowed. Until this call the pointers are null, which is why the code that
// shows or raises them checks first. The probe captures this, so the settings window must not call
// it once the main window is gone.
void MainWindow::setWindows(SettingsWindow& settings, ReportsWindow& reports) {
    m_settings = &settings;
    m_reports = &reports;
    settings.setRepeaterProbe(
        [this](const std::string& host) { return m_brokerLink->probeRepeater(host); });
}

void MainWindow::setViewerOpener(ViewerOpener opener) { m_viewerOpener = std::move(opener); }

void MainWindow::connectWhenReady(const std::string& id) {
    if (supportedEdition) {
        logMain("--connect ignored: supported-person edition");
        return;
    }
    idEdit->setText(qs(id));
    // The ID is read back from the box, not taken from the argument, so it is the text that the
    // user sees. setText() has already run onIdEditChanged() by then. If no repeater is known yet,
    // the ID stays in m_pendingConnectId; otherwise the connect is queued and starts after the
    // caller has returned.
    m_pendingConnectId = broker::connectionIdFromBox(idEdit->text().toStdString());
    if (!m_brokerLink->defaultRepeater().empty())
        QTimer::singleShot(0, this, [this] { onAdminConnectOk(m_brokerLink->defaultRepeater()); });
}

void MainWindow::WindowDispatcher::post(std::function<void()> fn) {
    // The function runs in the window's event loop. An exception from it goes to the same handler
    // as one from an event; when the application object is of another class, the cast gives null
    // and the error is dropped.
    QtDispatcher::postOn(&m_window, std::move(fn), [](std::exception_ptr error) {
        if (auto* app = qobject_cast<LumoraApplication*>(QCoreApplication::instance()))
            app->handleException(error);
    });
}

double MainWindow::now() { return m_clock->nowDateTime(); }

// ---- layout --------------------------------------------------------------------------------

void MainWindow::buildControls() {
    // Builds the controls for both editions with neutral defaults; handleShow() later hides what
    // the running edition lacks and puts in the language and branding texts. Child widgets belong
    // to their Qt parents, so the raw pointers need no deletion. Signals are connected last, so
    // that setting the initial values does not call the slots.
    auto* central = new QWidget(this);
    central->setObjectName("central");
    setCentralWidget(central);
    auto* column = new QVBoxLayout(central);
    column->setContentsMargins(kMargin, 8, kMargin, 6);
    column->setSpacing(6);

    topBar = new QWidget(central);
    auto* top = new QHBoxLayout(topBar);
    top->setContentsMargins(0, 0, 0, 0);
    logoLabel = new QLabel(topBar);
    logoLabel->setFixedSize(kLogoSize, kLogoSize);
    // The picture is stretched to the fixed 36 x 36 label, so a branded logo of another size
    // cannot change the layout.
    logoLabel->setScaledContents(true);
    logoLabel->setPixmap(drawLogo());
    productLabel = new QLabel("Tarnwick Lumora", topBar);
    QFont productFont = productLabel->font();
    productFont.setPointSize(kTitlePointSize);
    productLabel->setFont(productFont);
    menuButton = new QToolButton(topBar);
    menuButton->setIcon(QIcon(drawMenuIcon()));
    menuButton->setIconSize(QSize(24, 24));
    menuButton->setAutoRaise(true);
    menuButton->setToolTip("Menu");
    top->addWidget(logoLabel);
    // The stretch gives the title all the spare width and pushes the menu button to the right
    // edge.
    top->addWidget(productLabel, 1);
    top->addWidget(menuButton);
    column->addWidget(topBar);

    infoLabel = new QLabel(central);
    infoLabel->setWordWrap(true);
    infoLabel->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    column->addWidget(infoLabel);
    auto* boxes = new QHBoxLayout();
    remoteControlCheck = new QCheckBox("Remote&Control", central);
    fileTransferCheck = new QCheckBox("File&Transfer", central);
    remoteControlCheck->setChecked(true);
    fileTransferCheck->setChecked(true);
    boxes->addStretch();
    boxes->addWidget(remoteControlCheck);
    boxes->addWidget(fileTransferCheck);
    boxes->addStretch();
    column->addLayout(boxes);

    idEdit = new QLineEdit(central);
    QFont idFont = idEdit->font();
    idFont.setPointSize(24);
    idEdit->setFont(idFont);
    idEdit->setAlignment(Qt::AlignCenter);
    // The design text shows as a hint: the box starts empty.
    idEdit->setPlaceholderText("123 456 789");
    idEdit->setMinimumHeight(50);
    idEdit->installEventFilter(this);
    // A child of the edit box and in no layout: resizeEvent() places it at the right end and
    // reserves room for it in the text margin. It stays hidden unless handleShow() finds the
    // supported person's edition.
    refreshIdButton = new QToolButton(idEdit);
    refreshIdButton->setIcon(QIcon(drawRefreshIcon()));
    refreshIdButton->setIconSize(QSize(22, 22));
    refreshIdButton->setAutoRaise(true);
    refreshIdButton->setCursor(Qt::PointingHandCursor);
    refreshIdButton->hide();
    column->addWidget(idEdit);

    linkStatusLabel = new QLabel(central);
    linkStatusLabel->setAlignment(Qt::AlignCenter);
    linkStatusLabel->setTextFormat(Qt::PlainText);
    linkStatusLabel->setWordWrap(true);
    linkStatusLabel->setStyleSheet("color: #555555;");
    column->addWidget(linkStatusLabel);

    connectButton = new QPushButton("Connect to partner", central);
    connectButton->setDefault(true);
    connectButton->setMinimumHeight(34);
    column->addWidget(connectButton);

    pictureLabel = new QLabel(central);
    pictureLabel->setAlignment(Qt::AlignCenter);
    pictureLabel->setPixmap(drawPicture());
    pictureLabel->setMinimumHeight(60);
    // Ignored lets the picture be wider than the window without pushing the layout. Together with
    // the stretch it takes the height that is left over, which keeps the bottom strip at the
    // bottom.
    pictureLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Expanding);
    column->addWidget(pictureLabel, 1);

    m_lblBottom = new QLabel(qs("Lumora " + programVersion), central);
    m_lblBottom->setObjectName("lblBottom");
    m_lblBottom->setMinimumHeight(32);
    // A label can carry a layout of its own: the version text is painted at the left while the
    // stretch moves the exit button to the right of the same strip.
    auto* bottom = new QHBoxLayout(m_lblBottom);
    bottom->setContentsMargins(0, 0, 0, 0);
    exitButton = new QToolButton(m_lblBottom);
    exitButton->setIcon(QIcon(drawExitIcon()));
    exitButton->setIconSize(QSize(28, 28));
    exitButton->setAutoRaise(true);
    exitButton->setToolTip("Exit");
    exitButton->setCursor(Qt::PointingHandCursor);
    // Never the focus (after a question, a notice or Tab): one Space must not quit.
    exitButton->setFocusPolicy(Qt::NoFocus);
    bottom->addStretch();
    bottom->addWidget(exitButton);
    column->addWidget(m_lblBottom);

    // Shadow and menu lie over the column, outside its layout.
    shadow = new QFrame(central);
    // Alpha 77 of 255 darkens the window by about 30 percent. The event filter below lets the
    // window see what happens on the shadow.
    shadow->setStyleSheet("background-color: rgba(0, 0, 0, 77);");
    shadow->installEventFilter(this);
    shadow->hide();
    menuPanel = new QFrame(central);
    menuPanel->setFrameShape(QFrame::Box);
    // The border rule is tied to the object name because the list inside is a QFrame too and would
    // otherwise get a border as well. It takes effect through the name set in the table further
    // down.
    menuPanel->setStyleSheet(
        "QFrame#menuPanel { border: 1px solid #9a9a9a; }"
        "QListWidget::item { padding-left: 10px; }");
    menuPanel->setAutoFillBackground(true);
    auto* menuLayout = new QVBoxLayout(menuPanel);
    menuLayout->setContentsMargins(1, 1, 1, 1);
    menuList = new QListWidget(menuPanel);
    menuList->setFrameShape(QFrame::NoFrame);
    menuList->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    menuLayout->addWidget(menuList);
    // The supporter's menu items stand taller (they have no detail line).
    const int itemHeight = supportedEdition ? 44 : 50;
    // The width hint of 0 leaves the width to the list; the height is what showMenu() adds up to
    // size the panel.
    auto item = [&](const char* text) {
        auto* it = new QListWidgetItem(text, menuList);
        it->setSizeHint(QSize(0, itemHeight));
        return it;
    };
    // The item pointers are kept because onMenuItemClicked() tells the entries apart by pointer,
    // so neither the order nor the caption matters there.
    settingsItem = item("Settings");
    reportsItem = item("Reports");
    openRecordingItem = item("Open Recording\u2026");
    installServiceItem = item("Install service for admin rights (avoid UAC)");
    useServiceItem = item("Use the vnc service instead of the vnc app");
    useServiceItem->setFlags(useServiceItem->flags() | Qt::ItemIsUserCheckable);
    useServiceItem->setCheckState(Qt::Unchecked);
    uninstallServiceItem = item("Uninstall service for admin rights (UAC)");
    videoDriverItem = item("Video Driver Setting");
    // The open menu has the keyboard: arrows move, Enter or Space chooses, Escape closes, and
    // Tab stays inside rather than reaching the controls under the shadow.
    menuList->installEventFilter(new KeyFilter(menuList, [this](QKeyEvent& key) {
        switch (key.key()) {
            case Qt::Key_Escape:
                hideMenuNow(true);
                return true;
            case Qt::Key_Return:
            case Qt::Key_Enter:
            case Qt::Key_Space:
                // A hidden item can still be the current one, so it is tested before it is run.
                // The key counts as used in either case and does not reach the list.
                if (QListWidgetItem* current = menuList->currentItem(); current && !current->isHidden())
                    onMenuItemClicked(current);
                return true;
            case Qt::Key_Tab:
            case Qt::Key_Backtab:
                return true;
            default:
                return false;
        }
    }));
    // The widget takes ownership of its effect, while the animation belongs to the window. Fading
    // out takes 200 ms; opening sets the opacity directly.
    m_menuOpacity = new QGraphicsOpacityEffect(menuPanel);
    menuPanel->setGraphicsEffect(m_menuOpacity);
    m_menuFade = new QPropertyAnimation(m_menuOpacity, "opacity", this);
    m_menuFade->setDuration(200);
    menuPanel->hide();

    toastLabel = new QLabel(central);
    toastLabel->setAlignment(Qt::AlignCenter);
    toastLabel->setTextFormat(Qt::PlainText);  // broker and link texts are never markup
    toastLabel->setWordWrap(true);
    toastLabel->setStyleSheet(
        "background-color: rgb(105, 105, 105); color: white; "
        "border-radius: 6px; padding: 0 8px;");
    // Must agree with the height of 40 that placeToast() uses.
    toastLabel->setFixedHeight(40);
    m_toastOpacity = new QGraphicsOpacityEffect(toastLabel);
    toastLabel->setGraphicsEffect(m_toastOpacity);
    m_toastFade = new QPropertyAnimation(m_toastOpacity, "opacity", this);
    // showToastText() takes these 300 ms off the display time, so a change here has to be made
    // there too.
    m_toastFade->setDuration(300);
    m_toastTimer = new QTimer(this);
    m_toastTimer->setSingleShot(true);
    toastLabel->hide();

    receiveTimer = new QTimer(this);
    receiveTimer->setInterval(500);
    repeaterPollTimer = new QTimer(this);
    repeaterPollTimer->setInterval(1000);
    startupTimer = new QTimer(this);
    startupTimer->setInterval(1000);
    closeRequestTimer = new QTimer(this);
    closeRequestTimer->setInterval(500);
    // The only timer that runs from construction on: closeRequested can be set before or after the
    // window has started up, and closeRequestStep() is what acts on it. The other timers are
    // started when their work begins.
    closeRequestTimer->start();
    connectStateTimer = new QTimer(this);
    connectStateTimer->setInterval(200);
    m_brokerWaitTimer = new QTimer(this);
    m_brokerWaitTimer->setSingleShot(true);
    m_brokerWaitTimer->setInterval(7000);
    m_statusTimer = new QTimer(this);
    m_statusTimer->setInterval(1000);

    // Object names make the controls findable by tests and style sheets.
    const std::pair<QObject*, const char*> names[] = {
        {topBar, "topBar"},
        {logoLabel, "logoLabel"},
        {productLabel, "productLabel"},
        {menuButton, "menuButton"},
        {infoLabel, "infoLabel"},
        {remoteControlCheck, "remoteControlCheck"},
        {fileTransferCheck, "fileTransferCheck"},
        {idEdit, "idEdit"},
        {refreshIdButton, "refreshIdButton"},
        {connectButton, "connectButton"},
        {pictureLabel, "pictureLabel"},
        {exitButton, "exitButton"},
        {menuPanel, "menuPanel"},
        {menuList, "menuList"},
        {shadow, "shadow"},
        {toastLabel, "toastLabel"},
        {receiveTimer, "receiveTimer"},
        {repeaterPollTimer, "repeaterPollTimer"},
        {startupTimer, "startupTimer"},
        {closeRequestTimer, "closeRequestTimer"},
        {linkStatusLabel, "linkStatusLabel"},
        {connectStateTimer, "connectStateTimer"},
    };
    // The style rules for the menu panel and the connect button select by these names, so renaming
    // one here also changes how the control looks.
    for (const auto& [object, name] : names) object->setObjectName(name);

    connect(menuButton, &QToolButton::clicked, this, &MainWindow::onMenuButtonClicked);
    connect(menuList, &QListWidget::itemClicked, this, &MainWindow::onMenuItemClicked);
    connect(connectButton, &QPushButton::clicked, this, &MainWindow::onConnectClicked);
    // textChanged is sent for setText() from code as well as for typing, so the slot also runs
    // when the program fills in an ID.
    connect(idEdit, &QLineEdit::textChanged, this, &MainWindow::onIdEditChanged);
    connect(exitButton, &QToolButton::clicked, this, &MainWindow::onExitClicked);
    connect(refreshIdButton, &QToolButton::clicked, this, &MainWindow::onRefreshIdClicked);
    connect(receiveTimer, &QTimer::timeout, this, &MainWindow::receiveStep);
    connect(repeaterPollTimer, &QTimer::timeout, this, &MainWindow::pollRepeaterStep);
    connect(startupTimer, &QTimer::timeout, this, &MainWindow::startupStep);
    connect(closeRequestTimer, &QTimer::timeout, this, &MainWindow::closeRequestStep);
    connect(connectStateTimer, &QTimer::timeout, this, &MainWindow::connectStateStep);
    connect(m_statusTimer, &QTimer::timeout, this, &MainWindow::updateLinkStatusLine);
    connect(m_brokerWaitTimer, &QTimer::timeout, this, [this] {
        // No connect reply within the wait: the repeater is chosen with what is known, unless
        // the broker refused the session key (its message is shown; no reply will come).
        if (m_waitingId.empty()) return;
        if (m_brokerLink->sessionKeyRefused()) {
            m_buttonHeld = false;
            setPhase(broker::ConnectPhase::Ended);
            return;
        }
        // A non-empty m_waitingId is the sign that a reply is awaited. A moved-from string has no
        // guaranteed content, so it is cleared explicitly, and before requestPartner() goes on
        // with the copy.
        const std::string id = std::move(m_waitingId);
        m_waitingId.clear();
        requestPartner(id);
    });
    connect(m_toastTimer, &QTimer::timeout, this, [this] {
        // Starting from the present opacity keeps the toast from jumping when it is still on its
        // way in.
        m_toastFade->stop();
        m_toastFade->setStartValue(m_toastOpacity->opacity());
        m_toastFade->setEndValue(0.0);
        m_toastFade->start();
    });
    connect(m_toastFade, &QPropertyAnimation::finished, this, [this] {
        // The same animation serves both directions, so finished also comes at the end of the
        // fade-in, when the toast has to stay.
        if (m_toastOpacity->opacity() <= 0.0) toastLabel->hide();
    });
    connect(m_menuFade, &QPropertyAnimation::finished, this, [this] {
        // Hides the panel only if the menu is still meant to be closed when the fade ends.
        if (!m_menuOpen) menuPanel->hide();
    });

    // Top to bottom, as the controls stand.
    setTabOrder(menuButton, remoteControlCheck);
    setTabOrder(remoteControlCheck, fileTransferCheck);
    setTabOrder(fileTransferCheck, idEdit);
    setTabOrder(idEdit, connectButton);
    // The focused control shows a clear ring; the flat tool buttons show none of their own.
    central->setStyleSheet(
        "QToolButton:focus { border: 2px solid #1e88e5; border-radius: 5px; "
        "background-color: rgba(30, 136, 229, 40); }"
        "QPushButton#connectButton { border: 1px solid #8a8a8a; border-radius: 4px; "
        "background-color: #f2f2f2; padding: 4px 10px; }"
        "QPushButton#connectButton:hover { background-color: #e6eef8; }"
        "QPushButton#connectButton:pressed { background-color: #cfdcec; }"
        "QPushButton#connectButton:focus { border: 2px solid #1e88e5; }"
        "QPushButton#connectButton:disabled { color: #9a9a9a; background-color: #ececec; }");

    // A default: branding may replace it, and handleShow() appends the version to whichever title
    // is in place.
    setWindowTitle("Lumora connect...");
    setFixedSize(kClientWidth, kClientHeight);
    // A fixed-size window: minimise and close, no maximise.
    dropMaximiseButton(this, true);
}

void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // Qt sends a show event each time the window appears. A second pass through handleShow() would
    // move the window back to the centre and add the version to the title again.
    if (!m_shown) {
        m_shown = true;
        handleShow();
    }
}

// The order matters: the language texts come first, branding overrides them, and the title is
// fitted once its final text is known. The menu button is decided after the last item has been
// hidden, and starting the timer hands over to startupStep().
void MainWindow::handleShow() {
    centerOnScreen(this);
    refreshIdButton->hide();
    const broker::MainTexts texts = broker::mainTexts(language);
    if (supportedEdition) {
        infoLabel->setText(qs(texts.waiting));
        remoteControlCheck->setText(qs(texts.remoteControl));
        fileTransferCheck->setText(qs(texts.fileTransfer));
        remoteControlCheck->setToolTip(plain(texts.remoteControl));
        fileTransferCheck->setToolTip(plain(texts.fileTransfer));
        settingsItem->setHidden(true);
        reportsItem->setHidden(true);
        openRecordingItem->setHidden(true);
        connectButton->hide();
        refreshIdButton->show();
        idEdit->setReadOnly(true);
        // Without a focus policy the box is also passed over by startupStep(), which otherwise
        // puts the cursor into it.
        idEdit->setFocusPolicy(Qt::NoFocus);
    } else {
        connectButton->setText(qs(texts.connectCaption));
        infoLabel->setText(qs(texts.instruction));
        for (QListWidgetItem* it :
             {installServiceItem, useServiceItem, uninstallServiceItem, videoDriverItem})
            it->setHidden(true);
        remoteControlCheck->hide();
        fileTransferCheck->hide();
    }
    exitButton->setToolTip(qs(texts.exitHint));
    applyBranding();
    setWindowTitle(windowTitle() + qs("   (v" + programVersion + ")"));
    if (supportedEdition) {
        installServiceItem->setHidden(true);
        useServiceItem->setHidden(true);
        // No service and no video driver exist on this platform: items that would do
        // nothing are not offered.
        uninstallServiceItem->setHidden(true);
        videoDriverItem->setHidden(true);
    }
    // The supporter keeps three of the seven items (settings, reports, open recording). For the
    // supported person all seven are hidden by now, so the button disappears instead of opening an
    // empty menu.
    bool anyItem = false;
    for (int i = 0; i < menuList->count(); ++i) anyItem = anyItem || !menuList->item(i)->isHidden();
    menuButton->setVisible(anyItem);
    fitTitle();
    // The refresh button may just have become visible, so its place and the text margin are worked
    // out again. The null event tells the handler that no real resize happened.
    resizeEvent(nullptr);
    // The first tick comes after a second, so the window is on the screen before the broker
    // session is started.
    startupTimer->start();
    logMain("frmMain shown");
}

// An empty field leaves the text or picture that is already there, so a partly filled branding is
// enough.
void MainWindow::applyBranding() {
    const broker::Branding b = broker::readBranding(m_setup.programFolder, supportedEdition);
    if (!b.window_caption.empty()) setWindowTitle(qs(b.window_caption));
    if (!b.title.empty()) {
        productLabel->setText(qs(b.title));
        QGuiApplication::setApplicationDisplayName(qs(b.title));
    }
    if (!b.info_text.empty()) infoLabel->setText(qs(b.info_text));
    if (!b.button_caption.empty()) connectButton->setText(qs(b.button_caption));
    if (!b.exit_caption.empty()) exitButton->setToolTip(qs(b.exit_caption));
    if (b.text_color) {
        // HexArgb writes alpha first, the order that Qt style sheets expect: 0xFF102030 becomes
        // "#ff102030". An unset colour leaves the labels with the style of the system.
        const QString color = QColor::fromRgba(*b.text_color).name(QColor::HexArgb);
        for (QLabel* label : {productLabel, infoLabel, m_lblBottom})
            label->setStyleSheet("color: " + color + ";");
    }
    QImage image;
    // load() returns false for a file that is missing or is not an image, and the built-in picture
    // stays.
    if (!b.logo_file.empty() && image.load(qs(b.logo_file)))
        logoLabel->setPixmap(QPixmap::fromImage(image));
    // The picture is fitted into 276 x 120 with its proportions kept: 400 x 100 becomes 276 x 69.
    if (!b.picture_file.empty() && image.load(qs(b.picture_file)))
        pictureLabel->setPixmap(QPixmap::fromImage(image).scaled(
            QSize(kClientWidth - 24, 120), Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

void MainWindow::fitTitle() {
    // A long (branded) title steps down from 20 pt rather than being cut off.
    const int room = kClientWidth - 2 * kMargin - kLogoSize - menuButton->sizeHint().width() - 16;
    // Each fit starts again from 20 points, so the result does not depend on an earlier, longer
    // title.
    QFont font = productLabel->font();
    font.setPointSize(kTitlePointSize);
    // The room is 300 - 16 - 36 - 16 = 232 pixels less the width of the menu button, so 200 for a
    // button 32 wide. The size drops a point at a time until the text fits; it stops at 10 points
    // even if the text is still too wide.
    while (font.pointSize() > 10 &&
           QFontMetrics(font).horizontalAdvance(productLabel->text()) > room)
        font.setPointSize(font.pointSize() - 1);
    productLabel->setFont(font);
}

// Also called by handleShow() with a null event, which must not be passed to the base class.
void MainWindow::resizeEvent(QResizeEvent* event) {
    if (event != nullptr) QMainWindow::resizeEvent(event);
    // The panel and the shadow are sized when the menu opens and would not follow the new size, so
    // the menu is closed.
    if (m_menuOpen) hideMenuNow(true);
    const int right = 4;
    refreshIdButton->move(idEdit->width() - refreshIdButton->sizeHint().width() - right,
                          (idEdit->height() - refreshIdButton->sizeHint().height()) / 2);
    // The margin keeps the digits from running under the button. isHidden() asks about the button
    // itself; isVisible() would also be false while a parent is not shown.
    idEdit->setTextMargins(
        0, 0, refreshIdButton->isHidden() ? 0 : refreshIdButton->sizeHint().width(), 0);
    placeToast();
}

void MainWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    // The event comes for losing the activation too. Without the second test, the main window
    // would pull the other windows forward when the user switches to another program.
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) handleActivate();
}

void MainWindow::handleActivate() {
    // The settings and reports windows stay in front of the main window.
    for (QWidget* w : {static_cast<QWidget*>(m_settings), static_cast<QWidget*>(m_reports)}) {
        // The pointers are null until setWindows() has run. When both windows are open, the
        // reports window is raised last and ends up in front.
        if (w != nullptr && w->isVisible()) {
            w->raise();
            w->activateWindow();
        }
    }
}

// ---- menu ----------------------------------------------------------------------------------

void MainWindow::onMenuButtonClicked() {
    if (m_menuOpen)
        hideMenuNow(true);
    else
        showMenu("main");
}

void MainWindow::showMenu(const std::string& which) {
    QWidget* area = centralWidget();
    const int margin = 8;
    // With the window 300 pixels wide the first value is 300 - 40 - 16 = 244, which is smaller
    // than either limit, so the panel is 244 wide and begins at x = 48.
    const int width = std::min(area->width() - 40 - 2 * margin, which == "main" ? 280 : 320);
    int height = 2;
    for (int i = 0; i < menuList->count(); ++i)
        if (!menuList->item(i)->isHidden()) height += menuList->item(i)->sizeHint().height();
    shadow->setGeometry(area->rect());
    menuPanel->setGeometry(area->width() - width - margin, topBar->geometry().bottom() + 2, width,
                           height + 2);
    m_menuOpen = true;
    // A fade-out may still be running from a menu closed a moment ago. It is stopped and the
    // opacity restored, or the new menu would go on fading.
    m_menuFade->stop();
    m_menuOpacity->setOpacity(1.0);
    shadow->show();
    // The shadow is raised before the panel, so that the panel ends up on top of it.
    shadow->raise();
    menuPanel->show();
    menuPanel->raise();
    menuList->clearSelection();
    // The first visible item becomes the current one, so that the arrow keys and Enter work
    // without a click.
    for (int i = 0; i < menuList->count(); ++i) {
        if (!menuList->item(i)->isHidden()) {
            menuList->setCurrentRow(i);
            break;
        }
    }
    menuList->setFocus(Qt::PopupFocusReason);
}

void MainWindow::hideMenuNow(bool withShadow) {
    // Cleared before the fade starts, because the handler for the end of the fade hides the panel
    // only when this is false. A call while the menu is already closed returns before the
    // animation.
    m_menuOpen = false;
    // The keyboard goes back to the button that opened the menu.
    if (menuList->hasFocus()) menuButton->setFocus(Qt::PopupFocusReason);
    if (withShadow) shadow->hide();
    if (menuPanel->isHidden()) return;
    m_menuFade->stop();
    m_menuFade->setStartValue(m_menuOpacity->opacity());
    m_menuFade->setEndValue(0.0);
    m_menuFade->start();
}

void MainWindow::onMenuItemClicked(QListWidgetItem* item) {
    // The menu closes before the action runs, since an action may open a window or a dialog that
    // waits for the user.
    hideMenuNow(true);
    if (item == settingsItem) {
        onSettingsChosen();
    } else if (item == reportsItem) {
        onReportsChosen();
    } else if (item == openRecordingItem) {
        onOpenRecordingChosen();
    } else if (item == useServiceItem) {
        useServiceItem->setCheckState(useServiceItem->checkState() == Qt::Checked ? Qt::Unchecked
                                                                                  : Qt::Checked);
    }
    // Installing and removing the service and the video driver have nothing to do here.
}

void MainWindow::onSettingsChosen() {
    if (m_settings == nullptr) return;
    m_settings->show();
    m_settings->raise();
    m_settings->activateWindow();
}

void MainWindow::onOpenRecordingChosen() {
    // The Documents folder is the fallback when the system names no folder for films. The dialog
    // returns an empty path when it is cancelled.
    QString folder = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
    if (folder.isEmpty()) folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    const QString path = QFileDialog::getOpenFileName(this, "Open Recording", folder,
                                                      "Recordings (*.rec);;All files (*)");
    if (path.isEmpty()) return;
    // The window deletes itself when closed; it needs only the dispatcher and the clock.
    openPlaybackWindow(nullptr, path.toStdString(), m_dispatcher, *m_clock);
}

void MainWindow::onReportsChosen() {
    if (m_reportAsking) return;  // the question is on the screen already
    // The flag is already false here, so an earlier task has at most its last steps left and the
    // join is short.
    if (m_reportTask.joinable()) m_reportTask.join();
    m_reportAsking = true;
    // The question waits on a background task so that the receive timer keeps running.
    m_reportTask = std::jthread([this](std::stop_token stop) {
        // The destructor clears the flag on each way out: the answer no, a finished request or an
        // exception. Otherwise the menu entry would stay dead after the first such exit.
        struct Done {
            std::atomic<bool>& flag;
            ~Done() { flag = false; }
        } done{m_reportAsking};
        try {
            if (askYesNo("Would you like to start the reporting ?", 1) != kMrYes ||
                stop.stop_requested())
                return;
            // A QTimer can only be started from its own thread, so the call is posted. It is
            // queued before the request goes out, so that the receive steps are under way to
            // collect the reply.
            m_dispatcher.post([this] { receiveTimer->start(); });
            m_brokerLink->requestReport(broker::kConnectionsReport);
            m_dispatcher.post([this] {
                if (m_reports == nullptr) return;
                m_reports->reportName = broker::kConnectionsReport;
                m_reports->showReportType(broker::kConnectionsReportTitle);
                m_reports->show();
                m_reports->raise();
            });
        } catch (const std::exception& e) {
            // An exception that left the thread function would end the whole program, so it is
            // logged here.
            util::logLine('e', "Main", std::string("reports: ") + e.what());
        }
    });
}

// ---- toast ---------------------------------------------------------------------------------

void MainWindow::placeToast() {
    QWidget* area = centralWidget();
    // The width follows the text but stays between 160 and the window width less 24. In a window
    // 300 wide, a hint of 400 gives 276 at x = 12 and a hint of 100 gives 160 at x = 70.
    const int width = std::min(area->width() - 24, std::max(160, toastLabel->sizeHint().width()));
    toastLabel->setGeometry((area->width() - width) / 2, area->height() - 96, width, 40);
}

void MainWindow::showToastText(const std::string& text, int ms) {
    if (applicationTerminating()) return;
    toastLabel->setText(qs(text));
    placeToast();
    toastLabel->show();
    toastLabel->raise();
    m_toastFade->stop();
    // A toast caught in the middle of a fade goes on from its present opacity; one that had
    // reached 0.9 starts again from 0.
    m_toastFade->setStartValue(m_toastOpacity->opacity() < 0.9 && toastLabel->isVisible()
                                   ? m_toastOpacity->opacity()
                                   : 0.0);
    m_toastFade->setEndValue(0.9);
    m_toastFade->start();
    // The fade-out is part of the requested time: for 2000 ms the timer runs 1700 and the fade
    // takes the last 300. A time below 300 starts the fade-out at once.
    m_toastTimer->start(std::max(0, ms - 300));
}

// ---- timers --------------------------------------------------------------------------------

void MainWindow::receiveStep() { m_brokerLink->receiveStep(); }

void MainWindow::pollRepeaterStep() {
    // The poll may reconnect; the timer pauses meanwhile.
    repeaterPollTimer->stop();
    const bool assigned = m_brokerLink->pollRepeaterStep();
    // The window may have been torn down while the poll was running. Restarting the timer would
    // then bring back work that tearDown() has just stopped.
    if (m_destroyed) return;
    if (assigned) {
        // The timer stays off on this path; launchScreenSharing() starts it again only when the
        // broker has to name another repeater.
        launchScreenSharing();
        return;
    }
    repeaterPollTimer->start();
}

void MainWindow::launchScreenSharing() {
    // The choice is fixed for the session; the poll stays off.
    remoteControlCheck->setEnabled(false);
    fileTransferCheck->setEnabled(false);
    broker::LaunchRequest request;
    request.programFolder = m_setup.programFolder;
    request.connectionId = m_brokerLink->connectionId();
    request.repeaterHost = m_brokerLink->repeaterHost();
    request.clientAuthPublicKey = m_brokerLink->clientAuthPublicKey();
    request.clientAuthPublicKeyFile = clientAuthPublicKeyFile;
    request.launchScriptFile = launchScriptFile;
    request.remoteControl = remoteControlCheck->isChecked();
    request.fileTransfer = fileTransferCheck->isChecked();
    request.computerName = platform::computerName();
    // The names are appended without a separator, so homeFolder must end with one. The session
    // panel is given this same output file to follow.
    request.serverOutputFile = m_setup.homeFolder + kServerOutputFileName;
    // endLeftoverSessions() looks at the same path at the next start, so the two must stay equal.
    request.processRecordFile = m_setup.homeFolder + broker::kProcessRecordFileName;
    try {
        // A non-zero serverPid is the window's sign that a session was launched; startupStep() and
        // tellBrokerSessionEnds() both test it.
        serverPid = m_launcher.launch(request);
        // A crash of this program takes the helper and the server with it.
        platform::endGroupOnCrash(m_launcher.serverGroup());
    } catch (const std::exception& e) {
        util::logLine('e', "Main", "screen sharing not started: " + std::string(e.what()));
        // A protocol violation is the one kind that can be waited out: the host is cleared, the
        // choice is open again and polling goes on. Any other exception, including one that is not
        // a util::Error, ends the program.
        const auto* error = dynamic_cast<const util::Error*>(&e);
        if (error != nullptr && error->kind() == util::ErrorKind::ProtocolViolation) {
            // The ID stays valid: wait for the broker to name a usable repeater.
            m_brokerLink->setRepeaterHost("");
            remoteControlCheck->setEnabled(true);
            fileTransferCheck->setEnabled(true);
            repeaterPollTimer->start();
            return;
        }
        // Nothing was started and nothing can be for this ID or folder: the program ends, as
        // it does when the server process does not appear, but only after the user has read
        // why (the close-request step waits for the box).
        m_brokerLink->disconnectBroker();
        showInfoBox("Screen sharing could not be started, so the program ends.\n\n" +
                    std::string(e.what()));
        closeRequested = true;
        return;
    }
    logMain("screen sharing started: pid " + std::to_string(serverPid));
    m_sessionPanel = std::make_unique<SessionPanel>(
        request.serverOutputFile,
        SessionPanel::Access{request.remoteControl, request.fileTransfer},
        m_brokerLink->supporterName());
    // The callbacks capture this, and the window owns the panel. The end request can therefore
    // come from inside a panel handler, which is why the panel is not destroyed directly on that
    // path.
    m_sessionPanel->onSupporterChanged = [this](bool connected) { onSupporterChanged(connected); };
    m_sessionPanel->onEndRequested = [this] { endSessionNow(); };
    // From here on the one-second tick watches whether the server is still running.
    startupTimer->start();
    // The link stays open while the session runs (the original program closed it here): the
    // broker reaches the partner through it (the supporter's recording), and the partner's
    // end of the session goes out at once.
}

void MainWindow::waitForSupporterAgain() {
    logMain("screen sharing ended before a supporter connected: waiting again");
    // Possibly inside one of the panel's own handlers: it goes once they have returned.
    if (m_sessionPanel) {
        m_sessionPanel->hide();
        // Releasing the pointer makes m_sessionPanel null at once, while the object itself lives
        // until control is back in the event loop.
        m_sessionPanel.release()->deleteLater();
    }
    m_launcher.endSession(m_brokerLink->connectionId());
    platform::endGroupOnCrash(0);
    // Back to the state before the launch: with 0 the tick no longer looks for an ended server.
    // The connection ID is kept, so the next supporter can use the same one.
    serverPid = 0;
    remoteControlCheck->setEnabled(true);
    fileTransferCheck->setEnabled(true);
    infoLabel->setText(qs(broker::mainTexts(language).waiting));
    m_brokerLink->resumeRepeaterPoll();
    repeaterPollTimer->start();
}

void MainWindow::endLeftoverSessions() {
    // Servers that an ended run of this program (a crash, a kill) left sharing the screen;
    // the broker still lists their IDs.
    try {
        // Runs after startBrokerSession(), because the IDs are deleted through the link. An
        // exception ends the loop and is logged, and the start-up goes on.
        for (const std::string& id :
             m_launcher.endLeftovers(m_setup.homeFolder + broker::kProcessRecordFileName)) {
            logMain("ended the screen sharing left by an earlier run, ID " + id);
            m_brokerLink->deleteConnectionId(id);
        }
    } catch (const std::exception& e) {
        util::logLine('e', "Main", std::string("earlier screen sharing: ") + e.what());
    }
}

void MainWindow::onSupporterChanged(bool connected) {
    const broker::MainTexts texts = broker::mainTexts(language);
    infoLabel->setText(connected ? qs(texts.sessionRunning) : qs(texts.waiting));
}

void MainWindow::tellBrokerSessionEnds() {
    constexpr int kTellBrokerMs = 2000;
    // Has to be called while serverPid and the ID are still set. When the server ended by itself,
    // startupStep() has already set serverPid to 0, so the later close does not report an end made
    // here.
    if (!supportedEdition || serverPid == 0 || m_brokerLink->connectionId().empty()) return;
    if (!m_brokerLink->tellSessionEnded(kTellBrokerMs))
        logMain("the broker was not told that the session ended here");
}

void MainWindow::endSessionNow() {
    // The broker hears first that the supported person ended it (the supporter asks once the
    // session has closed); then the server goes at once and the housekeeping tick sees the
    // session over.
    tellBrokerSessionEnds();
    try {
        m_launcher.endSession(m_brokerLink->connectionId());
    } catch (const std::exception& e) {
        util::logLine('e', "Main", std::string("end session: ") + e.what());
    }
    // Called directly instead of waiting up to a second for the tick. If the server is gone, it
    // either waits for the next supporter, when none ever came, or shows the notice that the
    // session has ended.
    startupStep();
}

void MainWindow::closeRequestStep() {
    // The message that came with the request (the old-version one) stays until the user
    // closes it; only then does the program end.
    if (closeRequested && openInfoBoxes() == 0) {
        // Cleared before close(), so that a further tick does not ask for the same close again.
        closeRequested = false;
        close();
    }
}

void MainWindow::startupStep() {
    if (startingUp) {
        // Cleared before the work, so the start-up part runs once; later ticks of the same timer
        // do the housekeeping below.
        startingUp = false;
        if (idEdit->isEnabled() && idEdit->focusPolicy() != Qt::NoFocus) idEdit->setFocus();
        startBrokerSession();
        if (supportedEdition) endLeftoverSessions();
        return;
    }
    if (!supportedEdition) {
        // Comparing the count before and after finds the moment when the last viewer goes. With
        // two viewers, closing the first gives 2 and 1 and nothing happens; closing the second
        // gives 1 and 0, and the link is closed. Later ticks start from 0 and leave it alone.
        const size_t before = m_viewers.size();
        freeClosedViewers(false);
        if (before > 0 && m_viewers.empty()) {
            lastWakeTime = now();
            receiveTimer->stop();
            m_brokerLink->disconnectBroker();
        }
        if (lastWakeTime != 0 && m_viewers.empty() && now() - lastWakeTime > util::kOneSecond)
            lastWakeTime = 0;
        return;
    }
    // All three must hold: an ID was given, a server was launched, and the launcher no longer
    // finds it running.
    if (!m_brokerLink->connectionId().empty() && serverPid != 0 && !m_launcher.sessionRunning()) {
        if (m_sessionPanel && !m_sessionPanel->supporterCame()) {
            // The supporter cancelled (or never reached the server): wait for the next one.
            waitForSupporterAgain();
            return;
        }
        logMain("screen-sharing server ended");
        // The supported person is told; the program closes once the box is closed, or after
        // a while if nobody closes it. The close gives the ID back.
        serverPid = 0;
        // Hidden rather than destroyed, because endSessionNow() can reach this line from the
        // panel's own callback.
        if (m_sessionPanel) m_sessionPanel->hide();  // maybe inside the panel's End handler
        m_launcher.endSession(m_brokerLink->connectionId());
        platform::endGroupOnCrash(0);
        showInfoBox(broker::mainTexts(language).sessionEnded);
        // Two ways lead to the close: closeRequestStep() once the box is gone, or the timer below
        // after 8 seconds with the box still open.
        closeRequested = true;
        QTimer::singleShot(kSessionEndedNoticeMs, this, [this] {
            // The user may have closed the box earlier, and then the clean-up has already run.
            if (!m_destroyed) close();
        });
    }
}

// ---- exit ----------------------------------------------------------------------------------

void MainWindow::onExitClicked() {
    if (sessionRunning()) {
        hideMenuNow(true);
        // Any answer other than yes keeps the session and the program.
        if (askYesNo(broker::mainTexts(language).quitDuringSession, 0) != kMrYes) return;
    }
    closeWithMessage();
}

bool MainWindow::sessionRunning() const {
    // On the supported side a session counts from the moment a supporter is connected; a server
    // that is still waiting does not bring up the question. On the supporter's side it is any
    // viewer that cannot be freed yet.
    if (m_sessionPanel && m_sessionPanel->supporterConnected()) return true;
    return std::any_of(m_viewers.begin(), m_viewers.end(),
                       [](const std::unique_ptr<ViewerHandle>& v) { return !v->canBeFreed(); });
}

void MainWindow::closeWithMessage() {
    hideMenuNow(true);
    // The supporter leaves only once its key pair exists (the start-up task made it).
    if (supportedEdition || !m_brokerLink->clientAuthPrivateKey().empty()) close();
}

void MainWindow::keyReleaseEvent(QKeyEvent* event) {
    // A key held down can send repeated releases, which would count as the second press and close
    // the program.
    if (event->key() == Qt::Key_Back && !event->isAutoRepeat()) {
        onKeyUp(kBackKey);
        return;
    }
    QMainWindow::keyReleaseEvent(event);
}

void MainWindow::onKeyUp(int key) {
    if (key != kBackKey) return;
    // An open menu or a visible on-screen keyboard uses up the press. lastBackPress is left alone,
    // so such a press does not count towards leaving.
    if (m_menuOpen) {
        hideMenuNow(true);
        return;
    }
    const QInputMethod* keyboard = QGuiApplication::inputMethod();
    if (keyboard != nullptr && keyboard->isVisible()) return;
    const double pressed = now();
    // Presses at 10.0 and 11.5 seconds are 1.5 apart and close the program. With 10.0 and 12.5 the
    // hint is shown again, and the press at 12.5 becomes the first of a new pair.
    if (pressed - lastBackPress < 2 * util::kOneSecond) {
        lastBackPress = pressed;
        closeWithMessage();
        return;
    }
    showToastText("Press once again to exit!", 2000);
    lastBackPress = pressed;
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // Closing is always allowed.
    event->accept();
    handleClose();
}

void MainWindow::handleClose() {
    // Quitting can bring another close event to the window. Within two seconds of the quit it is
    // ignored; a later one passes through here again, but m_destroyed keeps the broker messages
    // and the clean-up from being repeated.
    if (applicationTerminating() && now() - lastQuitTime < 2 * util::kOneSecond) return;
    const std::string id = m_brokerLink->connectionId();
    if (!id.empty() && !m_destroyed) {
        // Closing the window (or a quit signal) during a session ends it: the broker hears so
        // before the screen sharing goes.
        tellBrokerSessionEnds();
        // The ID is given back after the notice, which needs it, and before tearDown() closes the
        // link.
        m_brokerLink->deleteConnectionId(id);
    }
    terminateApp();
}

void MainWindow::terminateApp() {
    // The time is set before the terminating flag, because handleClose() relies on both together.
    // The flag follows the clean-up: once it is set, handleException() drops errors and toasts are
    // no longer shown.
    lastQuitTime = now();
    tearDown();
    setApplicationTerminating(true);
    QCoreApplication::quit();
}

void MainWindow::tearDown() {
    if (m_destroyed) return;
    // Set before any of the work, so that a second call, from the destructor or from an event
    // handled in between, returns at once. pollRepeaterStep() and the delayed close also look at
    // it.
    m_destroyed = true;
    // The timers stop first, so that no tick works with the link or the viewers while they are
    // being taken down.
    for (QTimer* t : {receiveTimer, repeaterPollTimer, startupTimer, closeRequestTimer,
                      connectStateTimer, m_brokerWaitTimer, m_statusTimer})
        t->stop();
    // The remote-screen windows go first, while the link can still delete their IDs.
    freeClosedViewers(true);
    m_brokerLink->setTerminating();
    m_brokerLink->disconnectBroker();
    try {
        // Deletes the key and script files (kept at log levels above 3) and ends the launch's
        // shell, helper and server.
        m_launcher.cleanUp(m_brokerLink->connectionId(), clientAuthPublicKeyFile,
                           clientAuthPrivateKeyFile, launchScriptFile, util::logLevel());
    } catch (const std::exception& e) {
        // The destructor also comes through here, and an exception leaving it would end the
        // program on the spot. Logging it lets the remaining steps run.
        util::logLine('e', "Main", std::string("kill: ") + e.what());
    }
    platform::endGroupOnCrash(0);
    m_report.reset();
    logMain("frmMain clean-up done");
}
