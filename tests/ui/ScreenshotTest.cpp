// The windows on a real X screen: the program runs on the xcb platform against a private Xvfb,
// the screen is read back with lumora-test-xpaint, and what the screen shows is compared with
// what must be there - the partner's pixels in the remote-screen window's framebuffer area and
// the main window's own rendering of its title row. The screen dumps are kept as PNG files in
// the build folder's screenshots.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QPointer>
#include <QDir>
#include <QFile>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Broker.h"
#include "UiTestHelpers.h"
#include "app/QtDispatcher.h"
#include "app/ChatWindow.h"
#include "app/MainWindow.h"
#include "app/ReportTableModel.h"
#include "app/ReportsWindow.h"
#include "app/RemoteScreenWindow.h"
#include "app/SessionEndedNotice.h"
#include "core/broker/ProgramSetup.h"
#include "core/broker/ReportExport.h"
#include "core/chat/ChatChannel.h"
#include "core/platform/Process.h"
#include "core/util/Clock.h"
#include "core/util/UiDispatcher.h"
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

constexpr int kScreenWidth = 1024;
constexpr int kScreenHeight = 768;
constexpr int kWidth = 360;
constexpr int kHeight = 220;

// Distinct colours along both axes and a diagonal pattern; every 24-bit value shows exactly
// on the 24-bit screen.
QRgb pictureAt(int x, int y) { return qRgb((x * 7) & 0xFF, (y * 11) & 0xFF, ((x ^ y) * 3) & 0xFF); }

// The partner: one Raw update of the picture in the 32-bit format the viewer sets (shifts
// 16/8/0, little endian) after its first update request, then it reads until the viewer leaves.
RfbServerScript partnerScreen() {
    RfbServerScript script;
    script.width = kWidth;
    script.height = kHeight;
    script.desktopName = "partner:0";
    script.afterInit = [](RfbServerSession& s) {
        const Bytes format = ui_test::pixelFormatBeforeFirstRequest(s, {});
        if (format.size() < 20 || format[4] != 32 || format[6] != 0 || format[14] != 16 ||
            format[15] != 8 || format[16] != 0)
            throw std::runtime_error("the viewer did not ask for 32-bit pixels");
        ui_test::writeRawUpdate(s, kWidth, kHeight, ui_test::rawPixels32(kWidth, kHeight, pictureAt));
        ui_test::readUntilViewerLeaves(s);
    };
    return script;
}

QRect globalRect(const QWidget& w) { return QRect(w.mapToGlobal(QPoint(0, 0)), w.size()); }

// Pixels of the screen under part that differ from part's own rendering; "" when none.
QString differsFromRendering(const QImage& screen, QWidget& part) {
    const QRect area = globalRect(part);
    const QImage rendered = part.grab().toImage().convertToFormat(QImage::Format_RGB32);
    int different = 0;
    for (int y = 0; y < area.height(); ++y) {
        for (int x = 0; x < area.width(); ++x) {
            const QRgb got = screen.pixel(area.topLeft() + QPoint(x, y)) | 0xFF000000u;
            different += got != (rendered.pixel(x, y) | 0xFF000000u);
        }
    }
    return different == 0 ? QString()
                          : QString("%1 pixels of %2 differ from its rendering")
                                .arg(different)
                                .arg(part.objectName());
}

// The same for a part drawn on its parent's background (the parent renders the part's area),
// found on the screen within a few pixels of where Qt places it: under a window manager the
// frame's offset may reach Qt after the window is drawn.
QString differsFromParentRendering(const QImage& screen, QWidget& part) {
    const QRect area = globalRect(part);
    const QImage rendered = part.parentWidget()
                                ->grab(part.geometry())
                                .toImage()
                                .convertToFormat(QImage::Format_RGB32);
    int fewest = area.width() * area.height();
    for (int dy = -30; dy <= 30 && fewest > 0; ++dy) {
        for (int dx = -30; dx <= 30 && fewest > 0; ++dx) {
            const QPoint origin = area.topLeft() + QPoint(dx, dy);
            if (!screen.rect().contains(QRect(origin, area.size()))) continue;
            int different = 0;
            for (int y = 0; y < area.height() && different < fewest; ++y)
                for (int x = 0; x < area.width(); ++x)
                    different += (screen.pixel(origin + QPoint(x, y)) | 0xFF000000u) !=
                                 (rendered.pixel(x, y) | 0xFF000000u);
            fewest = std::min(fewest, different);
        }
    }
    return fewest == 0 ? QString()
                       : QString("%1 pixels of %2 differ from its rendering")
                             .arg(fewest)
                             .arg(part.objectName());
}

}  // namespace

class ScreenshotTest : public QObject {
    Q_OBJECT

public:
    explicit ScreenshotTest(const XvfbDisplay& display) : m_display(display) {}

private:
    // The whole X screen as lumora-test-xpaint reads it; a null image (and a test failure
    // message in m_dumpError) when the dump fails.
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

    // Dumps the screen until check returns "" (events are processed between tries, so the
    // windows can paint), at most about five seconds; returns the last answer of check and
    // keeps the last dump as name + ".png" among the screenshots.
    QString screenShows(const QString& name, const std::function<QString(const QImage&)>& check) {
        QString answer = "no dump";
        QImage screen;
        for (int attempt = 0; attempt < 50; ++attempt) {
            QTest::qWait(attempt == 0 ? 0 : 100);
            screen = dumpScreen();
            if (screen.isNull()) return "screen dump failed: " + m_dumpError;
            if (screen.size() != QSize(kScreenWidth, kScreenHeight))
                return QString("screen dump of %1x%2").arg(screen.width()).arg(screen.height());
            answer = check(screen);
            if (answer.isEmpty()) break;
        }
        QDir().mkpath(LUMORA_UI_SHOT_DIR);
        if (!screen.save(QString(LUMORA_UI_SHOT_DIR) + "/" + name + ".png"))
            answer += " (not saved)";
        return answer;
    }

    const XvfbDisplay& m_display;
    QTemporaryDir m_dir;
    QString m_dumpError;  // why the last dump failed

private slots:
    void initTestCase() {
        QCOMPARE(QGuiApplication::platformName(), QString("xcb"));
        QVERIFY(m_dir.isValid());
    }

    void cleanup() { ui_test::closeModals(); }

    // The main window is on the screen: its title row shows what the window renders there,
    // which is not what the bare screen showed before.
    void mainWindowIsOnTheScreen() {
        QTemporaryDir home, programDir;
        qputenv("LUMORA_HOME", home.path().toUtf8());
        {
            QFile ini(home.filePath("tarnwick.ini"));
            QVERIFY(ini.open(QIODevice::WriteOnly));
            ini.write("[Tarnwick]\nHost=127.0.0.1\n");
        }
        auto setup =
            std::make_unique<broker::ProgramSetup>(broker::ProgramSetup::prepare("C", false));
        setup->supportedEdition = false;
        setup->programFolder = programDir.path().toStdString() + "/";
        QtDispatcher dispatcher;
        ui_test::NoProcesses processes;
        MainWindow::Services services;
        services.processes = &processes;
        const QImage bare = dumpScreen();
        QVERIFY2(!bare.isNull(), qPrintable(m_dumpError));

        auto w = std::make_unique<MainWindow>(*setup, dispatcher, services);
        w->show();
        w->startupTimer->stop();  // no broker in this test
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        const QRect title = globalRect(*w->topBar);
        QVERIFY(QRect(0, 0, kScreenWidth, kScreenHeight).contains(globalRect(*w)));

        const QString shown = screenShows("screen_main_window", [&](const QImage& screen) {
            const QImage rendered =
                w->topBar->grab().toImage().convertToFormat(QImage::Format_RGB32);
            int different = 0, changed = 0;
            for (int y = 0; y < title.height(); ++y) {
                for (int x = 0; x < title.width(); ++x) {
                    const QRgb got = screen.pixel(title.topLeft() + QPoint(x, y)) | 0xFF000000u;
                    different += got != (rendered.pixel(x, y) | 0xFF000000u);
                    changed += got != (bare.pixel(title.topLeft() + QPoint(x, y)) | 0xFF000000u);
                }
            }
            if (different > 0)
                return QString("%1 pixels of the title row differ from the window's rendering")
                    .arg(different);
            const int area = title.width() * title.height();
            if (changed < area / 2)
                return QString("only %1 of %2 title-row pixels differ from the bare screen")
                    .arg(changed)
                    .arg(area);
            return QString();
        });
        QCOMPARE(shown, QString());
    }

    // The chat window with a conversation and the reports window with a table are on the
    // screen as they render themselves: the conversation and the grid.
    void chatAndReportsWindowsAreOnTheScreen() {
        QTemporaryDir home;
        qputenv("LUMORA_HOME", home.path().toUtf8());
        util::ImmediateDispatcher dispatcher;
        chat::ChatChannel channel(dispatcher);  // no session: nothing goes on the wire
        channel.setHistory("\n<ANNA>: Hello, can you see my screen?");
        auto chat = std::make_unique<app::ChatWindow>(channel, "SUPPORT-PC");
        chat->open();
        chat->move(10, 10);
        chat->textReceived("I clicked <Settings> & nothing happened");
        chat->historyBox()->setObjectName("the conversation");
        QVERIFY(QTest::qWaitForWindowExposed(chat.get()));

        ReportsWindow reports;
        reports.reportName = broker::kConnectionsReport;
        reports.showReportType(broker::kConnectionsReportTitle);
        reports.show();
        reports.setGeometry(400, 370, 600, 360);  // beside the chat window, not over it
        broker::ReportTable table;
        table.columns = {{"Partner_ID", "Partner", broker::ColumnType::String, 12},
                         {"Start_Time(Local)", "Start", broker::ColumnType::String, 19},
                         {"Note", "Note", broker::ColumnType::String, 24}};
        table.rows = {
            {std::string("123 456 789"), std::string("2026-12-01 09:15:02"), std::string("ok")},
            {std::string("555 000 111"), std::string("2026-12-02 14:40:10"),
             std::string("<script>alert(1)</script>")},
            {std::string("987 654 321"), std::string("2026-12-03 17:05:55"), std::monostate{}}};
        reports.showReport(table);
        reports.grid()->setObjectName("the report grid");
        QVERIFY(QTest::qWaitForWindowExposed(&reports));

        const QString shown = screenShows("screen_chat_and_reports", [&](const QImage& screen) {
            QString answer = differsFromRendering(screen, *chat->historyBox());
            return answer.isEmpty() ? differsFromRendering(screen, *reports.grid()) : answer;
        });
        QCOMPARE(shown, QString());
        reports.close();
        qunsetenv("LUMORA_HOME");
    }

    // The remote-screen window shows the partner's picture pixel for pixel in its framebuffer
    // area (the floating toolbar's rectangle left out).
    void remoteScreenWindowShowsThePartnersPicture() {
        TestRfbServer server(partnerScreen());
        QtDispatcher dispatcher;
        util::SystemClock clock;
        auto w = std::make_unique<RemoteScreenWindow>(
            nullptr, ui_test::partnerRecord(server.port()), dispatcher, clock);
        w->move(360, 40);
        w->Connect();
        QTRY_VERIFY_WITH_TIMEOUT(w->isVisible() && !w->pd && w->session && w->session->frameShown(),
                                 10000);
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        QCOMPARE(w->bitmapScale, 1.0);
        const QRect area = globalRect(*w->surface);
        QCOMPARE(area.size(), QSize(kWidth, kHeight));
        QVERIFY(QRect(0, 0, kScreenWidth, kScreenHeight).contains(area));

        const QString shown = screenShows("screen_viewer_window", [&](const QImage& screen) {
            const QRect toolbar = w->toolBar->isVisible() ? globalRect(*w->toolBar) : QRect();
            QString report;
            int bad = 0;
            for (int y = 0; y < kHeight; ++y) {
                for (int x = 0; x < kWidth; ++x) {
                    const QPoint at = area.topLeft() + QPoint(x, y);
                    if (toolbar.contains(at)) continue;
                    const QRgb got = screen.pixel(at) | 0xFF000000u;
                    if (got == pictureAt(x, y)) continue;
                    if (++bad <= 3)
                        report += QString("(%1,%2) %3 != %4; ")
                                      .arg(x)
                                      .arg(y)
                                      .arg(got, 8, 16)
                                      .arg(pictureAt(x, y), 8, 16);
                }
            }
            return bad == 0 ? QString() : QString::number(bad) + " pixels differ: " + report;
        });
        QCOMPARE(shown, QString());

        w.reset();
        QCOMPARE(server.waitForResult(10000), std::string("ok"));
    }

    // The Stats toggle puts the figures overlay on the screen: inside its rectangle the
    // picture is covered (darkened, with text); outside it and the toolbar the partner's
    // pixels are untouched.
    void remoteScreenWindowShowsTheStatsOverlay() {
        TestRfbServer server(partnerScreen());
        QtDispatcher dispatcher;
        util::SystemClock clock;
        auto w = std::make_unique<RemoteScreenWindow>(
            nullptr, ui_test::partnerRecord(server.port()), dispatcher, clock);
        w->move(360, 40);
        w->Connect();
        QTRY_VERIFY_WITH_TIMEOUT(w->isVisible() && !w->pd && w->session && w->session->frameShown(),
                                 10000);
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        w->btnStats->click();
        QTRY_VERIFY(w->statsOverlay->text().contains(" fps  |  "));
        const QRect area = globalRect(*w->surface);

        const QString shown = screenShows("screen_viewer_stats_overlay", [&](const QImage& screen) {
            const QRect toolbar = w->toolBar->isVisible() ? globalRect(*w->toolBar) : QRect();
            const QRect overlay = globalRect(*w->statsOverlay);
            if (!area.contains(overlay)) return QString("overlay outside the framebuffer area");
            int covered = 0, inOverlay = 0, bad = 0;
            for (int y = 0; y < kHeight; ++y) {
                for (int x = 0; x < kWidth; ++x) {
                    const QPoint at = area.topLeft() + QPoint(x, y);
                    const bool same = (screen.pixel(at) | 0xFF000000u) == pictureAt(x, y);
                    if (overlay.contains(at)) {
                        ++inOverlay;
                        covered += !same;
                    } else if (!toolbar.contains(at) && !same) {
                        ++bad;
                    }
                }
            }
            if (bad > 0) return QString::number(bad) + " picture pixels differ outside the overlay";
            if (covered * 10 < inOverlay * 9)
                return QString("only %1 of %2 overlay pixels cover the picture")
                    .arg(covered)
                    .arg(inOverlay);
            return QString();
        });
        QCOMPARE(shown, QString());

        w.reset();
        QCOMPARE(server.waitForResult(10000), std::string("ok"));
    }

    // Under a window manager (openbox), the main window in each state of the broker link -
    // connecting (a broker that never greets), ready (the development broker), failed (a
    // closed port, with its one message box) - shows its status line on the screen as it
    // renders it; and a partner that quits leaves the remote-screen window with the notice of
    // the ended session. The dumps are kept for looking at.
    void linkStatesAndSessionEndUnderAWindowManager() {
        testing_support::ChildProcess wm("/usr/bin/openbox", {}, m_display.clientEnv());
        QTest::qWait(800);  // openbox takes the screen
        QVERIFY(!wm.exitStatus().has_value());

        QTemporaryDir home, programDir;
        qputenv("LUMORA_HOME", home.path().toUtf8());
        const std::string keyFile = home.filePath("broker.pem").toStdString();
        servers::BrokerOptions b;
        b.repeater = "127.0.0.1";
        b.keyOut = keyFile;
        servers::Broker broker(b);
        const int silentFd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(silentFd, reinterpret_cast<sockaddr*>(&a), len);
        ::listen(silentFd, 8);
        ::getsockname(silentFd, reinterpret_cast<sockaddr*>(&a), &len);
        const int silentPort = ntohs(a.sin_port);

        struct State {
            const char* name;
            int port;
            QString status;
        };
        const State states[] = {
            {"screen_main_link_connecting", silentPort, "Connecting to the server..."},
            {"screen_main_link_ready", broker.port(), "Connected to the server."},
            {"screen_main_link_failed", 1, "No connection to the server."},
        };
        for (const State& st : states) {
            QFile ini(home.filePath("tarnwick.ini"));
            QVERIFY(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
            ini.write(("[Tarnwick]\nHost=127.0.0.1\nPort=" + std::to_string(st.port) +
                       "\nBrokerKey=" + keyFile + "\n")
                          .c_str());
            ini.close();
            auto setup =
                std::make_unique<broker::ProgramSetup>(broker::ProgramSetup::prepare("C", false));
            setup->supportedEdition = false;
            setup->programFolder = programDir.path().toStdString() + "/";
            QtDispatcher dispatcher;
            ui_test::NoProcesses processes;
            MainWindow::Services services;
            services.processes = &processes;
            auto w = std::make_unique<MainWindow>(*setup, dispatcher, services);
            w->show();
            QVERIFY(QTest::qWaitForWindowExposed(w.get()));
            QTRY_VERIFY_WITH_TIMEOUT(w->linkStatusLabel->text().startsWith(st.status), 20000);
            const QString shown = screenShows(st.name, [&](const QImage& screen) {
                return differsFromParentRendering(screen, *w->topBar);
            });
            QCOMPARE(shown, QString());
            QCOMPARE(w->connectButton->isEnabled(), st.port == broker.port());
            ui_test::closeModals();
        }
        ::close(silentFd);

        // The partner quits during the session.
        QPointer<SessionEndedNotice> notice;
        {
            auto server = std::make_unique<TestRfbServer>(partnerScreen());
            QtDispatcher dispatcher;
            util::SystemClock clock;
            auto w = std::make_unique<RemoteScreenWindow>(
                nullptr, ui_test::partnerRecord(server->port()), dispatcher, clock);
            w->move(200, 80);
            w->Connect();
            QTRY_VERIFY_WITH_TIMEOUT(
                w->isVisible() && !w->pd && w->session && w->session->frameShown(), 10000);
            server.reset();
            QTRY_VERIFY_WITH_TIMEOUT(
                (notice = w->findChild<SessionEndedNotice*>()) && notice->isVisible(), 10000);
            QVERIFY(QTest::qWaitForWindowExposed(notice.data()));
            const QString shown = screenShows("screen_session_ended", [&](const QImage& screen) {
                return differsFromParentRendering(screen, *notice->reasonLabel);
            });
            QCOMPARE(shown, QString());
            QTest::mouseClick(notice->closeButton, Qt::LeftButton);
            QTRY_VERIFY(w->canBeFreed);
        }
        wm.stop();
    }
};

// The X server must exist, and the program must be told to use it, before QApplication is
// created: QTEST_MAIN cannot do that.
int main(int argc, char** argv) {
    std::unique_ptr<XvfbDisplay> display;
    try {
        display = std::make_unique<XvfbDisplay>(kScreenWidth, kScreenHeight);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ScreenshotTest: %s\n", e.what());
        return 1;
    }
    for (const auto& [name, value] : display->clientEnv())
        qputenv(name.c_str(), QByteArray::fromStdString(value));
    qputenv("QT_QPA_PLATFORM", "xcb");
    int status = 0;
    {
        // Ended before the X server goes.
        QApplication app(argc, argv);
        app.setAttribute(Qt::AA_Use96Dpi, true);
        ScreenshotTest test(*display);
        status = QTest::qExec(&test, argc, argv);
    }
    return status;
}

#include "ScreenshotTest.moc"
