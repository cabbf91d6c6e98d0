// The remote-screen window as a playback window: it shows a recording with its controls,
// follows the clock and the slider, sends nothing anywhere (no socket is ever opened), ends a
// damaged recording with a message; and its Record item records a live session into a file
// that plays back to the window's picture.
#include <QMenu>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QScreen>
#include <QSlider>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>
#include <dirent.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "UiTestHelpers.h"
#include "app/PlaybackBar.h"
#include "app/QtDispatcher.h"
#include "app/RemoteScreenWindow.h"
#include "app/VideoExportJob.h"
#include "core/viewer/HeadlessClient.h"
#include "core/viewer/Recording.h"
#include "core/viewer/RecordingPlayer.h"
#include "core/viewer/Session.h"
#include "core/viewer/SessionRecorder.h"
#include "support/TestRfbServer.h"
#include "support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testing_support::FakeClock;

constexpr int kWidth = 320;
constexpr int kHeight = 200;

// A picture that differs with seed everywhere: stripes moving with it.
uint32_t colorAt(int x, int y, int seed) {
    return ((x + seed * 20) / 16 % 2 ? 0xE04020u : 0x2060C0u) + static_cast<uint32_t>(y / 4 % 8) * 4;
}

Bytes rawUpdate(int seed) {
    Bytes m = {0, 0, 0, 1, 0, 0, 0, 0, kWidth >> 8, kWidth & 0xFF, 0, kHeight, 0, 0, 0, 0};
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const uint32_t c = colorAt(x, y, seed);
            m.insert(m.end(), {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8),
                               static_cast<uint8_t>(c >> 16), 0});
        }
    }
    return m;
}

// A recording of one full picture a second for ten seconds; tail is written as the last block.
void writeRecording(const std::string& path, const Bytes& tail = {}) {
    FakeClock clock;
    viewer::RecordingHeader h;
    h.width = kWidth;
    h.height = kHeight;
    h.desktopName = "partner:0";
    h.partnerId = "123456789";
    viewer::RecordingWriter w(path, h, &clock);
    for (int second = 0; second <= 10; ++second) {
        const Bytes m = second == 10 && !tail.empty() ? tail : rawUpdate(second);
        w.received(m.data(), m.size());
        w.messageComplete();
        clock.advance(1000);
    }
}

// The open sockets of this process.
int socketCount() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    while (dirent* entry = readdir(dir)) {
        char target[256] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)).rfind("socket:", 0) == 0) ++count;
    }
    closedir(dir);
    return count;
}

// The surface's pixel at a framebuffer point (actual size) against the picture of seed.
bool showsSeed(RemoteScreenWindow& w, int seed) {
    const QImage shot = w.surface->grab().toImage();
    for (const QPoint p : {QPoint(5, 5), QPoint(170, 90), QPoint(300, 190)}) {
        if ((shot.pixel(p) & 0xFFFFFFu) != colorAt(p.x(), p.y(), seed)) return false;
    }
    return true;
}

QString timeText(RemoteScreenWindow& w) {
    return w.playbackBar()->findChild<QLabel*>("timeLabel")->text();
}

}  // namespace

class PlaybackWindowTest : public QObject {
    Q_OBJECT

private slots:
    void cleanup() { ui_test::closeModals(); }

    void showsTheRecordingWithItsControls() {
        QTemporaryDir dir;
        const std::string path = (dir.path() + "/session.rec").toStdString();
        writeRecording(path);
        QtDispatcher ui;
        FakeClock clock;
        RemoteScreenWindow w(nullptr, nullptr, ui, clock);
        w.startPlayback(path);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QCOMPARE(w.windowTitle(), QString("session.rec"));
        QCOMPARE(w.surface->size(), QSize(kWidth, kHeight));
        QCOMPARE(timeText(w), QString("0:00 / 0:10"));
        QVERIFY(showsSeed(w, 0));
        // Playing follows the clock.
        clock.advance(4500);
        QTRY_COMPARE(timeText(w), QString("0:04 / 0:10"));
        QTRY_VERIFY(showsSeed(w, 4));
        // Pause holds the position; the slider seeks.
        w.playbackBar()->findChild<QToolButton*>("playButton")->click();
        QVERIFY(!w.player()->playing());
        clock.advance(3000);
        QTest::qWait(50);
        QCOMPARE(timeText(w), QString("0:04 / 0:10"));
        emit w.playbackBar()->seekRequested(8200);
        QCOMPARE(timeText(w), QString("0:08 / 0:10"));
        QVERIFY(showsSeed(w, 8));
        emit w.playbackBar()->seekRequested(1000);
        QVERIFY(showsSeed(w, 1));
        QCOMPARE(w.playbackBar()->findChild<QSlider*>("positionSlider")->value(), 1000);
        // Only the view's menu items are offered.
        QVERIFY(!w.mnuSendCtrlAltDel->isVisible());
        QVERIFY(!w.mnuRecord->isVisible());
        QVERIFY(w.mnuScaleFit->isVisible());
        w.updateSubMenus();
        QVERIFY(!w.keysMenu->menuAction()->isVisible());  // nothing left in it
        QVERIFY(w.viewMenu->menuAction()->isVisible());
        emit w.playbackBar()->seekRequested(6000);
        QVERIFY(ui_test::saveScreenshot(w, "playback_window"));
    }

    // A recording larger than the screen (as any desktop is at 2x), opened from the main
    // window: the window takes the work area's height with the controls inside it, under the
    // shrunk picture.
    void controlsStayOnScreenForALargeRecording() {
        QWidget owner;  // stands in for the main window, whose frame tells the window's
        owner.resize(200, 100);
        owner.show();
        QVERIFY(QTest::qWaitForWindowExposed(&owner));
        const QRect work = owner.screen()->availableGeometry();
        QTemporaryDir dir;
        const std::string path = (dir.path() + "/large.rec").toStdString();
        {
            FakeClock recordingClock;
            viewer::RecordingHeader h;
            h.width = 2 * work.width();
            h.height = 2 * work.height();
            viewer::RecordingWriter w(path, h, &recordingClock);
            const Bytes empty = {0, 0, 0, 0};  // an update without rectangles
            w.received(empty.data(), empty.size());
            w.messageComplete();
        }
        QtDispatcher ui;
        FakeClock clock;
        RemoteScreenWindow w(&owner, nullptr, ui, clock);
        w.startPlayback(path);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QWidget* bar = w.playbackBar();
        QVERIFY(bar->isVisible());
        const QRect barOnScreen(bar->mapToGlobal(QPoint(0, 0)), bar->size());
        QVERIFY2(work.contains(barOnScreen),
                 qPrintable(QString("bar %1,%2 %3x%4 outside the work area %5x%6")
                                .arg(barOnScreen.x())
                                .arg(barOnScreen.y())
                                .arg(barOnScreen.width())
                                .arg(barOnScreen.height())
                                .arg(work.width())
                                .arg(work.height())));
        QVERIFY(work.contains(w.frameGeometry()));
    }

    // Export… writes the recording shown as a video, with a closing message; a name the
    // exporter cannot serve ends with the reason and writes nothing.
    void exportsTheRecordingAsAVideo() {
        QTemporaryDir dir;
        const std::string path = (dir.path() + "/session.rec").toStdString();
        writeRecording(path);
        QtDispatcher ui;
        FakeClock clock;
        RemoteScreenWindow w(nullptr, nullptr, ui, clock);
        w.startPlayback(path);
        w.show();
        QVERIFY(w.playbackBar()->findChild<QToolButton*>("exportButton")->isVisibleTo(&w));
        struct Case {
            const char* name;
            bool ok;
            const char* text;
        };
        for (const Case& c : {Case{"/video.webm", true, "The video "},
                              Case{"/video.mkv", false, "The video could not be exported."}}) {
            const std::string out = (dir.path() + c.name).toStdString();
            w.exportPlayback(out);
            QVERIFY(w.exportJob() != nullptr);
            QTRY_VERIFY_WITH_TIMEOUT(!w.exportJob()->running(), 60000);
            QTRY_VERIFY(w.findChild<QMessageBox*>("exportResult") != nullptr);
            auto* box = w.findChild<QMessageBox*>("exportResult");
            QVERIFY2(box->text().startsWith(c.text), qPrintable(box->text()));
            QCOMPARE(QFileInfo::exists(QString::fromStdString(out)), c.ok);
            box->close();
            QTRY_VERIFY(w.findChild<QMessageBox*>("exportResult") == nullptr);
        }
    }

    // No session and no socket: pointer, keys, wheel, menu and playing open nothing.
    void sendsNothingAnywhere() {
        QTemporaryDir dir;
        const std::string path = (dir.path() + "/session.rec").toStdString();
        writeRecording(path);
        QtDispatcher ui;
        FakeClock clock;
        const int before = socketCount();
        QVERIFY(before >= 0);
        RemoteScreenWindow w(nullptr, nullptr, ui, clock);
        w.startPlayback(path);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QTest::mouseClick(w.surface, Qt::LeftButton, Qt::NoModifier, QPoint(50, 50));
        QTest::mouseClick(w.surface, Qt::RightButton, Qt::NoModifier, QPoint(60, 40));
        QTest::keyClicks(w.surface, "typed text");
        QTest::keyClick(w.surface, Qt::Key_Return);
        w.mnuSendCtrlAltDel->setVisible(true);
        w.mnuSendCtrlAltDelClic();
        w.mnuRefreshClic(false);
        w.sendText("more");
        clock.advance(20000);
        QTRY_VERIFY(!w.player()->playing());
        QVERIFY(w.session == nullptr);
        QVERIFY(w.sock == nullptr);
        QCOMPARE(socketCount(), before);
    }

    void aDamagedRecordingEndsWithAMessage() {
        QTemporaryDir dir;
        const std::string path = (dir.path() + "/damaged.rec").toStdString();
        writeRecording(path, Bytes{0, 0, 0, 1, 0xFF, 0xFF, 0, 0, 0, 8, 0, 8, 0, 0, 0, 0});
        QtDispatcher ui;
        FakeClock clock;
        RemoteScreenWindow w(nullptr, nullptr, ui, clock);
        w.startPlayback(path);
        w.show();
        clock.advance(11000);
        QMessageBox* box = nullptr;
        QTRY_VERIFY((box = w.findChild<QMessageBox*>("playbackFailure")) != nullptr);
        QCOMPARE(box->text(), QString("The recording is damaged and playback has stopped.\n"
                                      "Framebuffer update rectangle too large: 8x8 at (65535,0)"));
        QCOMPARE(box->textFormat(), Qt::PlainText);  // the reason may quote the file's bytes
        QVERIFY(showsSeed(w, 9));  // the last good picture stays
        box->close();
        // A file that is no recording is refused before anything changes.
        const std::string other = (dir.path() + "/notes.txt").toStdString();
        testing_support::writeFile(other, "plain text, no recording");
        RemoteScreenWindow w2(nullptr, nullptr, ui, clock);
        QCOMPARE(QString::fromStdString(
                     testing_support::thrownMessage([&] { w2.startPlayback(other); })),
                 QString::fromStdString(other + " is not a recording"));
        QVERIFY(!w2.isPlayback());
    }

    // lumora --play with a file that cannot be opened: the menu path's message shows, and the
    // program's status 1 comes only once the user has closed it.
    void playingAFileThatCannotBeOpenedShowsWhyBeforeEnding() {
        QTemporaryDir dir;
        const std::string notes = (dir.path() + "/notes.txt").toStdString();
        testing_support::writeFile(notes, "plain text, no recording");
        const std::string missing = (dir.path() + "/missing.rec").toStdString();
        const std::pair<std::string, std::string> cases[] = {
            {notes, notes + " is not a recording"},
            {missing, "Cannot read " + missing},
        };
        for (const auto& [path, message] : cases) {
            QStringList shown;
            QTimer closer;
            connect(&closer, &QTimer::timeout, this, [&shown] {
                for (QWidget* w : QApplication::topLevelWidgets()) {
                    auto* box = qobject_cast<QMessageBox*>(w);
                    if (box == nullptr || !box->isVisible()) continue;
                    shown << box->text();
                    box->close();
                }
            });
            closer.start(50);
            QtDispatcher ui;
            FakeClock clock;
            QCOMPARE(playRecording(path, ui, clock), 1);
            QCOMPARE(shown, QStringList{QString::fromStdString(message)});
        }
    }

    // The Record item records the live session from a full update on; the file replays to the
    // window's picture.
    void recordItemRecordsTheLiveSession() {
        QTemporaryDir dir;
        testing_support::RfbServerScript script;
        script.width = kWidth;
        script.height = kHeight;
        script.afterInit = [](testing_support::RfbServerSession& s) {
            ui_test::pixelFormatBeforeFirstRequest(s, {});
            Bytes first = rawUpdate(0);
            s.write(first);
            int seed = 1;
            for (;;) {
                const Bytes m = s.nextClientMessage();
                if (m.empty()) return;
                // A full request (the recording's start) is answered with a new picture.
                if (m[0] == 3 && m[1] == 0) s.write(rawUpdate(seed++));
            }
        };
        testing_support::TestRfbServer partner(script);
        QtDispatcher ui;
        FakeClock clock;
        RemoteScreenWindow w(nullptr, ui_test::partnerRecord(partner.port()), ui, clock);
        w.recordingFolder = dir.path().toStdString();
        std::vector<bool> told;  // what the broker would pass on to the partner
        w.onRecordingChanged = [&told](bool on) { told.push_back(on); };
        w.Connect();
        QTRY_VERIFY_WITH_TIMEOUT(w.isVisible() && w.session && w.session->frameShown(), 10000);
        QTRY_VERIFY(showsSeed(w, 0));
        w.mnuRecordClic();
        QVERIFY(w.session->recorder().active());
        QVERIFY(!w.recordingMark->isHidden());
        QCOMPARE(w.mnuRecord->text(), QString("Stop Recording"));
        QTRY_VERIFY(showsSeed(w, 1));
        QVERIFY(ui_test::saveScreenshot(w, "recording_mark"));
        w.mnuRecordClic();
        QTRY_VERIFY(w.recordingMark->isHidden());
        QCOMPARE(w.mnuRecord->text(), QString("Start Recording"));
        QCOMPARE(told, (std::vector<bool>{true, false}));
        const QStringList files = QDir(dir.path()).entryList({"*.rec"});
        QCOMPARE(files.size(), 1);
        QVERIFY(files[0].startsWith("Lumora 127.0.0.1 "));
        // The recorder closes the file at the next message boundary; the session then ends.
        w.session->close();
        QTRY_VERIFY(w.session->waitForEnd(0));
        viewer::RecordingReader recording((dir.path() + "/" + files[0]).toStdString());
        QCOMPARE(recording.header().partnerId, std::string("127.0.0.1"));
        QVERIFY(viewer::replayRecording(recording).last.pixels ==
                w.session->framebuffer().copyPixels());
    }
};

QTEST_MAIN(PlaybackWindowTest)
#include "PlaybackWindowTest.moc"
