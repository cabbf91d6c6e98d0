// The main window: layout, texts and branding, menu, toast, timers and the exit paths.
#include "app/u_main.h"

#include <algorithm>
#include <utility>

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFontMetrics>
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
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/LumoraApplication.h"
#include "app/QtDispatcher.h"
#include "app/u_reports.h"
#include "app/u_settings.h"
#include "app/u_status.h"
#include "app/u_viewer.h"
#include "core/broker/Branding.h"
#include "core/broker/ConnectFlow.h"
#include "core/broker/MainTexts.h"
#include "core/net/Resolver.h"
#include "core/platform/HostInfo.h"
#include "core/platform/Process.h"
#include "core/util/DateTime.h"
#include "core/util/Errors.h"
#include "core/util/Log.h"

namespace {

// Client size in pixels, fixed at the end of buildControls. fitTitle and applyBranding work out
// their room from the width as well, so changing it also changes how far a title shrinks and how
// large a branded picture becomes.
constexpr int kClientWidth = 300;
constexpr int kClientHeight = 352;
constexpr int kMargin = 8;
constexpr int kLogoSize = 36;
constexpr int kTitlePointSize = 20;
constexpr int kBackKey = 137;  // the hardware back key
constexpr const char* kReportName = "lumora_conn_log";

QString qs(const std::string& s) { return QString::fromStdString(s); }
// Captions mark their shortcut letter with '&', which a tool tip would show as it is. Every '&' is
// removed, so "Remote&Control" becomes "RemoteControl".
QString plain(const std::string& caption) { return qs(caption).remove('&'); }

void logMain(const std::string& text) { util::log_line('d', "Main", text); }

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
    // Draws one screen with its stand and foot. Both are placed from the centre and bottom of r,
    // so the two calls below need only give the frame and the screen colour.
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
    // The arrow head's tip lies at x = 156, 8 pixels short of the right screen's frame at 164,
    // just as the line starts 8 pixels after the left one ends at 96.
    p.drawPolygon(QPolygonF({QPointF(156, 44), QPointF(146, 37), QPointF(146, 51)}));
    return pm;
}

QPixmap drawExitIcon() {
    QPixmap pm(28, 28);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0xC6, 0x28, 0x28), 3, Qt::SolidLine, Qt::RoundCap));
    // drawArc counts in sixteenths of a degree, anticlockwise from three o'clock. Starting at 120
    // and running 300 degrees ends at 60, which leaves a 60 degree gap at the top for the upright
    // stroke.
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
    // From 60 degrees over 270, so the gap lies at the right between 330 and 60 degrees. The arrow
    // head below sits on the arc's starting end.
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
    if (given != nullptr) return given;
    // The new object belongs to owned; a given one stays with the caller and owned stays empty.
    // The class must declare each owner before the pointer set from it, because an owner
    // initialised later would be constructed over the value stored here.
    owned = std::make_unique<Impl>();
    return owned.get();
}

}  // namespace

// Returns the first ID given as "--connect ID" or "--connect=ID"; index 0 is the program's name
// and is skipped. The prefix "--connect=" has 10 characters, so "--connect=123" gives "123". A
// "--connect" that ends the list has no value and is passed over.
std::optional<std::string> connectIdFromArguments(const QStringList& arguments) {
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& a = arguments[i];
        if (a == "--connect" && i + 1 < arguments.size()) return arguments[i + 1].toStdString();
        if (a.startsWith("--connect=")) return a.mid(10).toStdString();
    }
    return std::nullopt;
}

// Services are chosen in the initialiser list because the body needs them at once: now() reads
// m_clock, and the broker link is handed the resolver and the clock. No session starts here;
// FormShow starts Timer_indul, and its first tick calls send_init.
TfrmMain::TfrmMain(broker::ProgramSetup& setup, util::UiDispatcher& dispatcher, Services services,
                   QWidget* parent)
    : QMainWindow(parent),
      m_setup(setup),
      m_dispatcher(*this, dispatcher),
      m_resolver(ownOrBorrow<net::Resolver, net::SystemResolver>(services.resolver, m_ownResolver)),
      m_clock(ownOrBorrow<util::Clock, util::SystemClock>(services.clock, m_ownClock)),
      m_processes(ownOrBorrow<platform::ProcessRunner, platform::SystemProcessRunner>(
          services.processes, m_ownProcesses)),
      m_launcher(*m_processes) {
    user_version = setup.user_version;
    nyelv = setup.nyelv;
    cauthpubf = setup.cauthpubf;
    cauthprif = setup.cauthprif;
    exec_sh_f = setup.exec_sh_f;
    prg_start = now();
    // Puts the last back press 10 seconds into the past. With the start time itself, a first press
    // within 2 seconds of the start would count as the second one and close the program.
    last_back_time = prg_start - 10 * util::kOneSecond;

    broker::BrokerLinkSetup s;
    s.user_version = user_version;
    s.reg_host = setup.config.reg_host;
    s.def_port = setup.config.def_port;
    s.brokerKeyPem = setup.config.brokerPublicKeyPem();
    s.prg_ver = prg_ver;
    s.platform_tag = setup.platform_tag;
    s.pc_name = setup.pc_name;
    s.reg_to = reg_to;
    s.prg_start = prg_start;
    s.utcOffsetHours = setup.utcOffsetHours;
    // The MAC address is read by the start-up task, off the UI thread, before the supporter's
    // connect request needs it.
    platform::ProcessRunner* processes = m_processes;
    // The callback holds its own copy of the runner pointer rather than this, since it runs off
    // the UI thread and then reads no member of the window.
    aClient = std::make_unique<broker::BrokerLink>(
        std::move(s), *m_resolver, *m_clock, m_dispatcher, *this,
        [processes] { return platform::macAddress(*processes); });

    buildControls();
    // Remote-screen windows by default; tests may set another opener.
    m_viewerOpener = [this](std::unique_ptr<TConnectionBean> bean) {
        return openViewerWindow(this, std::move(bean), m_dispatcher, *m_clock);
    };
    logMain("frmMain created");
}

TfrmMain::~TfrmMain() {
    // Covers a window that is destroyed without having been closed; after a normal exit the
    // clean-up has already run and this call returns at once.
    FormDestroy();
    if (m_reportTask.joinable()) {
        // A question still open on the screen answers at once once the program terminates.
        setApplicationTerminating(true);
        // The report task uses the broker link, the dispatcher and this window's flag, so it has
        // to end before the members are destroyed.
        m_reportTask.join();
    }
}

// Keeps plain pointers and owns neither window, so both must outlive the clean-up of this one.
// Until this is called the two menu entries do nothing, as their handlers check for null.
void TfrmMain::setWindows(TfrmSettings& settings, TfrmReports& reports) {
    m_settings = &settings;
    m_reports = &reports;
    // The probe captures this window, so it may be called only while the main window exists.
    settings.setRepeaterProbe([this](const std::string& host) {
        return aClient->test_repeater(host);
    });
}

void TfrmMain::setViewerOpener(ViewerOpener opener) { m_viewerOpener = std::move(opener); }

// Connects to id as soon as that is possible. The ID is stored as pending; if the link already
// knows its repeater, the step that follows a successful broker connection is queued here,
// otherwise the ID simply stays pending.
void TfrmMain::connectWhenReady(const std::string& id) {
    if (user_version) {
        logMain("--connect ignored: supported-person edition");
        return;
    }
    edtConnID->setText(qs(id));
    // The ID is read back from the box, so that a command-line ID goes through the same conversion
    // as a typed one.
    m_pendingConnectId = broker::connectionIdFromBox(edtConnID->text().toStdString());
    if (!aClient->tarnwick_repeater().empty())
        QTimer::singleShot(0, this, [this] { onAdminConnectOk(aClient->tarnwick_repeater()); });
}

void TfrmMain::WindowDispatcher::post(std::function<void()> fn) {
    // Posts to this window as the receiver, so the function runs on the window's thread. An
    // exception from it goes to the application's handler; when the running application is of
    // another class, the cast gives null and the exception is dropped.
    QtDispatcher::postOn(&m_window, std::move(fn), [](std::exception_ptr error) {
        if (auto* app = qobject_cast<LumoraApplication*>(QCoreApplication::instance()))
            app->handleException(error);
    });
}

double TfrmMain::now() { return m_clock->nowDateTime(); }

// ---- layout --------------------------------------------------------------------------------

void TfrmMain::buildControls() {
    auto* central = new QWidget(this);
    central->setObjectName("central");
    setCentralWidget(central);
    auto* column = new QVBoxLayout(central);
    column->setContentsMargins(kMargin, 8, kMargin, 6);
    column->setSpacing(6);

    Layout_top = new QWidget(central);
    auto* top = new QHBoxLayout(Layout_top);
    top->setContentsMargins(0, 0, 0, 0);
    img2 = new QLabel(Layout_top);
    img2->setFixedSize(kLogoSize, kLogoSize);
    img2->setScaledContents(true);
    img2->setPixmap(drawLogo());
    lblProduct = new QLabel("Tarnwick Lumora", Layout_top);
    QFont productFont = lblProduct->font();
    productFont.setPointSize(kTitlePointSize);
    lblProduct->setFont(productFont);
    btnMenu = new QToolButton(Layout_top);
    btnMenu->setIcon(QIcon(drawMenuIcon()));
    btnMenu->setIconSize(QSize(24, 24));
    btnMenu->setAutoRaise(true);
    btnMenu->setToolTip("Menu");
    top->addWidget(img2);
    top->addWidget(lblProduct, 1);
    top->addWidget(btnMenu);
    column->addWidget(Layout_top);

    lblInfo = new QLabel(central);
    lblInfo->setWordWrap(true);
    lblInfo->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    column->addWidget(lblInfo);
    auto* boxes = new QHBoxLayout();
    cbRemoteControl = new QCheckBox("Remote&Control", central);
    cbFileTransfer = new QCheckBox("File&Transfer", central);
    cbRemoteControl->setChecked(true);
    cbFileTransfer->setChecked(true);
    boxes->addStretch();
    boxes->addWidget(cbRemoteControl);
    boxes->addWidget(cbFileTransfer);
    boxes->addStretch();
    column->addLayout(boxes);

    edtConnID = new QLineEdit(central);
    QFont idFont = edtConnID->font();
    idFont.setPointSize(24);
    edtConnID->setFont(idFont);
    edtConnID->setAlignment(Qt::AlignCenter);
    // The design text shows as a hint: the box starts empty.
    edtConnID->setPlaceholderText("123 456 789");
    edtConnID->setMinimumHeight(50);
    edtConnID->installEventFilter(this);
    // A child of the edit box and in no layout, so nothing places it automatically: resizeEvent
    // moves it to the right edge and keeps the text clear of it.
    img4 = new QToolButton(edtConnID);
    img4->setIcon(QIcon(drawRefreshIcon()));
    img4->setIconSize(QSize(22, 22));
    img4->setAutoRaise(true);
    img4->setCursor(Qt::PointingHandCursor);
    img4->hide();
    column->addWidget(edtConnID);

    connect1 = new QPushButton("Connect to partner", central);
    connect1->setDefault(true);
    connect1->setMinimumHeight(34);
    column->addWidget(connect1);

    img1 = new QLabel(central);
    img1->setAlignment(Qt::AlignCenter);
    img1->setPixmap(drawPicture());
    img1->setMinimumHeight(60);
    // Ignoring the width hint keeps a wide branded picture from asking for more room than the
    // column has; with stretch 1 the picture takes the height that the other rows leave.
    img1->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Expanding);
    column->addWidget(img1, 1);

    m_lblBottom = new QLabel(qs("Lumora " + prg_ver), central);
    m_lblBottom->setObjectName("lblBottom");
    m_lblBottom->setMinimumHeight(32);
    auto* bottom = new QHBoxLayout(m_lblBottom);
    bottom->setContentsMargins(0, 0, 0, 0);
    img3 = new QToolButton(m_lblBottom);
    img3->setIcon(QIcon(drawExitIcon()));
    img3->setIconSize(QSize(28, 28));
    img3->setAutoRaise(true);
    img3->setToolTip("Exit");
    img3->setCursor(Qt::PointingHandCursor);
    bottom->addStretch();
    bottom->addWidget(img3);
    column->addWidget(m_lblBottom);

    // Shadow and menu lie over the column, outside its layout.
    Rectangle_shadow = new QFrame(central);
    Rectangle_shadow->setStyleSheet("background-color: rgba(0, 0, 0, 77);");
    Rectangle_shadow->installEventFilter(this);
    Rectangle_shadow->hide();
    MultiView_menu = new QFrame(central);
    MultiView_menu->setFrameShape(QFrame::Box);
    MultiView_menu->setStyleSheet("QFrame#MultiView_menu { border: 1px solid #9a9a9a; }"
                                  "QListWidget::item { padding-left: 10px; }");
    MultiView_menu->setAutoFillBackground(true);
    auto* menuLayout = new QVBoxLayout(MultiView_menu);
    menuLayout->setContentsMargins(1, 1, 1, 1);
    ListBox_menu = new QListWidget(MultiView_menu);
    ListBox_menu->setFrameShape(QFrame::NoFrame);
    ListBox_menu->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    menuLayout->addWidget(ListBox_menu);
    // The supporter's menu items stand taller (they have no detail line).
    const int itemHeight = user_version ? 44 : 50;
    // The item is added to the list by its constructor, which also takes ownership. The returned
    // pointers serve later to hide single items and to recognise the clicked one.
    auto item = [&](const char* text) {
        auto* it = new QListWidgetItem(text, ListBox_menu);
        it->setSizeHint(QSize(0, itemHeight));
        return it;
    };
    mnuSettings = item("Settings");
    mnuReports = item("Reports");
    mnuInstallserviceforadminrights = item("Install service for admin rights (avoid UAC)");
    mnUseVncService = item("Use the vnc service instead of the vnc app");
    mnUseVncService->setFlags(mnUseVncService->flags() | Qt::ItemIsUserCheckable);
    mnUseVncService->setCheckState(Qt::Unchecked);
    mnuUninstallservice = item("Uninstall service for admin rights (UAC)");
    mnuVideoDriverSetting = item("Video Driver Setting");
    m_menuOpacity = new QGraphicsOpacityEffect(MultiView_menu);
    MultiView_menu->setGraphicsEffect(m_menuOpacity);
    // One animation on the effect's opacity serves the menu, which appears at once and only fades
    // when it closes.
    m_menuFade = new QPropertyAnimation(m_menuOpacity, "opacity", this);
    m_menuFade->setDuration(200);
    MultiView_menu->hide();

    ToastM = new QLabel(central);
    ToastM->setAlignment(Qt::AlignCenter);
    ToastM->setWordWrap(true);
    ToastM->setStyleSheet("background-color: rgb(105, 105, 105); color: white; "
                          "border-radius: 6px; padding: 0 8px;");
    ToastM->setFixedHeight(40);
    m_toastOpacity = new QGraphicsOpacityEffect(ToastM);
    ToastM->setGraphicsEffect(m_toastOpacity);
    m_toastFade = new QPropertyAnimation(m_toastOpacity, "opacity", this);
    m_toastFade->setDuration(300);
    m_toastTimer = new QTimer(this);
    // Single shot: it marks the moment when the fade-out begins, and a new toast restarts it,
    // which extends the display.
    m_toastTimer->setSingleShot(true);
    ToastM->hide();

    Timer_rcv = new QTimer(this);
    Timer_rcv->setInterval(500);
    Timer_vnc = new QTimer(this);
    Timer_vnc->setInterval(1000);
    Timer_indul = new QTimer(this);
    Timer_indul->setInterval(1000);
    Timer1 = new QTimer(this);
    Timer1->setInterval(500);
    // Only this timer runs from the start. Timer_indul is started by FormShow, and Timer_rcv and
    // Timer_vnc wait until there is something to receive or to poll.
    Timer1->start();

    // Object names make the controls findable by tests and style sheets.
    const std::pair<QObject*, const char*> names[] = {
        {Layout_top, "Layout_top"}, {img2, "img2"},         {lblProduct, "lblProduct"},
        {btnMenu, "btnMenu"},       {lblInfo, "lblInfo"},   {cbRemoteControl, "cbRemoteControl"},
        {cbFileTransfer, "cbFileTransfer"}, {edtConnID, "edtConnID"}, {img4, "img4"},
        {connect1, "connect1"},     {img1, "img1"},         {img3, "img3"},
        {MultiView_menu, "MultiView_menu"}, {ListBox_menu, "ListBox_menu"},
        {Rectangle_shadow, "Rectangle_shadow"}, {ToastM, "ToastM"}, {Timer_rcv, "Timer_rcv"},
        {Timer_vnc, "Timer_vnc"},   {Timer_indul, "Timer_indul"}, {Timer1, "Timer1"},
    };
    for (const auto& [object, name] : names) object->setObjectName(name);

    connect(btnMenu, &QToolButton::clicked, this, &TfrmMain::btnMenuClick);
    connect(ListBox_menu, &QListWidget::itemClicked, this, &TfrmMain::ListBox_menuItemClick);
    connect(connect1, &QPushButton::clicked, this, &TfrmMain::connect1Click);
    connect(edtConnID, &QLineEdit::textChanged, this, &TfrmMain::edtConnIDChangeTracking);
    connect(img3, &QToolButton::clicked, this, &TfrmMain::img3Click);
    connect(img4, &QToolButton::clicked, this, &TfrmMain::img4Click);
    connect(Timer_rcv, &QTimer::timeout, this, &TfrmMain::Timer_rcvTimer);
    connect(Timer_vnc, &QTimer::timeout, this, &TfrmMain::Timer_vncTimer);
    connect(Timer_indul, &QTimer::timeout, this, &TfrmMain::Timer_indulTimer);
    connect(Timer1, &QTimer::timeout, this, &TfrmMain::Timer1Timer);
    connect(m_toastTimer, &QTimer::timeout, this, [this] {
        // Fades out from the current opacity, so a toast whose fade-in is not finished does not
        // jump to full strength first.
        m_toastFade->stop();
        m_toastFade->setStartValue(m_toastOpacity->opacity());
        m_toastFade->setEndValue(0.0);
        m_toastFade->start();
    });
    connect(m_toastFade, &QPropertyAnimation::finished, this, [this] {
        // The same animation fades in and out, and finished comes after both. Only an opacity of 0
        // means that the toast is gone and the label can be hidden.
        if (m_toastOpacity->opacity() <= 0.0) ToastM->hide();
    });
    connect(m_menuFade, &QPropertyAnimation::finished, this, [this] {
        // The flag tells whether the menu is still meant to be closed when the fade ends; a menu
        // opened again meanwhile must stay visible.
        if (!m_menuOpen) MultiView_menu->hide();
    });

    setWindowTitle("Lumora connect...");
    setFixedSize(kClientWidth, kClientHeight);
}

void TfrmMain::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // Show events come again, for example when a minimised window is restored. FormShow must run
    // only once, as it would otherwise centre the window again and append the version to the title
    // a second time.
    if (!m_shown) {
        m_shown = true;
        FormShow();
    }
}

// Prepares the window for its edition in a fixed order: language texts first, then the branding
// that may replace them, then the version behind whichever title remains. Fitting the title comes
// after that, because the branding can change its text.
void TfrmMain::FormShow() {
    centerOnScreen(this);
    img4->hide();
    const broker::MainTexts texts = broker::mainTexts(nyelv);
    if (user_version) {
        lblInfo->setText(qs(texts.waiting));
        cbRemoteControl->setText(qs(texts.remoteControl));
        cbFileTransfer->setText(qs(texts.fileTransfer));
        cbRemoteControl->setToolTip(plain(texts.remoteControl));
        cbFileTransfer->setToolTip(plain(texts.fileTransfer));
        mnuSettings->setHidden(true);
        mnuReports->setHidden(true);
        connect1->hide();
        img4->show();
        edtConnID->setReadOnly(true);
        edtConnID->setFocusPolicy(Qt::NoFocus);
    } else {
        // The supporter types the partner's ID, so the box stays editable and the connect button
        // visible; the service items and the two check boxes concern the supported side and are
        // hidden.
        connect1->setText(qs(texts.connectCaption));
        lblInfo->setText(qs(texts.instruction));
        for (QListWidgetItem* it : {mnuInstallserviceforadminrights, mnUseVncService,
                                    mnuUninstallservice, mnuVideoDriverSetting})
            it->setHidden(true);
        cbRemoteControl->hide();
        cbFileTransfer->hide();
    }
    img3->setToolTip(qs(texts.exitHint));
    applyBranding();
    setWindowTitle(windowTitle() + qs("   (v" + prg_ver + ")"));
    if (user_version) {
        mnuInstallserviceforadminrights->setHidden(true);
        mnUseVncService->setHidden(true);
    }
    fitTitle();
    // The window has a fixed size, so no resize event follows from showing img4. The direct call
    // with null places the button and reserves its room in the box.
    resizeEvent(nullptr);
    Timer_indul->start();
    logMain("frmMain shown");
}

// Replaces texts, colour and pictures by the values of the branding. An empty value leaves the
// language text or built-in picture as it is, so a partial branding is enough.
void TfrmMain::applyBranding() {
    const broker::Branding b = broker::readBranding(m_setup.ut_prg, user_version);
    if (!b.window_caption.empty()) setWindowTitle(qs(b.window_caption));
    if (!b.title.empty()) {
        lblProduct->setText(qs(b.title));
        QGuiApplication::setApplicationDisplayName(qs(b.title));
    }
    if (!b.info_text.empty()) lblInfo->setText(qs(b.info_text));
    if (!b.button_caption.empty()) connect1->setText(qs(b.button_caption));
    if (!b.exit_caption.empty()) img3->setToolTip(qs(b.exit_caption));
    if (b.text_color) {
        // HexArgb writes the colour as #AARRGGBB, a form that style sheets accept, so the alpha
        // value is kept.
        const QString color = QColor::fromRgba(*b.text_color).name(QColor::HexArgb);
        for (QLabel* label : {lblProduct, lblInfo, m_lblBottom})
            label->setStyleSheet("color: " + color + ";");
    }
    QImage image;
    // An image that cannot be loaded leaves the built-in logo in place. It is not scaled here
    // because the label stretches its contents to 36 x 36 pixels.
    if (!b.logo_file.empty() && image.load(qs(b.logo_file))) img2->setPixmap(QPixmap::fromImage(image));
    if (!b.picture_file.empty() && image.load(qs(b.picture_file)))
        img1->setPixmap(QPixmap::fromImage(image).scaled(
            QSize(kClientWidth - 24, 120), Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

void TfrmMain::fitTitle() {
    // A long (branded) title steps down from 20 pt rather than being cut off.
    const int room = kClientWidth - 2 * kMargin - kLogoSize - btnMenu->sizeHint().width() - 16;
    QFont font = lblProduct->font();
    font.setPointSize(kTitlePointSize);
    // Tries 20, 19, 18 and so on until the text fits. It stops at 10 pt even if the text is still
    // too wide, so a very long title cannot shrink into an unreadable one or keep the loop
    // running.
    while (font.pointSize() > 10 &&
           QFontMetrics(font).horizontalAdvance(lblProduct->text()) > room)
        font.setPointSize(font.pointSize() - 1);
    lblProduct->setFont(font);
}

void TfrmMain::resizeEvent(QResizeEvent* event) {
    // FormShow passes null to get only the placing below; the base class needs a real event.
    if (event != nullptr) QMainWindow::resizeEvent(event);
    // The menu's geometry is worked out once, when it opens, and would no longer match a window of
    // another size.
    if (m_menuOpen) HideMenuNow(true);
    const int right = 4;
    img4->move(edtConnID->width() - img4->sizeHint().width() - right,
               (edtConnID->height() - img4->sizeHint().height()) / 2);
    // Keeps the centred ID from running under the button. isHidden is asked rather than isVisible
    // because it gives the button's own state even while the window itself is not on the screen
    // yet.
    edtConnID->setTextMargins(0, 0, img4->isHidden() ? 0 : img4->sizeHint().width(), 0);
    placeToast();
}

void TfrmMain::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    // The event is sent when the window gains and when it loses activation; only the first case
    // matters here.
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) FormActivate();
}

void TfrmMain::FormActivate() {
    // The settings and reports windows stay in front of the main window.
    for (QWidget* w : {static_cast<QWidget*>(m_settings), static_cast<QWidget*>(m_reports)}) {
        if (w != nullptr && w->isVisible()) {
            w->raise();
            w->activateWindow();
        }
    }
}

// ---- menu ----------------------------------------------------------------------------------

void TfrmMain::btnMenuClick() {
    if (m_menuOpen)
        HideMenuNow(true);
    else
        ShowMenu("main");
}

// Opens the menu over the page and sizes it to the items that are not hidden. which only selects
// the width limit; the items are the same for each value.
void TfrmMain::ShowMenu(const std::string& which) {
    QWidget* area = centralWidget();
    const int margin = 8;
    // With the fixed width of 300 the first term is 300 - 40 - 16 = 244, which is below both
    // limits, so the menu is 244 wide and starts at x = 300 - 244 - 8 = 48.
    const int width = std::min(area->width() - 40 - 2 * margin, which == "main" ? 280 : 320);
    int height = 2;
    // Hidden items take no room. The supporter sees two items of 50 pixels: 2 + 100 here, and the
    // 2 added in setGeometry make the frame 104 high.
    for (int i = 0; i < ListBox_menu->count(); ++i)
        if (!ListBox_menu->item(i)->isHidden()) height += ListBox_menu->item(i)->sizeHint().height();
    Rectangle_shadow->setGeometry(area->rect());
    MultiView_menu->setGeometry(area->width() - width - margin, Layout_top->geometry().bottom() + 2,
                                width, height + 2);
    m_menuOpen = true;
    // A fade-out from the last closing may still be running and would go on lowering the opacity
    // of the menu just opened.
    m_menuFade->stop();
    m_menuOpacity->setOpacity(1.0);
    Rectangle_shadow->show();
    // The shadow goes above the page first and the menu above the shadow; the other way round the
    // shadow would cover the menu.
    Rectangle_shadow->raise();
    MultiView_menu->show();
    MultiView_menu->raise();
    ListBox_menu->clearSelection();
}

// Marks the menu closed at once and lets it fade for 200 ms; the handler of the finished signal
// then hides it. Because the flag changes first, btnMenuClick opens the menu again even during the
// fade.
void TfrmMain::HideMenuNow(bool shadow_too) {
    m_menuOpen = false;
    if (shadow_too) Rectangle_shadow->hide();
    // Callers need not know whether a menu is open: with nothing on the screen there is nothing to
    // fade.
    if (MultiView_menu->isHidden()) return;
    m_menuFade->stop();
    m_menuFade->setStartValue(m_menuOpacity->opacity());
    m_menuFade->setEndValue(0.0);
    m_menuFade->start();
}

void TfrmMain::ListBox_menuItemClick(QListWidgetItem* item) {
    // Closes the menu before the chosen action, so that a window opened by it does not leave the
    // menu and its shadow behind.
    HideMenuNow(true);
    if (item == mnuSettings) {
        mnuSettingsClick();
    } else if (item == mnuReports) {
        mnuReportsClick();
    } else if (item == mnUseVncService) {
        mnUseVncService->setCheckState(mnUseVncService->checkState() == Qt::Checked
                                           ? Qt::Unchecked
                                           : Qt::Checked);
    }
    // Installing and removing the service and the video driver have nothing to do here.
}

void TfrmMain::mnuSettingsClick() {
    if (m_settings == nullptr) return;
    m_settings->show();
    m_settings->raise();
    m_settings->activateWindow();
}

// Asks on a background thread and, after a yes, requests the report. Widgets and timers are
// touched only through functions posted to the UI thread, while the request itself runs on the
// task.
void TfrmMain::mnuReportsClick() {
    if (m_reportAsking) return;  // the question is on the screen already
    // The flag was cleared by the previous task as its last step, so this join only waits for a
    // thread that is about to end.
    if (m_reportTask.joinable()) m_reportTask.join();
    // Set before the thread starts, so that a second click cannot slip in and start another
    // question.
    m_reportAsking = true;
    // The question waits on a background task so that the receive timer keeps running.
    m_reportTask = std::jthread([this](std::stop_token stop) {
        // Clears the flag on every way out of the task: a no, an exception or the normal end.
        // Otherwise the menu item would stay dead after the first refusal.
        struct Done {
            std::atomic<bool>& flag;
            ~Done() { flag = false; }
        } done{m_reportAsking};
        // An exception that leaves a thread function ends the whole program, so a failed request
        // is logged instead.
        try {
            if (mb_kerd("Would you like to start the reporting ?", 1) != kMrYes || stop.stop_requested())
                return;
            // A QTimer may be started only from its own thread, hence the post. It is queued
            // before the request, so that receiving can begin while the request is under way.
            m_dispatcher.post([this] { Timer_rcv->start(); });
            aClient->requestReport(kReportName);
            m_dispatcher.post([this] {
                // Runs later on the UI thread. The report's name given to the window is the one
                // just requested, so the two must stay the same.
                if (m_reports == nullptr) return;
                m_reports->fnev2 = kReportName;
                m_reports->setWindowTitle("Lumora connections");
                m_reports->show();
                m_reports->raise();
            });
        } catch (const std::exception& e) {
            util::log_line('e', "Main", std::string("reports: ") + e.what());
        }
    });
}

// ---- toast ---------------------------------------------------------------------------------

void TfrmMain::placeToast() {
    QWidget* area = centralWidget();
    // At least 160 pixels wide if the window allows it, at most 12 less on each side. In a window
    // 300 wide the limit is 276, and a toast of 160 starts at x = 70.
    const int width = std::min(area->width() - 24, std::max(160, ToastM->sizeHint().width()));
    ToastM->setGeometry((area->width() - width) / 2, area->height() - 96, width, 40);
}

// Shows text for about ms milliseconds, both fades included. A new toast replaces the current one,
// since they share one label, one animation and one timer.
void TfrmMain::show_toast(const std::string& text, int ms) {
    if (applicationTerminating()) return;
    ToastM->setText(qs(text));
    placeToast();
    ToastM->show();
    ToastM->raise();
    m_toastFade->stop();
    // A toast caught in mid-fade goes on from its present opacity, which avoids a flicker; one
    // standing at the full 0.9 starts again from 0, so that the new text is noticed.
    m_toastFade->setStartValue(m_toastOpacity->opacity() < 0.9 && ToastM->isVisible()
                                   ? m_toastOpacity->opacity()
                                   : 0.0);
    m_toastFade->setEndValue(0.9);
    m_toastFade->start();
    // The fade-out takes the last 300 ms: for 2000 the timer fires after 1700 and the label is
    // gone at 2000. A time below 300 starts the fade-out at once.
    m_toastTimer->start(std::max(0, ms - 300));
}

// ---- timers --------------------------------------------------------------------------------

void TfrmMain::Timer_rcvTimer() { aClient->Timer_rcvTimer(); }

void TfrmMain::Timer_vncTimer() {
    // The poll may reconnect; the timer pauses meanwhile.
    Timer_vnc->stop();
    const bool assigned = aClient->Timer_vncTimer();
    // The window may have been cleaned up during the poll. Starting the timer again would undo the
    // stop made by FormDestroy.
    if (m_destroyed) return;
    if (assigned) {
        launchScreenSharing();
        return;
    }
    Timer_vnc->start();
}

// Starts the server process for the ID and repeater that the broker assigned. It has three
// outcomes: a running session watched by Timer_indul, a return to polling when the repeater is
// refused, or the end of the program.
void TfrmMain::launchScreenSharing() {
    // The choice is fixed for the session; the poll stays off.
    cbRemoteControl->setEnabled(false);
    cbFileTransfer->setEnabled(false);
    broker::LaunchRequest request;
    request.ut_prg = m_setup.ut_prg;
    request.conn_id = aClient->conn_id();
    request.pr_repeater = aClient->pr_repeater();
    request.cauthpubkey = aClient->cauthpubkey();
    request.cauthpubf = cauthpubf;
    request.exec_sh_f = exec_sh_f;
    request.remoteControl = cbRemoteControl->isChecked();
    request.fileTransfer = cbFileTransfer->isChecked();
    try {
        pid_vnc = m_launcher.launch(request);
    } catch (const util::Error& e) {
        util::log_line('e', "Main", "screen sharing not started: " + std::string(e.what()));
        // A ProtocolViolation is the one failure that can pass. The repeater is forgotten, the
        // check boxes are released and Timer_vnc, which the caller left stopped, runs again.
        if (e.kind() == util::ErrorKind::ProtocolViolation) {
            // The ID stays valid: wait for the broker to name a usable repeater.
            aClient->set_pr_repeater("");
            cbRemoteControl->setEnabled(true);
            cbFileTransfer->setEnabled(true);
            Timer_vnc->start();
            return;
        }
        // Nothing was started and nothing can be for this ID or folder: the program ends, as
        // it does when the server process does not appear, instead of showing an ID that no
        // supporter can reach.
        terminate_app();
        return;
    }
    logMain("screen sharing started: pid " + std::to_string(pid_vnc));
    // From here Timer_indul watches the started process, and the broker link is closed because the
    // session no longer needs the poll.
    Timer_indul->start();
    aClient->aClient_disconnect();
}

// Turns a request left in close_requested into a real close on the UI thread, at the next tick and
// so within about half a second. The flag is cleared first, so that one request closes only once.
void TfrmMain::Timer1Timer() {
    if (close_requested) {
        close_requested = false;
        close();
    }
}

// One timer with two duties: the first tick finishes the start-up, and later ticks watch the
// sessions, the supporter's by the list of windows and the supported person's by the server
// process.
void TfrmMain::Timer_indulTimer() {
    if (start_up) {
        // Cleared before send_init, so that a tick arriving while it runs does not start it again.
        start_up = false;
        if (edtConnID->isEnabled() && edtConnID->focusPolicy() != Qt::NoFocus) edtConnID->setFocus();
        send_init();
        return;
    }
    if (!user_version) {
        // The count from before tells a list that has just become empty from one that was empty
        // already. Only that change stops receiving and closes the link; otherwise every tick
        // would cut a connection being set up.
        const size_t before = frmList.size();
        frmListClear(false);
        if (before > 0 && frmList.empty()) {
            LastWakeTime = now();
            Timer_rcv->stop();
            aClient->aClient_disconnect();
        }
        // LastWakeTime holds when the last remote-screen window went, and 0 means that no such
        // moment is pending. It falls back to 0 once more than a second has passed.
        if (LastWakeTime != 0 && frmList.empty() && now() - LastWakeTime > util::kOneSecond)
            LastWakeTime = 0;
        return;
    }
    // The program ends with its server only if there is an ID and a process was started: pid_vnc
    // is 0 while the ID is still waiting for a supporter, and no session runs then either.
    if (!aClient->conn_id().empty() && pid_vnc != 0 && !m_launcher.sessionRunning()) {
        logMain("screen-sharing server ended");
        terminate_app();
    }
}

// ---- exit ----------------------------------------------------------------------------------

void TfrmMain::img3Click() { CloseWithMessage(); }

void TfrmMain::CloseWithMessage() {
    HideMenuNow(true);
    // The supporter leaves only once its key pair exists (the start-up task made it).
    if (user_version || !aClient->cauthprikey().empty()) close();
}

void TfrmMain::keyReleaseEvent(QKeyEvent* event) {
    // A key held down sends repeated releases. Without the isAutoRepeat test, holding the back key
    // would count as pressing it twice and close the program.
    if (event->key() == Qt::Key_Back && !event->isAutoRepeat()) {
        FormKeyUp(kBackKey);
        return;
    }
    QMainWindow::keyReleaseEvent(event);
}

// The back key first closes an open menu and does nothing while the on-screen keyboard is up.
// Otherwise two presses less than 2 seconds apart exit: presses at 0 and 1.5 s do, while presses
// at 0 and 3 s only show the hint twice.
void TfrmMain::FormKeyUp(int key) {
    if (key != kBackKey) return;
    if (m_menuOpen) {
        HideMenuNow(true);
        return;
    }
    const QInputMethod* keyboard = QGuiApplication::inputMethod();
    if (keyboard != nullptr && keyboard->isVisible()) return;
    const double pressed = now();
    if (pressed - last_back_time < 2 * util::kOneSecond) {
        // Stored here too because CloseWithMessage may decline to close; another press within 2
        // seconds then tries again without a new hint.
        last_back_time = pressed;
        CloseWithMessage();
        return;
    }
    show_toast("Press once again to exit!", 2000);
    last_back_time = pressed;
}

void TfrmMain::closeEvent(QCloseEvent* event) {
    // Closing is always allowed.
    event->accept();
    FormClose();
}

void TfrmMain::FormClose() {
    // terminate_app calls quit, and in Qt 6 that can send the window another close event. Within 2
    // seconds of the first exit this is taken as an echo and ignored.
    if (applicationTerminating() && now() - last_app_quit < 2 * util::kOneSecond) return;
    const std::string id = aClient->conn_id();
    // The ID is withdrawn at the broker while the link is still usable; after FormDestroy the link
    // is marked as terminating, hence the test of m_destroyed.
    if (!id.empty() && !m_destroyed) aClient->deleteConnectionId(id);
    terminate_app();
}

// The common end of every exit path. The time is noted first, for the check in FormClose, and the
// clean-up runs before the program is marked as terminating.
void TfrmMain::terminate_app() {
    last_app_quit = now();
    FormDestroy();
    setApplicationTerminating(true);
    QCoreApplication::quit();
}

void TfrmMain::FormDestroy() {
    if (m_destroyed) return;
    // Set before any work, because the steps below can lead back here; a second call then finds
    // the flag and returns. Timer_vncTimer reads it as well.
    m_destroyed = true;
    // No tick may start new work on the link or the windows while they are being taken down.
    for (QTimer* t : {Timer_rcv, Timer_vnc, Timer_indul, Timer1}) t->stop();
    // The remote-screen windows go first, while the link can still delete their IDs.
    frmListClear(true);
    aClient->setTerminating();
    aClient->aClient_disconnect();
    // This also runs from the destructor, where an escaping exception would end the program at
    // once, so a failed clean-up is logged and the rest still happens.
    try {
        // Deletes the key and script files (kept at log levels above 3) and ends the helper
        // of this ID.
        m_launcher.cleanUp(aClient->conn_id(), cauthpubf, cauthprif, exec_sh_f, util::logLevel());
    } catch (const std::exception& e) {
        util::log_line('e', "Main", std::string("kill: ") + e.what());
    }
    Mreport.reset();
    logMain("frmMain clean-up done");
}
