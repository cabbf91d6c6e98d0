// The remote-screen window's grouped menu and toolbar and the supported person's session panel
// as a user meets them: a private Xvfb with the openbox window manager, the xcb platform, at the
// scale QT_SCALE_FACTOR gives (1 or 2; ctest runs both). The screen is read back with
// lumora-test-xpaint; each test checks that its window or menu reached the screen and keeps
// the dump as a PNG under the build folder's screenshots, suffixed with the scale.
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "UiTestHelpers.h"
#include "app/MainWindow.h"
#include "app/QtDispatcher.h"
#include "app/RemoteScreenWindow.h"
#include "app/SessionPanel.h"
#include "core/broker/MainTexts.h"
#include "core/broker/ProgramSetup.h"
#include "core/platform/Process.h"
#include "core/util/Clock.h"
#include "core/viewer/Session.h"
#include "support/ChildProcess.h"
#include "support/TestRfbServer.h"
#include "support/XvfbDisplay.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testing_support::RfbServerScript;
using testing_support::RfbServerSession;
using testing_support::TestRfbServer;
using testing_support::XvfbDisplay;

constexpr int kScreenWidth = 1600;
constexpr int kScreenHeight = 1000;
constexpr int kWidth = 640;
constexpr int kHeight = 400;

QRgb pictureAt(int x, int y) { return qRgb((x * 3) & 0xFF, (y * 5) & 0xFF, ((x ^ y) * 2) & 0xFF); }

// One Raw update of the picture in the 32-bit format, then reading until the viewer leaves.
RfbServerScript partnerScreen(const std::string& desktopName) {
    RfbServerScript script;
    script.width = kWidth;
    script.height = kHeight;
    script.desktopName = desktopName;
    script.afterInit = [](RfbServerSession& s) {
        ui_test::pixelFormatBeforeFirstRequest(s, {});
        ui_test::writeRawUpdate(s, kWidth, kHeight, ui_test::rawPixels32(kWidth, kHeight, pictureAt));
        ui_test::readUntilViewerLeaves(s);
    };
    return script;
}

// A widget's rectangle on the X screen, in device pixels.
QRect deviceRect(const QWidget& w) {
    const qreal dpr = w.devicePixelRatioF();
    const QPoint topLeft = w.mapToGlobal(QPoint(0, 0));
    return QRect(QPoint(qRound(topLeft.x() * dpr), qRound(topLeft.y() * dpr)),
                 QSize(qRound(w.width() * dpr), qRound(w.height() * dpr)));
}

QString scaleSuffix() {
    const QByteArray factor = qgetenv("QT_SCALE_FACTOR");
    return "_" + (factor.isEmpty() ? QString("1") : QString::fromLatin1(factor)) + "x";
}

}  // namespace

class DesktopScreenshotTest : public QObject {
    Q_OBJECT

public:
    explicit DesktopScreenshotTest(const XvfbDisplay& display) : m_display(display) {}

private:
    QImage dumpScreen() {
        const QString file = m_dir.filePath("screen.ppm");
        const auto r =
            testing_support::runProgram(LUMORA_XPAINT_PATH, {"dump", "--out", file.toStdString()},
                                        m_display.clientEnv(), 20000);
        m_dumpError = r.status == 0 ? QString() : QString::fromStdString(r.err);
        QImage image;
        if (r.status == 0 && !image.load(file, "PPM")) m_dumpError = "unreadable dump";
        return image;
    }

    // Dumps the screen until every rectangle (device pixels) differs from the bare screen in
    // at least half its pixels, at most about five seconds; keeps the last dump as
    // name + scale + ".png". Returns "" or what was still missing.
    QString screenShows(const QString& name, const QImage& bare,
                        const std::function<std::vector<std::pair<QString, QRect>>()>& parts) {
        QString answer = "no dump";
        QImage screen;
        for (int attempt = 0; attempt < 50; ++attempt) {
            QTest::qWait(attempt == 0 ? 200 : 100);
            screen = dumpScreen();
            if (screen.isNull()) return "screen dump failed: " + m_dumpError;
            answer.clear();
            for (const auto& [what, rect] : parts()) {
                const QRect r = rect.intersected(screen.rect());
                if (r.isEmpty()) {
                    answer += what + " is off the screen; ";
                    continue;
                }
                int changed = 0;
                for (int y = r.top(); y <= r.bottom(); ++y)
                    for (int x = r.left(); x <= r.right(); ++x)
                        changed +=
                            (screen.pixel(x, y) | 0xFF000000u) != (bare.pixel(x, y) | 0xFF000000u);
                if (changed < r.width() * r.height() / 2) answer += what + " is not shown; ";
            }
            if (answer.isEmpty()) break;
        }
        QDir().mkpath(LUMORA_UI_SHOT_DIR);
        if (!screen.save(QString(LUMORA_UI_SHOT_DIR) + "/" + name + scaleSuffix() + ".png"))
            answer += " (not saved)";
        return answer;
    }

    const XvfbDisplay& m_display;
    QTemporaryDir m_dir;
    QString m_dumpError;

private slots:
    void initTestCase() {
        QCOMPARE(QGuiApplication::platformName(), QString("xcb"));
        QVERIFY(m_dir.isValid());
    }

    void cleanup() { ui_test::closeModals(); }

    // The remote-screen window of a view-only partner, sized for its desktop and centred, with
    // the toolbar ("view only" mark) and the menu open on its Quality group.
    void remoteScreenWindowWithGroupedMenu() {
        const QImage bare = dumpScreen();
        QVERIFY2(!bare.isNull(), qPrintable(m_dumpError));
        TestRfbServer server(partnerScreen("ann-laptop:view-only"));
        QtDispatcher dispatcher;
        util::SystemClock clock;
        auto record = ui_test::partnerRecord(server.port());
        record->colorModel = C24bit;
        auto w =
            std::make_unique<RemoteScreenWindow>(nullptr, std::move(record), dispatcher, clock);
        w->Connect();
        QTRY_VERIFY_WITH_TIMEOUT(w->isVisible() && !w->pd && w->session && w->session->frameShown(),
                                 10000);
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        QCOMPARE(w->windowTitle(), QString("ann-laptop"));
        QVERIFY(w->viewOnlyMark->isVisible());
        // One framebuffer pixel per device pixel, centred on the work area.
        const QRect work = w->screen()->availableGeometry();
        const QRect frame = w->frameGeometry();
        QVERIFY(work.contains(frame));
        QVERIFY(std::abs((frame.left() - work.left()) - (work.right() - frame.right())) <= 2);
        QCOMPARE(qRound(w->surface->width() * w->devicePixelRatioF()), kWidth);

        w->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w.get()));
        // The toolbar timer's first tick closes any menu (start-up): open it after that.
        QTRY_VERIFY(!w->startingUp);
        const QImage beforeMenu = dumpScreen();
        QVERIFY2(!beforeMenu.isNull(), qPrintable(m_dumpError));
        w->onMenuButtonClicked();
        QTRY_VERIFY(w->menuShown());
        for (int i = 0; i < 3; ++i) QTest::keyClick(w->viewerMenu, Qt::Key_Down);
        QCOMPARE(w->viewerMenu->activeAction(), w->qualityMenu->menuAction());
        QTest::keyClick(w->viewerMenu, Qt::Key_Right);
        QTRY_VERIFY(w->qualityMenu->isVisible());
        const QString shown = screenShows("desktop_viewer_menu", beforeMenu, [&] {
            return std::vector<std::pair<QString, QRect>>{
                {"the menu", deviceRect(*w->viewerMenu)},
                {"the Quality group", deviceRect(*w->qualityMenu)},
            };
        });
        QCOMPARE(shown, QString());
        QTest::keyClick(w->qualityMenu, Qt::Key_Escape);
        QTest::keyClick(w->viewerMenu, Qt::Key_Escape);
        QTRY_VERIFY(!w->menuShown());

        // The toolbar with its "view only" mark, and the notice for a refused click.
        QTest::mouseClick(w->surface, Qt::LeftButton, {}, QPoint(40, 60));
        QVERIFY(w->toastLabel->isVisible());
        const QString toolbar = screenShows("desktop_viewer_toolbar", bare, [&] {
            return std::vector<std::pair<QString, QRect>>{
                {"the toolbar", deviceRect(*w->toolBar)},
                {"the notice", deviceRect(*w->toastLabel)},
            };
        });
        QCOMPARE(toolbar, QString());
        w.reset();
        QCOMPARE(server.waitForResult(10000), std::string("ok"));
    }

    // The supporter's main window by keyboard: the focused Connect button shows its ring, and
    // the menu opened with Space has the keyboard, its first item current.
    void mainWindowFocusAndMenuByKeyboard() {
        const QImage bare = dumpScreen();
        QVERIFY2(!bare.isNull(), qPrintable(m_dumpError));
        QTemporaryDir home, programDir;
        qputenv("LUMORA_HOME", home.path().toUtf8());
        auto setup =
            std::make_unique<broker::ProgramSetup>(broker::ProgramSetup::prepare("C", false));
        setup->supportedEdition = false;
        setup->programFolder = programDir.path().toStdString() + "/";
        QtDispatcher dispatcher;
        ui_test::NoProcesses processes;
        MainWindow::Services services;
        services.processes = &processes;
        auto main = std::make_unique<MainWindow>(*setup, dispatcher, services);
        main->show();
        main->startupTimer->stop();  // no broker here
        QVERIFY(QTest::qWaitForWindowActive(main.get()));
        main->idEdit->setText("123 456 789");
        main->connectButton->setFocus(Qt::TabFocusReason);
        const QString focused = screenShows("desktop_main_focus", bare, [&] {
            return std::vector<std::pair<QString, QRect>>{
                {"the connect button", deviceRect(*main->connectButton)}};
        });
        QCOMPARE(focused, QString());
        main->menuButton->setFocus(Qt::TabFocusReason);
        QTest::keyClick(main->menuButton, Qt::Key_Space);
        QTest::keyClick(main->menuList, Qt::Key_Down);
        QVERIFY(main->menuOpen());
        QCOMPARE(QApplication::focusWidget(), main->menuList);
        const QString menu = screenShows("desktop_main_menu_keyboard", bare, [&] {
            return std::vector<std::pair<QString, QRect>>{
                {"the menu", deviceRect(*main->menuList)}};
        });
        QCOMPARE(menu, QString());
    }

    // The supported person's panel on top of the main window while a supporter is connected.
    void supportedPersonsSessionPanel() {
        const QImage bare = dumpScreen();
        QVERIFY2(!bare.isNull(), qPrintable(m_dumpError));
        QTemporaryDir home, programDir;
        qputenv("LUMORA_HOME", home.path().toUtf8());
        auto setup =
            std::make_unique<broker::ProgramSetup>(broker::ProgramSetup::prepare("C", true));
        setup->supportedEdition = true;
        setup->programFolder = programDir.path().toStdString() + "/";
        QtDispatcher dispatcher;
        ui_test::NoProcesses processes;
        MainWindow::Services services;
        services.processes = &processes;
        auto main = std::make_unique<MainWindow>(*setup, dispatcher, services);
        main->show();
        main->startupTimer->stop();  // no broker here: the ID and the text are set by hand
        QVERIFY(QTest::qWaitForWindowExposed(main.get()));
        main->idEdit->setText("123 456 789");
        main->infoLabel->setText(QString::fromStdString(broker::mainTexts("EN").sessionRunning));

        const std::string log = home.filePath("x11vnc_session.log").toStdString();
        SessionPanel panel(log, SessionPanel::Access{true, true}, "support-desk-7");
        std::ofstream(log) << "14/12/2026 21:38:52 Client Protocol Version 3.8\n";
        panel.pollServer();
        QVERIFY(panel.isVisible());
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        QCOMPARE(panel.supporterLabel->text(), QString("Connected: support-desk-7"));
        const QString shown = screenShows("desktop_session_panel", bare, [&] {
            return std::vector<std::pair<QString, QRect>>{
                {"the main window", deviceRect(*main->topBar)},
                {"the panel", deviceRect(panel)},
                {"End session", deviceRect(*panel.endButton)},
            };
        });
        QCOMPARE(shown, QString());
        // Top right of the work area.
        const QRect work = panel.screen()->availableGeometry();
        QVERIFY(panel.frameGeometry().left() > work.center().x());
        QVERIFY(panel.frameGeometry().top() < work.center().y());
    }
};

// The X server and its window manager must exist, and the program must be told to use them,
// before QApplication is created: QTEST_MAIN cannot do that.
int main(int argc, char** argv) {
    std::unique_ptr<XvfbDisplay> display;
    try {
        display = std::make_unique<XvfbDisplay>(kScreenWidth, kScreenHeight);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "DesktopScreenshotTest: %s\n", e.what());
        return 1;
    }
    const std::string openbox = testing_support::findProgram("openbox");
    if (openbox.empty()) {
        std::fprintf(stderr,
                     "DesktopScreenshotTest: openbox is not installed; run scripts/setup.sh\n");
        return 1;
    }
    testing_support::ChildProcess windowManager(openbox, {}, display->clientEnv());
    for (const auto& [name, value] : display->clientEnv())
        qputenv(name.c_str(), QByteArray::fromStdString(value));
    qputenv("QT_QPA_PLATFORM", "xcb");
    int status = 0;
    {
        QApplication app(argc, argv);
        app.setAttribute(Qt::AA_Use96Dpi, true);
        // The window manager takes the screen over while the application starts; give it a
        // moment before the first window appears.
        QTest::qWait(500);
        DesktopScreenshotTest test(*display);
        status = QTest::qExec(&test, argc, argv);
    }
    return status;
}

#include "DesktopScreenshotTest.moc"
