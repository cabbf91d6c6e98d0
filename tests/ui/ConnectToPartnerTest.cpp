// The supporter's whole path in one program: the development broker and repeater, a supported
// person (a user-edition broker link that starts the test RFB server towards the repeater when
// the broker names it, its encryption layer checking the supporter's pushed key), and the
// supporter's main window with the program's own remote-screen window. The partner ID is typed
// and "Connect to partner" clicked; the remote-screen window must paint the partner's picture.
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Broker.h"
#include "Repeater.h"
#include "UiTestHelpers.h"
#include "app/QtDispatcher.h"
#include "app/MainWindow.h"
#include "app/RemoteScreenWindow.h"
#include "app/SessionEndedNotice.h"
#include "core/broker/BrokerLink.h"
#include "core/broker/ProgramSetup.h"
#include "core/net/Resolver.h"
#include "core/platform/Process.h"
#include "core/util/Clock.h"
#include "core/util/UiDispatcher.h"
#include "core/viewer/Session.h"
#include "support/TestRfbServer.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testing_support::RfbServerScript;
using testing_support::RfbServerSession;
using testing_support::TestRfbServer;

// The main window writes this port into every record; the repeater has to listen there.
constexpr int kRepeaterViewerPort = 5901;
constexpr int kWidth = 400;
constexpr int kHeight = 240;

// Tiles of the eight colours whose components are 0 or 255, so that the 256-colour format a
// public repeater gets shows them exactly; the tile sides differ so that swapped axes show.
QRgb pictureAt(int x, int y) {
    const int c = (x / 7 + 3 * (y / 5)) % 8;
    return qRgb(c & 4 ? 255 : 0, c & 2 ? 255 : 0, c & 1 ? 255 : 0);
}

Bytes fromHex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// One pixel in the format of the viewer's SetPixelFormat message (RFC 6143 §7.5.1).
Bytes encodePixel(const Bytes& format, QRgb rgb) {
    const int bytes = format[4] / 8;
    const bool bigEndian = format[6] != 0;
    auto max = [&](int at) { return uint32_t(format[at]) << 8 | format[at + 1]; };
    const uint32_t value = uint32_t(qRed(rgb)) * max(8) / 255 << format[14] |
                           uint32_t(qGreen(rgb)) * max(10) / 255 << format[15] |
                           uint32_t(qBlue(rgb)) * max(12) / 255 << format[16];
    Bytes out;
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<uint8_t>(value >> (bigEndian ? (bytes - 1 - i) * 8 : i * 8)));
    return out;
}

// The partner's screen: after the viewer's first update request one Raw update of the picture
// in the pixel format the viewer asked for; then it reads requests until the viewer leaves.
RfbServerScript partnerScreen(std::atomic<int>& bitsPerPixel) {
    RfbServerScript script;
    script.width = kWidth;
    script.height = kHeight;
    script.desktopName = "partner:0";
    script.afterInit = [&bitsPerPixel](RfbServerSession& s) {
        const Bytes format = ui_test::pixelFormatBeforeFirstRequest(
            s, {0, 0, 0, 0, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0});
        bitsPerPixel = format[4];
        Bytes pixels;
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                const Bytes p = encodePixel(format, pictureAt(x, y));
                pixels.insert(pixels.end(), p.begin(), p.end());
            }
        }
        ui_test::writeRawUpdate(s, kWidth, kHeight, pixels);
        ui_test::readUntilViewerLeaves(s);
    };
    return script;
}

// The supported person: a user-edition broker link that gets an ID and, once the broker names
// a repeater, starts the test server towards it with the supporter's pushed key as the only
// one its encryption layer accepts. pump() runs on the UI thread from a timer.
class SupportedPerson : public broker::BrokerEvents {
public:
    SupportedPerson(servers::Broker& broker, int repeaterServerPort, std::atomic<int>& bpp)
        : m_repeaterServerPort(repeaterServerPort), m_bitsPerPixel(bpp) {
        broker::BrokerLinkSetup s;
        s.supportedEdition = true;
        s.configuredHost = "127.0.0.1";
        s.defaultPort = broker.port();
        s.brokerKeyPem = broker.publicKeyPem();
        s.programVersion = "2.5";
        s.platformTag = "M0601";
        s.computerName = "partner";
        s.connectTimeoutMs = 2000;
        m_link = std::make_unique<broker::BrokerLink>(s, m_resolver, m_clock, m_dispatcher, *this);
    }
    ~SupportedPerson() override { m_link.reset(); }

    void start() { m_link->startBrokerSession(); }
    void pump() {
        m_link->receiveStep();
        if (!repeater.empty() && !server) {
            RfbServerScript script = partnerScreen(m_bitsPerPixel);
            script.dsm = true;
            script.dsmAuthFlags = 16;
            script.clientPublicKeyDer = fromHex(supporterKey);
            server = std::make_unique<TestRfbServer>(script, repeater, m_repeaterServerPort, id);
        }
    }

    void onUserConnectOk(const std::string& v) override { id = v; }
    void onAdminConnectOk(const std::string&) override {}
    void onRepeaterAssigned(const std::string& r, const std::string& key) override {
        repeater = r;
        supporterKey = key;
    }
    void onIdOk(const std::string&) override {}
    void onIdBad() override {}
    void onReport(broker::ReportTable) override {}
    void showMessage(const std::string&) override {}
    void showToast(const std::string&, int) override {}
    bool mainWindowActive() override { return false; }
    void requestClose() override {}
    void enableConnectButton() override {}
    bool reportUseLocalTime() override { return false; }

    std::string id, repeater, supporterKey;
    std::unique_ptr<TestRfbServer> server;

private:
    int m_repeaterServerPort;
    std::atomic<int>& m_bitsPerPixel;  // not owned; the test keeps it
    util::SystemClock m_clock;
    net::SystemResolver m_resolver;
    util::ImmediateDispatcher m_dispatcher;
    std::unique_ptr<broker::BrokerLink> m_link;  // declared last: its tasks end first
};

// "repeater6.test" resolves only over IPv6, to ::1; other names as the system resolves them.
class Ipv6OnlyResolver : public net::Resolver {
public:
    std::string resolveHost(const std::string& name, bool ipv6) override {
        if (name == "repeater6.test") return ipv6 ? "::1" : "0";
        return m_system.resolveHost(name, ipv6);
    }

private:
    net::SystemResolver m_system;
};

// Runs nothing and ends nothing: the supporter's clean-up must not touch real processes.
RemoteScreenWindow* openViewer() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* viewer = dynamic_cast<RemoteScreenWindow*>(w)) return viewer;
    return nullptr;
}

bool firstFrameShown(const RemoteScreenWindow* w) {
    return w && w->isVisible() && !w->pd && w->session && w->session->frameShown();
}

// Every framebuffer pixel of the grabbed window outside the toolbar, compared with the
// picture; the first mismatches as text (empty when all match).
QString compareFramebufferArea(RemoteScreenWindow& w) {
    const QImage shot = w.grab().toImage();
    const QPoint origin = w.surface->mapTo(&w, QPoint(0, 0));
    const QRect covered = w.toolBar->isVisible() ? w.toolBar->geometry() : QRect();
    if (!shot.rect().contains(QRect(origin, QSize(kWidth, kHeight))))
        return QString("framebuffer area outside the window at %1,%2")
            .arg(origin.x())
            .arg(origin.y());
    QString report;
    int bad = 0;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const QPoint at = origin + QPoint(x, y);
            if (covered.contains(at)) continue;
            const QRgb got = shot.pixel(at) | 0xFF000000u;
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
}

}  // namespace

class ConnectToPartnerTest : public QObject {
    Q_OBJECT

private slots:
    void cleanup() { ui_test::closeModals(); }

    // Typing the partner's ID and clicking "Connect to partner" ends in the program's own
    // remote-screen window showing the partner's screen, through the broker and the repeater
    // with the encryption layer and the client authentication; closing the program frees the
    // window, deletes the ID at the broker and lets the partner's session end cleanly.
    void connectToPartnerPaintsThePartnersScreen() {
        QTemporaryDir home, programDir;
        qputenv("LUMORA_HOME", home.path().toUtf8());
        const std::string keyFile = home.filePath("broker.pem").toStdString();
        servers::BrokerOptions b;
        b.repeater = "127.0.0.1";
        b.keyOut = keyFile;
        servers::Broker broker(b);
        std::unique_ptr<servers::Repeater> repeater;
        try {
            servers::RepeaterOptions r;
            r.viewerPort = kRepeaterViewerPort;
            repeater = std::make_unique<servers::Repeater>(r);
        } catch (const std::exception& e) {
            QFAIL(qPrintable(QString("the repeater needs the loopback port 5901, which is taken "
                                     "(%1); end the program holding it")
                                 .arg(e.what())));
        }

        std::atomic<int> bitsPerPixel{0};
        SupportedPerson person(broker, repeater->serverPort(), bitsPerPixel);
        QTimer pumpTimer;
        pumpTimer.setInterval(10);
        connect(&pumpTimer, &QTimer::timeout, &pumpTimer, [&person] { person.pump(); });
        person.start();
        pumpTimer.start();
        QTRY_VERIFY_WITH_TIMEOUT(!person.id.empty(), 20000);

        {
            QFile ini(home.filePath("tarnwick.ini"));
            QVERIFY(ini.open(QIODevice::WriteOnly));
            ini.write(("[Tarnwick]\nHost=127.0.0.1\nPort=" + std::to_string(broker.port()) +
                       "\nBrokerKey=" + keyFile + "\n")
                          .c_str());
        }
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
        QTRY_VERIFY_WITH_TIMEOUT(!main->link().defaultRepeater().empty(), 20000);

        QTest::keyClicks(main->idEdit, QString::fromStdString(person.id));
        QTest::mouseClick(main->connectButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(firstFrameShown(openViewer()), 20000);
        // The main window frees the window once it has closed: a failure must not crash.
        QPointer<RemoteScreenWindow> viewer = openViewer();
        QVERIFY(viewer);
        QCOMPARE(main->viewerCount(), size_t(1));
        QCOMPARE(viewer->connection->port, kRepeaterViewerPort);
        QCOMPARE(viewer->connection->repeaterId, person.id);
        QCOMPARE(viewer->windowTitle(), QString("partner:0"));
        // The broker's own repeater counts as public: 256 colours.
        QCOMPARE(bitsPerPixel.load(), 8);
        QCOMPARE(repeater->pairsMade(), 1);

        viewer->mnuScaleOriginClic();
        QCOMPARE(viewer->bitmapScale, 1.0);
        QCOMPARE(viewer->surface->size(), QSize(kWidth, kHeight));
        QCOMPARE(compareFramebufferArea(*viewer), QString());
        QVERIFY(ui_test::saveScreenshot(*viewer, "connect_flow_viewer"));

        main.reset();
        QVERIFY(viewer.isNull());
        QTRY_COMPARE_WITH_TIMEOUT(broker.commandCount("LUMORA_ID_DEL"), 1, 5000);
        QVERIFY(person.server);
        QCOMPARE(person.server->waitForResult(10000), std::string("ok"));
    }

    // The partner's program quits during the session: the remote-screen window stays with
    // its last picture and a notice that says why the session ended; closing the notice
    // closes the window, and "Connect to partner" is ready for the next partner.
    void partnerQuittingShowsWhyTheSessionEnded() {
        QTemporaryDir home, programDir;
        qputenv("LUMORA_HOME", home.path().toUtf8());
        const std::string keyFile = home.filePath("broker.pem").toStdString();
        servers::BrokerOptions b;
        b.repeater = "127.0.0.1";
        b.keyOut = keyFile;
        servers::Broker broker(b);
        servers::RepeaterOptions r;
        r.viewerPort = kRepeaterViewerPort;
        servers::Repeater repeater(r);
        std::atomic<int> bitsPerPixel{0};
        SupportedPerson person(broker, repeater.serverPort(), bitsPerPixel);
        QTimer pumpTimer;
        pumpTimer.setInterval(10);
        connect(&pumpTimer, &QTimer::timeout, &pumpTimer, [&person] { person.pump(); });
        person.start();
        pumpTimer.start();
        QTRY_VERIFY_WITH_TIMEOUT(!person.id.empty(), 20000);
        auto setup = supporterSetup(home, programDir, broker.port(), keyFile, "");
        QtDispatcher dispatcher;
        ui_test::NoProcesses processes;
        MainWindow::Services services;
        services.processes = &processes;
        auto main = std::make_unique<MainWindow>(*setup, dispatcher, services);
        main->show();
        QTRY_VERIFY_WITH_TIMEOUT(main->connectButton->isEnabled() &&
                                     !main->link().defaultRepeater().empty(),
                                 20000);
        QTest::keyClicks(main->idEdit, QString::fromStdString(person.id));
        QTest::mouseClick(main->connectButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(firstFrameShown(openViewer()), 20000);
        QPointer<RemoteScreenWindow> viewer = openViewer();
        QTRY_COMPARE(main->connectPhase(), broker::ConnectPhase::Connected);

        // The partner's program ends (its server with it).
        person.repeater.clear();
        person.server.reset();
        SessionEndedNotice* notice = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT(
            (notice = viewer->findChild<SessionEndedNotice*>()) && notice->isVisible(), 10000);
        QVERIFY(viewer->isVisible());
        QVERIFY2(notice->reasonLabel->text().startsWith(
                     "Your partner ended the session, or the repeater closed it.\n\n"
                     "VNC connection failed!\n"),
                 qPrintable(notice->reasonLabel->text()));
        QVERIFY(!notice->reconnectButton->isVisibleTo(notice));  // no reconnects for this window
        QVERIFY(ui_test::saveScreenshot(*notice, "session_ended_notice"));
        QVERIFY(ui_test::saveScreenshot(*viewer, "session_ended_viewer"));
        QTest::mouseClick(notice->closeButton, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(main->connectPhase(), broker::ConnectPhase::Ended, 5000);
        QVERIFY(main->connectButton->isEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(main->viewerCount(), size_t(0), 5000);
        QVERIFY(!viewer || !viewer->isVisible());
    }

    // An own repeater whose name resolves only over IPv6 and that listens on ::1 only: the
    // repeater check reaches it over IPv6, and the connection record tells the viewer's socket
    // to use IPv6.
    void ipv6OnlyRepeaterReachesTheViewersSocket() {
        QTemporaryDir home, programDir;
        qputenv("LUMORA_HOME", home.path().toUtf8());
        const std::string keyFile = home.filePath("broker.pem").toStdString();
        servers::BrokerOptions b;
        b.repeater = "127.0.0.1";
        b.keyOut = keyFile;
        servers::Broker broker(b);
        servers::RepeaterOptions r;
        r.viewerPort = kRepeaterViewerPort;
        r.bindAddress = "::1";
        servers::Repeater repeater(r);
        std::atomic<int> bitsPerPixel{0};
        SupportedPerson person(broker, repeater.serverPort(), bitsPerPixel);
        QTimer pumpTimer;
        pumpTimer.setInterval(10);
        connect(&pumpTimer, &QTimer::timeout, &pumpTimer, [&person] { person.pump(); });
        person.start();
        pumpTimer.start();
        QTRY_VERIFY_WITH_TIMEOUT(!person.id.empty(), 20000);
        pumpTimer.stop();  // only the ID is needed: nobody serves a screen here

        auto setup = supporterSetup(home, programDir, broker.port(), keyFile,
                                    "Repeater=repeater6.test\n");
        QtDispatcher dispatcher;
        ui_test::NoProcesses processes;
        Ipv6OnlyResolver resolver;
        MainWindow::Services services;
        services.processes = &processes;
        services.resolver = &resolver;
        auto main = std::make_unique<MainWindow>(*setup, dispatcher, services);
        std::optional<ConnectionRecord> opened;
        main->setViewerOpener([&](std::unique_ptr<ConnectionRecord> bean) {
            opened = *bean;
            return std::unique_ptr<ViewerHandle>();
        });
        main->show();
        QTRY_VERIFY_WITH_TIMEOUT(main->connectButton->isEnabled() &&
                                     !main->link().defaultRepeater().empty(),
                                 20000);
        QTest::keyClicks(main->idEdit, QString::fromStdString(person.id));
        QTest::mouseClick(main->connectButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(opened.has_value(), 20000);
        QCOMPARE(opened->address, std::string("repeater6.test"));
        QVERIFY(opened->ipv6);
    }

private:
    static std::unique_ptr<broker::ProgramSetup> supporterSetup(const QTemporaryDir& home,
                                                                const QTemporaryDir& programDir,
                                                                int brokerPort,
                                                                const std::string& keyFile,
                                                                const std::string& extra) {
        QFile ini(home.filePath("tarnwick.ini"));
        if (!ini.open(QIODevice::WriteOnly)) return nullptr;
        ini.write(("[Tarnwick]\nHost=127.0.0.1\nPort=" + std::to_string(brokerPort) +
                   "\nBrokerKey=" + keyFile + "\n" + extra)
                      .c_str());
        ini.close();
        auto setup =
            std::make_unique<broker::ProgramSetup>(broker::ProgramSetup::prepare("C", false));
        setup->supportedEdition = false;
        setup->programFolder = programDir.path().toStdString() + "/";
        return setup;
    }
};

QTEST_MAIN(ConnectToPartnerTest)
#include "ConnectToPartnerTest.moc"
