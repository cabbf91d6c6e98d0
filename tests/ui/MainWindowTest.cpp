// The main window in both editions: texts of a non-English language, menu items per edition,
// branding, the ID box through real key events, the back key, and the partner connection flow
// against the development broker up to the connection record of the remote-screen window.
#include <QtTest>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCheckBox>
#include <QClipboard>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include <fstream>

#include "Broker.h"
#include "UiTestHelpers.h"
#include "app/QtDispatcher.h"
#include "app/MainWindow.h"
#include "app/ReportTableModel.h"
#include "app/ReportsWindow.h"
#include "app/SessionPanel.h"
#include "app/SettingsWindow.h"
#include "app/ProgressWindow.h"
#include "core/broker/ProgramArguments.h"
#include "support/TestSupport.h"
#include "core/broker/ProgramSetup.h"
#include "core/platform/HostInfo.h"
#include "core/platform/Process.h"
#include "core/util/Clock.h"
#include "core/util/DateTime.h"

namespace {

// Records the kills instead of ending processes; nothing runs. A program started without
// waiting gets ID 4242 and leads a group whose members the test sets (a server by default);
// ending the group empties it.
class FakeProcessRunner : public platform::ProcessRunner {
public:
    std::vector<std::pair<std::string, std::string>> killed;
    std::vector<platform::ProcessMatch> members = {{4243, "4243 x11vnc -ultradsm -nopw"}};
    platform::ProcessResult run(const std::string&, const std::string&, const std::string&,
                                bool wait) override {
        platform::ProcessResult result;
        if (!wait) result.pid = 4242;
        return result;
    }
    std::vector<platform::ProcessMatch> groupMembers(int group) override {
        return group == 4242 ? members : std::vector<platform::ProcessMatch>{};
    }
    void endGroup(int group) override {
        if (group == 4242) members.clear();
    }
    std::optional<platform::ProcessMatch> findProcess(const std::string&,
                                                      const std::string&) override {
        return std::nullopt;
    }
    int killProcesses(const std::string& name, const std::string& second) override {
        killed.emplace_back(name, second);
        return 0;
    }
};

// Wall clock under test control, for the back key's two-second rule.
class ManualClock : public util::Clock {
public:
    int64_t nowMs() override { return m_ms; }
    double nowDateTime() override { return 46000.5 + m_ms / 86400000.0; }
    void sleepMs(int64_t ms) override { m_ms += ms; }
    void advance(int64_t ms) { m_ms += ms; }

private:
    int64_t m_ms = 0;
};

// A remote-screen window as the main window sees it.
struct FakeViewer : ViewerHandle {
    explicit FakeViewer(std::unique_ptr<ConnectionRecord> b, bool& closedFlag)
        : bean(std::move(b)), closed(closedFlag) {}
    const ConnectionRecord& connectionRecord() const override { return *bean; }
    bool canBeFreed() const override { return closed; }
    bool frameShown() const override { return true; }  // the partner's screen shows at once
    void showWhoEnded(broker::SessionEnder who) override { endedBy = who; }
    std::unique_ptr<ConnectionRecord> bean;
    bool& closed;  // not owned; the test keeps it
    std::optional<broker::SessionEnder> endedBy;  // the broker's answer, once it came
};

// A remote-screen window whose connecting phase and closing the test drives.
struct DrivenViewer : ViewerHandle {
    struct State {
        bool shown = false;   // the partner's screen has been shown
        bool closed = false;  // cancelled, or closed after the session
    };
    DrivenViewer(std::unique_ptr<ConnectionRecord> b, const State& s)
        : bean(std::move(b)), state(s) {}
    const ConnectionRecord& connectionRecord() const override { return *bean; }
    bool canBeFreed() const override { return state.closed; }
    bool frameShown() const override { return state.shown; }
    std::unique_ptr<ConnectionRecord> bean;
    const State& state;  // not owned; the test keeps it
};

// A broker stand-in that accepts connections and never says a word.
class SilentBroker {
public:
    SilentBroker() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), len);
        ::listen(m_fd, 8);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
    }
    ~SilentBroker() {
        for (int fd : m_accepted) ::close(fd);
        ::close(m_fd);
    }
    int port() const { return m_port; }
    // Connections accepted so far (takes those waiting).
    int accepted() {
        for (int fd; (fd = ::accept4(m_fd, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;)
            m_accepted.push_back(fd);
        return static_cast<int>(m_accepted.size());
    }
    // The last accepted connection is still open at the client's end.
    bool lastStillOpen() const {
        char c;
        const ssize_t n = ::recv(m_accepted.back(), &c, 1, MSG_PEEK);
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

private:
    int m_fd = -1;
    int m_port = 0;
    std::vector<int> m_accepted;
};

QStringList visibleMenuItems(const MainWindow& w) {
    QStringList items;
    for (int i = 0; i < w.menuList->count(); ++i)
        if (!w.menuList->item(i)->isHidden()) items << w.menuList->item(i)->text();
    return items;
}

// The text of the information box once it shows; the box is closed.
QString takeMessage() {
    auto* box = ui_test::waitForModal<QMessageBox>(15000);
    if (box == nullptr) return "<no message>";
    const QString text = box->text();
    box->close();
    QTest::qWait(1);
    return text;
}

}  // namespace

class MainWindowTest : public QObject {
    Q_OBJECT

private:
    // A per-user folder with a configuration for the development broker (when one runs) and a
    // program folder of its own for branding files.
    std::unique_ptr<broker::ProgramSetup> makeSetup(const QString& locale, bool userVersion,
                                                    const std::string& extraConfig = "",
                                                    int brokerPort = 0) {
        std::string ini = "[Tarnwick]\nHost=127.0.0.1\n";
        if (m_broker) {
            const int port = brokerPort != 0 ? brokerPort : m_broker->port();
            ini += "Port=" + std::to_string(port) + "\nBrokerKey=" + m_keyFile + "\n";
        }
        ini += extraConfig;
        QFile file(m_home->filePath("tarnwick.ini"));
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(ini.c_str());
        file.close();
        auto setup = std::make_unique<broker::ProgramSetup>(
            broker::ProgramSetup::prepare(locale.toStdString(), false));
        setup->supportedEdition = userVersion;
        setup->programFolder = m_programDir->path().toStdString() + "/";
        return setup;
    }

    std::unique_ptr<MainWindow> makeWindow(broker::ProgramSetup& setup,
                                         util::Clock* clock = nullptr) {
        MainWindow::Services services;
        services.processes = &m_processes;
        services.clock = clock;
        return std::make_unique<MainWindow>(setup, m_dispatcher, services);
    }

    // `port` 0 takes a free one; a broker started again on its old port keeps its key.
    void startBroker(const std::string& minVersion = "1.0",
                     const std::string& repeater = "relay.lumora.invalid", int port = 0) {
        servers::BrokerOptions o;
        o.minVersion = minVersion;
        o.repeater = repeater;
        o.port = port;
        m_keyFile = m_home->filePath("broker.pem").toStdString();
        o.keyOut = m_keyFile;
        o.keyFile = m_home->filePath("broker-private.pem").toStdString();
        m_broker = std::make_unique<servers::Broker>(o);
    }

    // A supported person's window that has received its ID from the broker.
    std::unique_ptr<MainWindow> partnerWithId(broker::ProgramSetup& setup, QString& shownId) {
        auto partner = makeWindow(setup);
        partner->show();
        if (!QTest::qWaitFor([&] { return !partner->link().connectionId().empty(); }, 20000))
            return nullptr;
        shownId = partner->idEdit->text();
        return partner;
    }

    QtDispatcher m_dispatcher;
    FakeProcessRunner m_processes;
    std::unique_ptr<QTemporaryDir> m_home;
    std::unique_ptr<QTemporaryDir> m_programDir;
    std::unique_ptr<servers::Broker> m_broker;
    std::string m_keyFile;

private slots:
    void init() {
        m_home = std::make_unique<QTemporaryDir>();
        m_programDir = std::make_unique<QTemporaryDir>();
        qputenv("LUMORA_HOME", m_home->path().toUtf8());
        m_processes.killed.clear();
        m_processes.members = FakeProcessRunner().members;
        setApplicationTerminating(false);
    }

    void cleanup() {
        ui_test::closeModals();
        m_broker.reset();
        setApplicationTerminating(false);
    }

    void supporterEditionInGerman() {
        auto setup = makeSetup("de_AT.UTF-8", false);
        auto w = makeWindow(*setup);
        w->show();
        w->startupTimer->stop();  // no broker in this test

        QCOMPARE(w->windowTitle(), QString("Lumora connect...   (v2.5)"));
        QCOMPARE(w->size(), QSize(300, 352));
        QCOMPARE(w->productLabel->text(), QString("Tarnwick Lumora"));
        QCOMPARE(w->connectButton->text(), QString("Verbinden..."));
        QCOMPARE(w->infoLabel->text(),
                 QString("Bitte fragen Sie die Verbindungsnummer Ihres Partners ein und klicken "
                         "sie auf \"Verbinden...\""));
        QCOMPARE(w->exitButton->toolTip(), QString("Beenden"));
        QVERIFY(w->remoteControlCheck->isHidden());
        QVERIFY(w->fileTransferCheck->isHidden());
        QVERIFY(w->refreshIdButton->isHidden());
        QVERIFY(!w->idEdit->isReadOnly());
        QCOMPARE(w->idEdit->text(), QString());
        QCOMPARE(visibleMenuItems(*w),
                 QStringList({"Settings", "Reports", QString::fromUtf8("Open Recording\u2026")}));

        // The menu opens under the title row with its shadow; a click on the shadow closes it.
        QTest::mouseClick(w->menuButton, Qt::LeftButton);
        QVERIFY(w->menuPanel->isVisible());
        QVERIFY(w->shadow->isVisible());
        QVERIFY(w->menuPanel->geometry().top() > w->topBar->geometry().bottom());
        QVERIFY(w->menuPanel->width() <= 280);
        QVERIFY(ui_test::saveScreenshot(*w, "main_supporter_menu"));
        QTest::mouseClick(w->shadow, Qt::LeftButton, {}, QPoint(10, 300));
        QVERIFY(w->shadow->isHidden());
        QTRY_VERIFY(w->menuPanel->isHidden());

        QTest::keyClicks(w->idEdit, "123456789");
        QVERIFY(ui_test::saveScreenshot(*w, "main_supporter"));
    }

    void supportedPersonEditionWithBranding() {
        QFile brand(m_programDir->filePath("brand.ini"));
        brand.open(QIODevice::WriteOnly);
        brand.write("[BRAND]\nwindow_caption=Acme help\ntitle=Acme Support\n"
                    "text_user=Read us the number\ntext_admin=not this one\nTEXT_COLOR=Navy\n");
        brand.close();
        QImage picture(120, 40, QImage::Format_RGB32);
        picture.fill(Qt::red);
        QVERIFY(picture.save(m_programDir->filePath("bckgrnd.png")));

        auto setup = makeSetup("en_GB.UTF-8", true);
        auto w = makeWindow(*setup);
        w->show();
        w->startupTimer->stop();

        QCOMPARE(w->windowTitle(), QString("Acme help   (v2.5)"));
        QCOMPARE(w->productLabel->text(), QString("Acme Support"));
        QCOMPARE(w->infoLabel->text(), QString("Read us the number"));
        QCOMPARE(w->infoLabel->palette().color(QPalette::WindowText), QColor(0, 0, 0x80));
        QCOMPARE(w->pictureLabel->pixmap().toImage().pixelColor(
                     w->pictureLabel->pixmap().width() / 2, 5),
                 QColor(Qt::red));
        QCOMPARE(w->remoteControlCheck->text(), QString("Remote&Control"));
        QCOMPARE(w->fileTransferCheck->toolTip(), QString("FileTransfer"));
        QVERIFY(w->remoteControlCheck->isVisible());
        QVERIFY(w->connectButton->isHidden());
        QVERIFY(w->refreshIdButton->isVisible());
        QVERIFY(w->idEdit->isReadOnly());
        QCOMPARE(w->exitButton->toolTip(), QString("Exit"));
        // No service and no video driver here: nothing is left to offer, so no menu button.
        QCOMPARE(visibleMenuItems(*w), QStringList());
        QVERIFY(w->menuButton->isHidden());
        // Typing does not change the own ID.
        QTest::keyClicks(w->idEdit, "42");
        QCOMPARE(w->idEdit->text(), QString());
        w->idEdit->setText("123456789");
        QVERIFY(ui_test::saveScreenshot(*w, "main_supported_person"));
    }

    // The menu by keyboard: Space opens it with the first item current and the keyboard in
    // it, arrows move, Tab stays inside, Escape closes it and gives the focus back to the
    // button; Enter chooses. Tab order runs top to bottom; the window has no maximise button.
    void menuAndFocusByKeyboard() {
        auto setup = makeSetup("C", false);
        auto w = makeWindow(*setup);
        SettingsWindow settings(setup->config, setup->privateFolder);
        ReportsWindow reports;
        w->setWindows(settings, reports);
        w->show();
        w->startupTimer->stop();
        QVERIFY(QTest::qWaitForWindowActive(w.get()));
        QVERIFY(w->windowFlags().testFlag(Qt::CustomizeWindowHint));
        QVERIFY(!w->windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
        QVERIFY(w->windowFlags().testFlag(Qt::WindowMinimizeButtonHint));

        w->menuButton->setFocus();
        QStringList order;
        for (int i = 0; i < 4; ++i) {
            order << QApplication::focusWidget()->objectName();
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        }
        // The exit icon never takes the focus, so a Space cannot quit.
        QCOMPARE(order, QStringList({"menuButton", "idEdit", "connectButton", "menuButton"}));

        w->menuButton->setFocus();
        QTest::keyClick(w->menuButton, Qt::Key_Space);
        QVERIFY(w->menuOpen());
        QCOMPARE(QApplication::focusWidget(), w->menuList);
        QCOMPARE(w->menuList->currentItem(), w->settingsItem);
        QTest::keyClick(w->menuList, Qt::Key_Down);
        QCOMPARE(w->menuList->currentItem(), w->reportsItem);
        QTest::keyClick(w->menuList, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), w->menuList);
        QTest::keyClick(w->menuList, Qt::Key_Escape);
        QVERIFY(!w->menuOpen());
        QVERIFY(!w->shadow->isVisible());
        QCOMPARE(QApplication::focusWidget(), w->menuButton);

        QTest::keyClick(w->menuButton, Qt::Key_Space);
        QCOMPARE(w->menuList->currentItem(), w->settingsItem);  // opens on the first again
        QTest::keyClick(w->menuList, Qt::Key_Return);
        QVERIFY(!w->menuOpen());
        QTRY_VERIFY(settings.isVisible());
        settings.close();
    }

    // While a supporter is connected the supported person sees the panel on top, with the
    // supporter's computer name and what they may do; the instruction says a session runs;
    // End session ends the helper and the server at once, and the supported person is told
    // that the session has ended before the program closes.
    void supportedPersonSeesTheSessionAndEndsIt() {
        startBroker();
        auto partnerSetup = makeSetup("C", true);
        QString shownId;
        auto partner = partnerWithId(*partnerSetup, shownId);
        QVERIFY(partner);
        const std::string id = partner->link().connectionId();
        partner->remoteControlCheck->setChecked(false);  // watching only

        auto setup = makeSetup("C", false);
        auto w = makeWindow(*setup);
        bool closed = false;
        FakeViewer* viewer = nullptr;
        w->setViewerOpener([&](std::unique_ptr<ConnectionRecord> bean) {
            auto opened = std::make_unique<FakeViewer>(std::move(bean), closed);
            viewer = opened.get();
            return opened;
        });
        w->show();
        w->startupTimer->stop();
        QTest::keyClicks(w->idEdit, QString::fromStdString(id));
        QTest::mouseClick(w->connectButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(partner->sessionPanel() != nullptr, 20000);
        SessionPanel& panel = *partner->sessionPanel();
        QVERIFY(!panel.isVisible());  // nobody has reached the server yet

        const std::string log = partnerSetup->homeFolder + "x11vnc_session.log";
        std::ofstream(log, std::ios::app) << "14/12/2026 21:38:52 Client Protocol Version 3.8\n";
        panel.pollServer();
        QVERIFY(panel.isVisible());
        QVERIFY(panel.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        QCOMPARE(panel.supporterLabel->text(),
                 "Connected: " + SessionPanel::supporterText(platform::computerName()));
        QCOMPARE(panel.accessLabel->text(), QString("Can only see your screen, and transfer files."));
        QVERIFY(partner->infoLabel->text().startsWith("A supporter is connected"));

        // The supporter's recording reaches the partner's link, which stays open while the
        // session runs, and the panel says so while it lasts.
        QVERIFY(!panel.recordingLabel->isVisible());
        w->link().announceRecording(id, true);
        QTRY_VERIFY_WITH_TIMEOUT(panel.recordingLabel->isVisible(), 5000);
        QCOMPARE(panel.recordingLabel->text(),
                 QString("Your supporter is recording this session."));
        w->link().announceRecording(id, false);
        QTRY_VERIFY_WITH_TIMEOUT(!panel.recordingLabel->isVisible(), 5000);
        // The helper's lines when the supporter's data stops and when it comes again: the
        // panel says so and stays, and the session still counts as running.
        const QString running = panel.titleLabel->text();
        std::ofstream(log, std::ios::app)
            << "lumora-dsm-helper: no data from the viewer for 3 s, waiting\n";
        panel.pollServer();
        QCOMPARE(panel.titleLabel->text(),
                 QString("The connection to your supporter was lost, retrying..."));
        QVERIFY(panel.isVisible());
        QVERIFY(panel.supporterConnected());
        QVERIFY(partner->infoLabel->text().startsWith("A supporter is connected"));
        std::ofstream(log, std::ios::app) << "lumora-dsm-helper: data from the viewer again\n";
        panel.pollServer();
        QCOMPARE(panel.titleLabel->text(), running);
        QVERIFY(panel.isVisible());

        // While the session runs, the exit icon of either side asks first; No keeps the
        // session, and the focus does not rest on the icon.
        for (MainWindow* window : {partner.get(), w.get()}) {
            QString question;
            ui_test::answerWhenShown<QMessageBox>([&question](QMessageBox* box) {
                question = box->text();
                box->button(QMessageBox::No)->click();
            });
            QTest::mouseClick(window->exitButton, Qt::LeftButton);
            QCOMPARE(question, QString("A session is running. Quit and end it?"));
            QVERIFY(window->isVisible());
            QVERIFY(QApplication::focusWidget() != window->exitButton);
        }
        QVERIFY(panel.isVisible());

        m_processes.killed.clear();
        QTest::mouseClick(panel.endButton, Qt::LeftButton);
        QVERIFY(!panel.isVisible());
        // This ID's helper (and the launch's own process group); never every server of the
        // account, which would end another instance's session.
        QVERIFY(!m_processes.killed.empty());
        for (const auto& kill : m_processes.killed)
            QCOMPARE(kill, std::make_pair(std::string("ultra"), "-id " + id));
        QVERIFY(m_processes.members.empty());
        QCOMPARE(takeMessage(), QString("The support session has ended. The program closes now."));
        QTRY_COMPARE_WITH_TIMEOUT(m_broker->commandCount("LUMORA_ID_DEL"), 1, 5000);
        // The partner said it ended the session before the server went (and only once, also
        // when the program closes after it): the supporter's window is told so when it asks.
        QCOMPARE(m_broker->lastCommand("LUMORA_USER_SESSION_END"), "LUMORA_USER_SESSION_END;" + id);
        QCOMPARE(m_broker->commandCount("LUMORA_USER_SESSION_END"), 1);
        QVERIFY(viewer != nullptr);
        w->link().askWhoEndedSession(id);
        QTRY_VERIFY_WITH_TIMEOUT(viewer->endedBy.has_value(), 5000);
        QCOMPARE(*viewer->endedBy, broker::SessionEnder::Partner);
        closed = true;
    }

    void idBoxFiltersAndGroups_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("shown");
        QTest::newRow("nine digits") << "123456789" << "123 456 789";
        QTest::newRow("eleven digits keep nine") << "12345678901" << "123 456 789";
        QTest::newRow("seven digits") << "1234567" << "123 456 7";
        QTest::newRow("letters and blanks refused") << "12a 3-4x5" << "123 45";
    }

    void idBoxFiltersAndGroups() {
        QFETCH(QString, typed);
        QFETCH(QString, shown);
        auto setup = makeSetup("C", false);
        auto w = makeWindow(*setup);
        w->show();
        w->startupTimer->stop();
        QTest::keyClicks(w->idEdit, typed);
        QCOMPARE(w->idEdit->text(), shown);
    }

    void idBoxPastingAndCaret() {
        auto setup = makeSetup("C", false);
        auto w = makeWindow(*setup);
        w->show();
        w->startupTimer->stop();
        w->activateWindow();
        w->idEdit->setFocus();

        QGuiApplication::clipboard()->setText("12-34.56 78 9");
        QTest::keyClick(w->idEdit, Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(w->idEdit->text(), QString("123 456 789"));

        // A digit typed with the caret in the middle goes to the end.
        w->idEdit->clear();
        QTest::keyClicks(w->idEdit, "1234");
        QTest::keyClick(w->idEdit, Qt::Key_Home);
        QTest::keyClicks(w->idEdit, "5");
        QCOMPARE(w->idEdit->text(), QString("123 45"));
        // Backspace still edits.
        QTest::keyClick(w->idEdit, Qt::Key_Backspace);
        QCOMPARE(w->idEdit->text(), QString("123 4"));
    }

    void wrongLengthGivesTheLanguagesMessageAndSendsNothing() {
        startBroker();
        auto setup = makeSetup("fr_FR.UTF-8", false);
        auto w = makeWindow(*setup);
        w->show();
        w->startupTimer->stop();
        QTest::keyClicks(w->idEdit, "12345678");
        QTest::keyClick(w->idEdit, Qt::Key_Return);
        QCOMPARE(takeMessage(),
                 QString("Erreur ! Le numéro saisi doit avoir une longueur de 9 chiffres."));
        QVERIFY(w->connectButton->isEnabled());
        QVERIFY(w->toastLabel->isHidden());
        QTest::qWait(200);
        QCOMPARE(m_broker->connectionsAccepted(), 0);
    }

    void connectToPartnerOpensViewerWithRecord() {
        startBroker();
        auto partnerSetup = makeSetup("C", true);
        QString shownId;
        auto partner = partnerWithId(*partnerSetup, shownId);
        QVERIFY(partner);
        const std::string id = partner->link().connectionId();
        QCOMPARE(shownId.remove(' ').toStdString(), id);
        QCOMPARE(shownId.size(), 9);
        QCOMPARE(partner->idEdit->text().size(), 11);  // grouped "123 456 789"

        auto setup = makeSetup("C", false, "Color=0\nEncoding=5\nLocalInputEnabled=0\n");
        auto w = makeWindow(*setup);
        std::vector<std::unique_ptr<ConnectionRecord>> opened;
        bool closed = false;
        w->setViewerOpener([&](std::unique_ptr<ConnectionRecord> bean) {
            opened.push_back(std::make_unique<ConnectionRecord>(*bean));
            return std::make_unique<FakeViewer>(std::move(bean), closed);
        });
        w->show();
        w->startupTimer->stop();  // the click itself brings the link up
        QTest::keyClicks(w->idEdit, QString::fromStdString(id));
        QTest::mouseClick(w->connectButton, Qt::LeftButton);

        QTRY_COMPARE_WITH_TIMEOUT(opened.size(), size_t(1), 20000);
        QCOMPARE(w->toastLabel->text(), QString("Connecting..."));
        QVERIFY(!w->connectButton->isEnabled());  // back after 8 seconds
        const ConnectionRecord& bean = *opened.front();
        QCOMPARE(bean.address, std::string("relay.lumora.invalid"));
        QCOMPARE(bean.port, 5901);
        QCOMPARE(bean.password, std::string());
        QCOMPARE(bean.repeaterId, id);
        QVERIFY(bean.repeaterPublic);
        QCOMPARE(bean.colorModel, C256);  // full colour is not offered on a public repeater
        QCOMPARE(bean.encoding, 5);
        QCOMPARE(bean.scaleMode, 2);
        QVERIFY(!bean.localInputEnabled);
        QVERIFY(bean.secureVnc);
        // The partner runs 2.5, which checks the supporter's key.
        QVERIFY(!bean.clientAuthKey.empty());
        QCOMPARE(bean.clientAuthKey, w->link().clientAuthPrivateKey());
        QCOMPARE(m_broker->commandCount("LUMORA_ADMIN_REPEATER_SET"), 1);
        QCOMPARE(w->viewerCount(), size_t(1));

        // The window closes: the housekeeping tick frees it, deletes its ID at the broker and
        // stops the link.
        closed = true;
        w->startupTimer->start();
        QTRY_COMPARE_WITH_TIMEOUT(w->viewerCount(), size_t(0), 5000);
        QTRY_COMPARE_WITH_TIMEOUT(m_broker->commandCount("LUMORA_ID_DEL"), 1, 5000);
        QVERIFY(!w->receiveTimer->isActive());

        // The supported person leaves: its ID is deleted and its helper processes are ended.
        m_processes.killed.clear();
        partner->close();
        QTRY_COMPARE_WITH_TIMEOUT(m_broker->commandCount("LUMORA_ID_DEL"), 2, 5000);
        QCOMPARE(m_processes.killed.size(), size_t(1));
        QCOMPARE(m_processes.killed.front().first, std::string("ultra"));
        QCOMPARE(m_processes.killed.front().second, "-id " + id);
    }

    // "Full" colour from the settings reaches the record when the partner is reached through
    // the own repeater, even where that runs on the host the broker names as its repeater.
    void fullColourThroughOwnRepeaterOnBrokersHost() {
        startBroker("1.0", "127.0.0.1");
        auto partnerSetup = makeSetup("C", true);
        QString shownId;
        auto partner = partnerWithId(*partnerSetup, shownId);
        QVERIFY(partner);
        const std::string id = partner->link().connectionId();

        auto setup = makeSetup("C", false, "Color=0\nUseOwnRepeaterOnly=1\nRepeater=127.0.0.1\n");
        auto w = makeWindow(*setup);
        std::vector<std::unique_ptr<ConnectionRecord>> opened;
        bool closed = false;
        w->setViewerOpener([&](std::unique_ptr<ConnectionRecord> bean) {
            opened.push_back(std::make_unique<ConnectionRecord>(*bean));
            return std::make_unique<FakeViewer>(std::move(bean), closed);
        });
        w->show();
        w->startupTimer->stop();
        QTest::keyClicks(w->idEdit, QString::fromStdString(id));
        QTest::mouseClick(w->connectButton, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(opened.size(), size_t(1), 20000);
        QCOMPARE(opened.front()->address, std::string("127.0.0.1"));
        QVERIFY(!opened.front()->repeaterPublic);
        QCOMPARE(opened.front()->colorModel, C24bit);
        closed = true;
    }

    void unknownIdShowsInvalidMessage() {
        startBroker();
        auto setup = makeSetup("C", false);
        auto w = makeWindow(*setup);
        bool opened = false;
        w->setViewerOpener([&](std::unique_ptr<ConnectionRecord>) {
            opened = true;
            return std::unique_ptr<ViewerHandle>();
        });
        w->show();
        QTRY_VERIFY_WITH_TIMEOUT(!w->link().defaultRepeater().empty(), 20000);
        QTest::keyClicks(w->idEdit, "999 999 999");
        QTest::keyClick(w->idEdit, Qt::Key_Enter);
        QCOMPARE(takeMessage(), QString("Sorry, this connection ID is invalid."));
        QVERIFY(!opened);
        QCOMPARE(w->idEdit->text(), QString("999 999 999"));  // nothing typed is lost
    }

    void connectArgumentPressesConnectOnceTheBrokerAnswers() {
        QCOMPARE(broker::parseProgramArguments({"--connect", "123 456 789"}).connectId,
                 std::optional<std::string>("123 456 789"));
        QCOMPARE(broker::parseProgramArguments({"--connect=123456789"}).connectId,
                 std::optional<std::string>("123456789"));
        QCOMPARE(testing_support::thrownMessage(
                     [] { broker::parseProgramArguments({"--connect"}); }),
                 std::string("--connect needs a value"));
        QCOMPARE(broker::parseProgramArguments({}).connectId, std::nullopt);

        startBroker();
        auto partnerSetup = makeSetup("C", true);
        QString shownId;
        auto partner = partnerWithId(*partnerSetup, shownId);
        QVERIFY(partner);

        auto setup = makeSetup("C", false);
        auto w = makeWindow(*setup);
        std::string openedId;
        w->setViewerOpener([&](std::unique_ptr<ConnectionRecord> bean) {
            openedId = bean->repeaterId;
            return std::unique_ptr<ViewerHandle>();
        });
        w->connectWhenReady(partner->link().connectionId());
        QCOMPARE(w->idEdit->text(), shownId);
        w->show();  // the first housekeeping tick starts the link
        QTRY_COMPARE_WITH_TIMEOUT(openedId, partner->link().connectionId(), 20000);
        QCOMPARE(m_broker->commandCount("LUMORA_ADMIN_REPEATER_SET"), 1);
    }

    void idRefreshAsksForANewId() {
        startBroker();
        auto setup = makeSetup("C", true);
        QString shownId;
        auto w = partnerWithId(*setup, shownId);
        QVERIFY(w);
        const std::string oldId = w->link().connectionId();

        // The click waits about five seconds while the new ID arrives.
        QTest::mouseClick(w->refreshIdButton, Qt::LeftButton);
        QCOMPARE(m_broker->commandCount("LUMORA_ID_DEL"), 1);
        QCOMPARE(m_broker->commandCount("LUMORA_USER_CONNECT_REQ"), 2);
        const std::string newId = w->link().connectionId();
        QVERIFY(!newId.empty());
        QVERIFY(newId != oldId);
        QCOMPARE(w->idEdit->text().remove(' ').toStdString(), newId);
        QVERIFY(w->refreshIdButton->isVisible());
        QVERIFY(!w->startupTimer->isActive());
    }

    void reportsMenuAsksThenRequestsTheReport() {
        startBroker();
        auto setup = makeSetup("C", false);
        auto w = makeWindow(*setup);
        SettingsWindow settings(setup->config, setup->privateFolder);
        ReportsWindow reports;
        w->setWindows(settings, reports);
        w->show();
        QTRY_VERIFY_WITH_TIMEOUT(!w->link().defaultRepeater().empty(), 20000);

        QString question;
        ui_test::answerWhenShown<QMessageBox>([&question](QMessageBox* box) {
            question = box->text();
            box->button(QMessageBox::Yes)->click();
        });
        w->showMenu("main");
        QTest::mouseClick(w->menuList->viewport(), Qt::LeftButton, {},
                          w->menuList->visualItemRect(w->reportsItem).center());
        QVERIFY(!w->menuOpen());
        QTRY_COMPARE_WITH_TIMEOUT(m_broker->commandCount("GET_REPORT"), 1, 10000);
        QCOMPARE(question, QString("Would you like to start the reporting ?"));
        QTRY_VERIFY(reports.isVisible());
        QCOMPARE(reports.windowTitle(), QString("Reports"));
        QCOMPARE(reports.reportTypeLabel->text(), QString("Report type: Lumora connections"));
        QCOMPARE(reports.reportName, std::string("lumora_conn_log"));
        QTRY_VERIFY_WITH_TIMEOUT(w->m_report.has_value(), 10000);
        QVERIFY(w->m_report->columnIndex("Partner_ID") >= 0);
        // The reply fills the reports window; the local-time option is read from its menu.
        QCOMPARE(reports.model()->columnCount(), static_cast<int>(w->m_report->columns.size()));
        QCOMPARE(reports.model()->rowCount(), static_cast<int>(w->m_report->rows.size()));
        // Checked at start, so the broker's CET time column arrives as local time.
        QVERIFY(w->m_report->columnIndex("Start_Time(Local)") >= 0);
        QVERIFY(w->reportUseLocalTime());
        reports.useLocalTimeAction()->trigger();
        QVERIFY(!w->reportUseLocalTime());
    }

    void closingDeletesKeyFilesUpToLogLevelThree_data() {
        QTest::addColumn<int>("logLevel");
        QTest::addColumn<bool>("kept");
        QTest::newRow("level 3 deletes") << 3 << false;
        QTest::newRow("level 4 keeps them for inspection") << 4 << true;
    }

    void closingDeletesKeyFilesUpToLogLevelThree() {
        QFETCH(int, logLevel);
        QFETCH(bool, kept);
        auto setup = makeSetup("C", true, "Log=" + std::to_string(logLevel) + "\n");
        const std::vector<std::string> files = {setup->clientAuthPublicKeyFile,
                                                setup->clientAuthPrivateKeyFile,
                                                setup->launchScriptFile};
        for (const std::string& f : files) {
            QFile file(QString::fromStdString(f));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        auto w = makeWindow(*setup);
        w->show();
        w->startupTimer->stop();
        // The old-version reply asks the window to close; closeRequestTimer does it.
        w->requestClose();
        QTRY_VERIFY(!w->isVisible());
        for (const std::string& f : files) QCOMPARE(QFile::exists(QString::fromStdString(f)), kept);
        QVERIFY(m_processes.killed.empty());  // no ID, nothing to end
    }

    // The broker refuses this version: its message stays until the user closes it, and only
    // then does the program end.
    void oldVersionMessageStaysUntilTheUserClosesIt() {
        startBroker("99.0");
        auto setup = makeSetup("C", true);
        auto w = makeWindow(*setup);
        w->show();
        QPointer<QMessageBox> box = ui_test::waitForModal<QMessageBox>(20000);
        QVERIFY(box != nullptr);
        QCOMPARE(box->text(),
                 QString("Sorry, your version is old. Please download a newer version."));
        QTest::qWait(2000);  // several turns of the close-request timer
        QVERIFY(w->isVisible());
        QVERIFY(box && box->isVisible());
        QVERIFY(!applicationTerminating());
        box->button(QMessageBox::Ok)->click();
        QTRY_VERIFY(!w->isVisible());
        QVERIFY(applicationTerminating());
    }

    void backKeyTwiceWithinTwoSecondsCloses() {
        ManualClock clock;
        auto setup = makeSetup("C", true);
        auto w = makeWindow(*setup, &clock);
        w->show();
        w->startupTimer->stop();

        QTest::keyRelease(w.get(), Qt::Key_Back);
        QVERIFY(w->toastLabel->isVisible());
        QCOMPARE(w->toastLabel->text(), QString("Press once again to exit!"));
        w->toastLabel->hide();
        clock.advance(2500);
        QTest::keyRelease(w.get(), Qt::Key_Back);
        QVERIFY(w->isVisible());
        QVERIFY(w->toastLabel->isVisible());

        // With the menu open the back key only closes the menu.
        clock.advance(1500);
        w->showMenu("main");
        QTest::keyRelease(w.get(), Qt::Key_Back);
        QVERIFY(!w->menuOpen());
        QVERIFY(w->isVisible());

        QTest::keyRelease(w.get(), Qt::Key_Back);
        QVERIFY(!w->isVisible());
    }

    // With a broker that accepts and never greets, the start-up's probe waits for its read
    // time-out on the link's task: the window keeps turning its event loop, shows that it is
    // connecting, offers no Connect, and Exit returns while the probe is still waiting.
    void silentBrokerLeavesTheWindowResponsive() {
        SilentBroker silent;
        startBroker();  // only for its public key
        auto setup = makeSetup("C", false, "", silent.port());
        auto w = makeWindow(*setup);
        int ticks = 0;
        QTimer ticker;
        ticker.setInterval(10);
        connect(&ticker, &QTimer::timeout, &ticker, [&ticks] { ++ticks; });
        ticker.start();
        w->show();
        QTRY_VERIFY_WITH_TIMEOUT(silent.accepted() == 1, 20000);
        QTRY_COMPARE(w->linkStatusLabel->text(), QString("Connecting to the server..."));
        QVERIFY(!w->connectButton->isEnabled());
        QVERIFY(ui_test::saveScreenshot(*w, "main_link_connecting"));

        const int before = ticks;
        QTest::keyClicks(w->idEdit, "123456789");
        QTest::keyClick(w->idEdit, Qt::Key_Return);  // Connect: refused while no link
        QCOMPARE(w->connectPhase(), broker::ConnectPhase::Idle);
        w->close();  // Exit
        QTest::qWait(100);
        QVERIFY(ticks > before);
        // Neither call waited for the probe: it is still waiting for its greeting.
        QVERIFY(silent.lastStillOpen());
        QCOMPARE(silent.accepted(), 1);
        w.reset();  // the link's end stops the probe
        QVERIFY(!silent.lastStillOpen());
    }

    // "Connect to partner" follows the connection phases: disabled while the broker is asked
    // and while the window connects, and enabled again at every end - Cancel in the progress
    // window, a partner that leaves after a short session (also when the window is freed and
    // the link stopped), a missing repeater; after ID_BAD, and after ID_BUSY for a partner
    // already in a session, it returns by the 8-second rule.
    void connectReturnsAtEveryEndOfARequest() {
        startBroker();
        auto partnerSetup = makeSetup("C", true);
        QString shownId;
        auto partner = partnerWithId(*partnerSetup, shownId);
        QVERIFY(partner);
        const QString id = QString::fromStdString(partner->link().connectionId());

        ManualClock clock;
        auto setup = makeSetup("C", false);
        auto w = makeWindow(*setup, &clock);
        DrivenViewer::State viewer;
        w->setViewerOpener([&](std::unique_ptr<ConnectionRecord> bean) {
            viewer = {};
            return std::make_unique<DrivenViewer>(std::move(bean), viewer);
        });
        w->show();
        QTRY_COMPARE_WITH_TIMEOUT(w->linkStatusLabel->text(), QString("Connected to the server."),
                                  20000);
        QVERIFY(w->connectButton->isEnabled());
        QVERIFY(ui_test::saveScreenshot(*w, "main_link_ready"));
        w->idEdit->setText(id);
        auto press = [&] {
            QTest::mouseClick(w->connectButton, Qt::LeftButton);
            QCOMPARE(w->connectPhase(), broker::ConnectPhase::AskingBroker);
            QVERIFY(!w->connectButton->isEnabled());
            QTRY_COMPARE_WITH_TIMEOUT(w->connectPhase(), broker::ConnectPhase::Connecting, 10000);
            QVERIFY(!w->connectButton->isEnabled());
        };

        // Cancel in the progress window: the window closes before its first frame. The partner
        // keeps waiting with its ID: freeing the window gives nothing back.
        press();
        viewer.closed = true;
        QTRY_COMPARE(w->connectPhase(), broker::ConnectPhase::Ended);
        QVERIFY(w->connectButton->isEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(w->viewerCount(), size_t(0), 5000);
        w->link().waitForJobs();
        QCOMPARE(m_broker->commandCount("LUMORA_ID_DEL"), 0);
        const auto live = m_broker->knownIds();
        QVERIFY(std::find(live.begin(), live.end(), id.toStdString()) != live.end());

        // A short session with another partner: the screen shows, the partner leaves, the
        // window is freed (its ID given back) and the link stopped; no 8 seconds pass (the
        // clock stands still).
        auto partnerSetup2 = makeSetup("C", true);
        auto partner2 = partnerWithId(*partnerSetup2, shownId);
        QVERIFY(partner2);
        w->idEdit->setText(QString::fromStdString(partner2->link().connectionId()));
        press();
        viewer.shown = true;
        QTRY_COMPARE(w->connectPhase(), broker::ConnectPhase::Connected);
        QVERIFY(w->connectButton->isEnabled());  // another partner may be helped meanwhile
        viewer.closed = true;
        QTRY_COMPARE(w->connectPhase(), broker::ConnectPhase::Ended);
        QTRY_COMPARE_WITH_TIMEOUT(w->viewerCount(), size_t(0), 5000);
        QTRY_COMPARE_WITH_TIMEOUT(m_broker->commandCount("LUMORA_ID_DEL"), 1, 5000);
        // Only the second partner's ID was given back.
        const auto stillLive = m_broker->knownIds();
        QVERIFY(std::find(stillLive.begin(), stillLive.end(), id.toStdString()) != stillLive.end());
        QTRY_VERIFY(!w->receiveTimer->isActive());
        QVERIFY(w->connectButton->isEnabled());

        // An unknown ID (the link reopens for it): the message, and the button after 8 s.
        w->idEdit->setText("999 999 999");
        QTest::mouseClick(w->connectButton, Qt::LeftButton);
        QCOMPARE(takeMessage(), QString("Sorry, this connection ID is invalid."));
        QCOMPARE(w->connectPhase(), broker::ConnectPhase::Ended);
        QVERIFY(!w->connectButton->isEnabled());
        clock.advance(8100);
        QTRY_VERIFY(w->connectButton->isEnabled());

        // A partner whose session a repeater has paired (in the broker's records): its own
        // message, and the button as after ID_BAD.
        servers::ConnectionRecords& records = m_broker->records();
        const std::string busyId =
            records.allocateId("2.5", "partner", "127.0.0.1", servers::recordTime()).value_or("");
        QVERIFY(records.assignRepeater(busyId, "127.0.0.1", "", "", "desk", "127.0.0.1",
                                       servers::recordTime()));
        records.sessionPaired(busyId, "repeater", servers::recordTime());
        w->idEdit->setText(QString::fromStdString(busyId));
        QTest::mouseClick(w->connectButton, Qt::LeftButton);
        QCOMPARE(takeMessage(),
                 QString("Your partner is already in a support session. Try again when it has "
                         "ended."));
        QCOMPARE(w->connectPhase(), broker::ConnectPhase::Ended);
        QVERIFY(!w->connectButton->isEnabled());
        clock.advance(8100);
        QTRY_VERIFY(w->connectButton->isEnabled());
    }

    void missingRepeaterEndsTheRequestAtOnce() {
        startBroker();
        auto setup = makeSetup("C", false, "UseOwnRepeaterOnly=1\n");
        auto w = makeWindow(*setup);
        w->show();
        QTRY_COMPARE_WITH_TIMEOUT(w->linkStatusLabel->text(), QString("Connected to the server."),
                                  20000);
        w->idEdit->setText("123 456 789");
        QTest::mouseClick(w->connectButton, Qt::LeftButton);
        QCOMPARE(takeMessage(), QString("Error! The repeater is missing. (network problem?)"));
        QCOMPARE(w->connectPhase(), broker::ConnectPhase::Ended);
        QVERIFY(w->connectButton->isEnabled());
        QCOMPARE(ui_test::topLevelCount<QMessageBox>(), 0);  // one message, nothing stacked
    }

    // The broker goes away under a ready window and comes back: the status line says so with
    // the countdown to the next attempt and Connect is disabled meanwhile; no box is shown,
    // so none is left standing after the recovery.
    void brokerGoneShowsTheLinkStateOnTheStatusLine() {
        startBroker();
        const int port = m_broker->port();
        auto setup = makeSetup("C", false);
        auto w = makeWindow(*setup);
        w->show();
        QTRY_COMPARE_WITH_TIMEOUT(w->linkStatusLabel->text(), QString("Connected to the server."),
                                  20000);
        m_broker.reset();
        QTRY_VERIFY_WITH_TIMEOUT(
            w->linkStatusLabel->text().startsWith("No connection to the server.\nTrying again in"),
            10000);
        QVERIFY(!w->connectButton->isEnabled());
        QVERIFY(w->linkStatusLabel->text().endsWith(" s..."));
        // An attempt to connect again fails too (the failure the old box reported).
        QTRY_COMPARE_WITH_TIMEOUT(w->linkStatusLabel->toolTip(), QString("Connection refused"),
                                  15000);
        QVERIFY(ui_test::saveScreenshot(*w, "main_link_failed"));
        QTest::keyClicks(w->idEdit, "123456789");
        QTest::keyClick(w->idEdit, Qt::Key_Return);
        QCOMPARE(w->connectPhase(), broker::ConnectPhase::Idle);

        startBroker("1.0", "relay.lumora.invalid", port);
        QTRY_COMPARE_WITH_TIMEOUT(w->linkStatusLabel->text(), QString("Connected to the server."),
                                  30000);
        QVERIFY(w->connectButton->isEnabled());
        QCOMPARE(ui_test::topLevelCount<QMessageBox>(), 0);
    }

    // Enter counts only when it was pressed in the ID box: the release of an Enter that
    // closed a message box does not send the ID again. Ctrl+A keeps its selection.
    void enterReleaseFromElsewhereDoesNotConnect() {
        auto setup = makeSetup("C", false);
        auto w = makeWindow(*setup);
        w->show();
        w->startupTimer->stop();
        QTest::keyClicks(w->idEdit, "12345678");
        QTest::keyRelease(w->idEdit, Qt::Key_Return);
        QVERIFY(w->toastLabel->isHidden());
        QCOMPARE(ui_test::topLevelCount<QMessageBox>(), 0);
        QTest::keyClick(w->idEdit, Qt::Key_Return);
        QCOMPARE(takeMessage(), QString("Error! The length of the connection number is not 9 characters."));

        QTest::keyClick(w->idEdit, Qt::Key_A, Qt::ControlModifier);
        QCOMPARE(w->idEdit->selectedText(), QString("123 456 78"));
    }

    // A launch that cannot start (its script cannot be written) says why, then the program
    // ends once the message is closed.
    void launchFailureIsShownBeforeTheEnd() {
        startBroker();
        auto partnerSetup = makeSetup("C", true);
        QString shownId;
        auto partner = partnerWithId(*partnerSetup, shownId);
        QVERIFY(partner);
        partner->launchScriptFile = m_home->filePath("missing/tarnwick_exec.sh").toStdString();

        auto setup = makeSetup("C", false);
        auto w = makeWindow(*setup);
        w->setViewerOpener([](std::unique_ptr<ConnectionRecord>) { return nullptr; });
        w->show();
        QTRY_COMPARE_WITH_TIMEOUT(w->linkStatusLabel->text(), QString("Connected to the server."),
                                  20000);
        w->idEdit->setText(QString::fromStdString(partner->link().connectionId()));
        QTest::mouseClick(w->connectButton, Qt::LeftButton);

        QPointer<QMessageBox> box = ui_test::waitForModal<QMessageBox>(20000);
        QVERIFY(box);
        QVERIFY2(box->text().startsWith(
                     "Screen sharing could not be started, so the program ends.\n\n"),
                 qPrintable(box->text()));
        QVERIFY(box->text().contains("missing"));
        QTest::qWait(1500);
        QVERIFY(partner->isVisible());  // waits for the user
        box->button(QMessageBox::Ok)->click();
        QTRY_VERIFY(!partner->isVisible());
    }

    void supporterExitWaitsForTheKeyPair() {
        auto setup = makeSetup("C", false);
        auto w = makeWindow(*setup);
        w->show();
        w->startupTimer->stop();
        // Without the client-authentication key pair the supporter's exit icon does nothing.
        QTest::mouseClick(w->exitButton, Qt::LeftButton);
        QVERIFY(w->isVisible());
    }
};

QTEST_MAIN(MainWindowTest)
#include "MainWindowTest.moc"
