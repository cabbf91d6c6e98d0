// The remote-screen window against the scriptable test server: connecting from a connection
// record to a painted first frame, the supervision timer's keep-alive, refresh and
// dead-connection rules on a fake clock, reconnect counting and captions, the close question,
// the key, pointer and clipboard messages the server receives, and repaints of only the area
// an update changed.
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QAction>
#include <QMenu>
#include <QScrollBar>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollArea>
#include <QToolButton>
#include <QWheelEvent>
#include <QtTest>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "UiTestHelpers.h"
#include "app/QtDispatcher.h"
#include "app/ProgressWindow.h"
#include "app/RemoteScreenWindow.h"
#include "app/SessionEndedNotice.h"
#include "core/rfb/Connection.h"
#include "core/viewer/Session.h"
#include "support/TestRfbServer.h"
#include "support/TestSupport.h"

namespace {

using testing_support::FakeClock;
using testing_support::RfbServerScript;
using testing_support::RfbServerSession;
using testing_support::TestRfbServer;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t kWidth = 320;
constexpr uint16_t kHeight = 200;

// The test picture: distinct colours along both axes and a diagonal pattern.
uint32_t pictureAt(int x, int y) {
    const uint32_t r = (x * 7) & 0xFF, g = (y * 11) & 0xFF, b = ((x ^ y) * 3) & 0xFF;
    return 0xFF000000u | r << 16 | g << 8 | b;
}

// The block the partner's later updates paint, and its colour in the n-th of them.
const QRect kBlock(40, 120, 8, 8);
uint32_t blockColor(int n) { return n % 2 == 0 ? 0xFFFF2000u : 0xFF00C0FFu; }

// One FramebufferUpdate holding a Raw rectangle of one colour.
void writeBlockUpdate(RfbServerSession& s, const QRect& r, uint32_t color) {
    s.writeMessageType(0);
    s.writeU8(0);
    s.writeU16(1);
    for (int v : {r.x(), r.y(), r.width(), r.height()}) s.writeU16(static_cast<uint16_t>(v));
    s.writeU32(0);  // Raw
    Bytes pixels;
    for (int i = 0; i < r.width() * r.height(); ++i) {
        pixels.insert(pixels.end(), {static_cast<uint8_t>(color), static_cast<uint8_t>(color >> 8),
                                     static_cast<uint8_t>(color >> 16), 0});
    }
    s.writeRectPayloadLength(static_cast<int32_t>(pixels.size()));
    s.write(pixels);
}

// One FramebufferUpdate holding a RichCursor shape: kCursorSide square, all kCursorColor, hot
// spot at its top-left corner.
constexpr int kCursorSide = 6;
constexpr uint32_t kCursorColor = 0xFF00FF00u;
void writeCursorUpdate(RfbServerSession& s) {
    s.writeMessageType(0);
    s.writeU8(0);
    s.writeU16(1);
    for (int v : {0, 0, kCursorSide, kCursorSide}) s.writeU16(static_cast<uint16_t>(v));
    s.writeU32(0xFFFFFF11u);  // RichCursor (-239)
    Bytes data;
    for (int i = 0; i < kCursorSide * kCursorSide; ++i) data.insert(data.end(), {0, 0xFF, 0, 0});
    data.insert(data.end(), kCursorSide, 0xFC);  // mask: one byte per row, six bits set
    s.write(data);
}

// A partner whose server sends one Raw update of the picture once the viewer has set its
// pixel format (32 bits, shifts 16/8/0: bytes blue, green, red, 0), optionally a cursor shape
// and a keep-alive, then block updates when the test asks for them, and then records every
// client message until the viewer leaves - or hangs up at once.
class Partner {
public:
    struct Options {
        bool keepAlive = false;
        bool hangUp = false;
        int blockUpdates = 0;  // updates of one block each, sent one per sendBlock call
        bool cursor = false;   // a soft cursor shape after the picture
        std::string repeaterId{};  // greets as a repeater and expects this ID first
    };

    explicit Partner(Options o) : m_state(std::make_shared<State>()) {
        RfbServerScript script;
        script.width = kWidth;
        script.height = kHeight;
        script.desktopName = "testhost:0";  // a Unix desktop: plain ClientCutText
        if (!o.repeaterId.empty()) {
            script.repeaterGreeting = "RFB 000.000\n";
            script.expectedRepeaterId = o.repeaterId;
        }
        script.afterInit = [state = m_state, o](RfbServerSession& s) {
            for (Bytes m = s.readClientMessage(); !m.empty(); m = s.readClientMessage()) {
                state->add(m);
                if (m[0] == 2) break;  // SetEncodings follows the pixel format
            }
            Bytes pixels;
            pixels.reserve(size_t{kWidth} * kHeight * 4);
            for (int y = 0; y < kHeight; ++y) {
                for (int x = 0; x < kWidth; ++x) {
                    const uint32_t c = pictureAt(x, y);
                    pixels.insert(pixels.end(),
                                  {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8),
                                   static_cast<uint8_t>(c >> 16), 0});
                }
            }
            ui_test::writeRawUpdate(s, kWidth, kHeight, pixels);
            if (o.cursor) writeCursorUpdate(s);
            if (o.keepAlive) s.writeMessageType(13);
            if (o.hangUp) return;
            for (int i = 0; i < o.blockUpdates; ++i) {
                if (!state->blockWanted.try_acquire_for(std::chrono::seconds(10))) return;
                writeBlockUpdate(s, kBlock, blockColor(i));
            }
            for (Bytes m = s.readClientMessage(); !m.empty(); m = s.readClientMessage()) {
                state->add(m);
            }
        };
        m_server = std::make_unique<TestRfbServer>(std::move(script));
    }

    int port() const { return m_server->port(); }
    TestRfbServer& server() { return *m_server; }
    size_t mark() const { return m_state->size(); }
    int count(uint8_t type) const { return m_state->count(type); }
    // Update requests for the whole screen, and liveness probes (the pixel at 0,0, in full).
    int updateRequests() const { return m_state->countRequests(false); }
    int probes() const { return m_state->countRequests(true); }
    // Lets the server send its next block update.
    void sendBlock() { m_state->blockWanted.release(); }

    // Key, pointer and cut-text messages from message number `from` on, as text:
    // "K+ ffc2" (key down), "K- ffc2", "P 1 200,100" (mask, position), "C hello".
    QStringList inputSince(size_t from) const {
        QStringList out;
        for (const Bytes& m : m_state->since(from)) {
            if (m[0] == 4 && m.size() >= 8) {
                const uint32_t k = uint32_t{m[4]} << 24 | m[5] << 16 | m[6] << 8 | m[7];
                out << QString("K%1 %2").arg(m[1] ? "+" : "-").arg(k, 0, 16);
            } else if (m[0] == 5 && m.size() >= 6) {
                out << QString("P %1 %2,%3").arg(m[1]).arg(m[2] << 8 | m[3]).arg(m[4] << 8 | m[5]);
            } else if (m[0] == 6 && m.size() >= 8) {
                out << "C " + QString::fromUtf8(reinterpret_cast<const char*>(m.data()) + 8,
                                                static_cast<int>(m.size() - 8));
            }
        }
        return out;
    }

private:
    struct State {
        std::counting_semaphore<16> blockWanted{0};
        mutable std::mutex lock;
        std::vector<Bytes> messages;  // guarded by lock
        void add(const Bytes& m) {
            std::scoped_lock guard(lock);
            messages.push_back(m);
        }
        size_t size() const {
            std::scoped_lock guard(lock);
            return messages.size();
        }
        int count(uint8_t type) const {
            std::scoped_lock guard(lock);
            int n = 0;
            for (const Bytes& m : messages) n += m[0] == type;
            return n;
        }
        int countRequests(bool probes) const {
            std::scoped_lock guard(lock);
            int n = 0;
            for (const Bytes& m : messages) {
                if (m[0] != 3 || m.size() < 10) continue;
                const bool probe = m[1] == 0 && m[6] == 0 && m[7] == 1 && m[8] == 0 && m[9] == 1;
                n += probe == probes;
            }
            return n;
        }
        std::vector<Bytes> since(size_t from) const {
            std::scoped_lock guard(lock);
            return {messages.begin() + static_cast<std::ptrdiff_t>(std::min(from, messages.size())),
                    messages.end()};
        }
    };
    std::shared_ptr<State> m_state;
    std::unique_ptr<TestRfbServer> m_server;
};

// Every framebuffer pixel of the grabbed window that is not under the toolbar, compared with
// the picture; returns the first mismatches as text (empty when all match).
QString compareFramebufferArea(RemoteScreenWindow& w) {
    const QImage shot = w.grab().toImage();
    const QPoint origin = w.surface->mapTo(&w, QPoint(0, 0));
    const QRect covered = w.toolBar->isVisible() ? w.toolBar->geometry() : QRect();
    QString report;
    int bad = 0;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const QPoint at = origin + QPoint(x, y);
            if (covered.contains(at)) continue;
            const QRgb got = shot.pixel(at);
            if (got == pictureAt(x, y)) continue;
            if (++bad <= 3) {
                report += QString("(%1,%2) %3 != %4; ")
                              .arg(x)
                              .arg(y)
                              .arg(got, 8, 16)
                              .arg(pictureAt(x, y), 8, 16);
            }
        }
    }
    return bad == 0 ? QString() : QString::number(bad) + " pixels differ: " + report;
}

// The window as the screen shows it: what its paints left in the backing store (grab()
// would paint the whole window afresh instead).
QImage onScreen(RemoteScreenWindow& w) { return w.screen()->grabWindow(w.winId()).toImage(); }

// Pixels of the surface on screen that differ from a fresh paint of the whole surface, toolbar
// excepted; as text, empty when there are none.
QString differencesFromFullPaint(RemoteScreenWindow& w) {
    const QImage shown = onScreen(w);
    const QImage full = w.surface->grab().toImage();
    const QPoint origin = w.surface->mapTo(&w, QPoint(0, 0));
    QString report;
    int bad = 0;
    for (int y = 0; y < full.height(); ++y) {
        for (int x = 0; x < full.width(); ++x) {
            const QPoint at = origin + QPoint(x, y);
            if (!shown.rect().contains(at) || w.toolBar->geometry().contains(at)) continue;
            if (shown.pixel(at) == full.pixel(x, y)) continue;
            if (++bad <= 3) {
                report += QString("(%1,%2) %3 != %4; ")
                              .arg(x)
                              .arg(y)
                              .arg(shown.pixel(at), 8, 16)
                              .arg(full.pixel(x, y), 8, 16);
            }
        }
    }
    return bad == 0 ? QString() : QString::number(bad) + " pixels differ: " + report;
}

// Collects the region of every paint event the watched widget receives.
class PaintRecorder : public QObject {
public:
    explicit PaintRecorder(QWidget* watched) { watched->installEventFilter(this); }
    QRegion painted;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) painted += static_cast<QPaintEvent*>(event)->region();
        return false;
    }
};

void sendMove(QWidget* target, QPoint pos) {
    QMouseEvent move(QEvent::MouseMove, pos, target->mapToGlobal(pos), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QApplication::sendEvent(target, &move);
}

// Waits for the notice of a session that ended on its own, closes it with its Close button
// and returns its reason text.
QString closeEndNotice(RemoteScreenWindow& w) {
    SessionEndedNotice* notice = nullptr;
    if (!QTest::qWaitFor(
            [&] { return (notice = w.findChild<SessionEndedNotice*>()) && notice->isVisible(); },
            10000))
        return "<no notice>";
    const QString reason = notice->reasonLabel->text();
    QTest::mouseClick(notice->closeButton, Qt::LeftButton);
    return reason;
}

}  // namespace

class RemoteScreenWindowTest : public QObject {
    Q_OBJECT

    // Opens the window for the partner and waits for the painted first frame with the
    // progress window gone.
    std::unique_ptr<RemoteScreenWindow> connected(Partner& partner, QtDispatcher& ui,
                                                  FakeClock& clock, int reconnects = 0) {
        auto w = std::make_unique<RemoteScreenWindow>(
            nullptr, ui_test::partnerRecord(partner.port()), ui, clock);
        w->reconnectLimit = reconnects;
        w->reconnectsLeft = reconnects;
        w->Connect();
        return w;
    }

    static bool firstFrameShown(RemoteScreenWindow& w) {
        return w.isVisible() && !w.pd && w.session && w.session->frameShown();
    }

private slots:
    void cleanup() { ui_test::closeModals(); }

    // The toolbar's Stats button shows the overlay with frames per second, bytes per second in
    // and the round trip, and hides it again. Connection Info opens a window that blocks
    // nothing and follows the session's figures every second.
    void statsOverlayAndConnectionInfoFollowTheFigures() {
        Partner partner({.blockUpdates = 1});
        QtDispatcher ui;
        FakeClock clock;
        auto w = connected(partner, ui, clock);
        QTRY_VERIFY_WITH_TIMEOUT(firstFrameShown(*w), 10000);
        QVERIFY(!w->statsOverlay->isVisible());

        w->btnStats->click();
        QVERIFY(w->statsOverlay->isVisible());
        // The picture (320x200x4 bytes) arrived within the last second of a clock that stood
        // still, so the partner's answer took 0 ms; the frame it brought has been painted.
        const QRegularExpression overlay(
            R"(^(\d+)\.\d fps  \|  250\.\d KB/s in  \|  0\.00 ms round trip$)");
        QTRY_VERIFY_WITH_TIMEOUT(overlay.match(w->statsOverlay->text()).hasMatch() &&
                                     overlay.match(w->statsOverlay->text()).captured(1).toInt() > 0,
                                 5000);
        QVERIFY(w->geometry().contains(w->statsOverlay->geometry().translated(w->pos())));
        w->btnStats->click();
        QVERIFY(!w->statsOverlay->isVisible());

        w->mnuConnectionInfoClic();
        QVERIFY(w->infoWindow);
        QVERIFY(w->infoWindow->isVisible());
        QCOMPARE(QApplication::activeModalWidget(), nullptr);
        QVERIFY2(w->infoWindow->text().startsWith("Partner\ntesthost:0\n320x200, RAW encoding"),
                 qPrintable(w->infoWindow->text()));
        QVERIFY2(w->infoWindow->text().contains("\nUpdates received: 1.0/s (1 in all)\n"),
                 qPrintable(w->infoWindow->text()));
        partner.sendBlock();
        QTRY_VERIFY_WITH_TIMEOUT(
            w->infoWindow->text().contains("\nUpdates received: 2.0/s (2 in all)\n"), 5000);
        w->infoWindow->close();
        QTRY_VERIFY(!w->infoWindow);
    }

    void connectFlowPaintsTheFirstFrame() {
        Partner partner({});
        QtDispatcher ui;
        FakeClock clock;
        auto w = connected(partner, ui, clock);
        // The progress window covers the connecting phase; the window shows at the first paint.
        QVERIFY(w->pd != nullptr);
        QTRY_VERIFY_WITH_TIMEOUT(firstFrameShown(*w), 10000);
        QCOMPARE(w->windowTitle(), QString("testhost:0"));
        QCOMPARE(w->bitmapScale, 1.0);
        QCOMPARE(w->surface->size(), QSize(kWidth, kHeight));
        QCOMPARE(compareFramebufferArea(*w), QString());
        QVERIFY(ui_test::saveScreenshot(*w, "viewer_window"));
    }

    // A server without keep-alives gets an incremental update request after 15 s of silence;
    // when that goes unanswered for another 15 s the window closes without asking.
    void silentServerGetsRefreshThenWindowCloses() {
        Partner partner({});
        QtDispatcher ui;
        FakeClock clock;
        auto w = connected(partner, ui, clock);
        QTRY_VERIFY_WITH_TIMEOUT(firstFrameShown(*w), 10000);
        // The first full request and the one after the update.
        QTRY_COMPARE(partner.updateRequests(), 2);

        clock.advance(viewer::Session::kRefreshAfterMs - 1000);
        w->scrollStep();
        clock.advance(2000);
        w->scrollStep();
        QTRY_COMPARE(partner.updateRequests(), 3);
        QVERIFY(w->isVisible());
        QVERIFY(!w->closeRequested);

        clock.advance(viewer::Session::kRefreshAfterMs + 1);
        w->scrollStep();
        // The window says why before it closes, and asks nothing.
        QCOMPARE(closeEndNotice(*w), QString("The partner's computer stopped answering."));
        QTRY_VERIFY(w->canBeFreed);
        QVERIFY(!w->isVisible());
        QVERIFY(QApplication::activeModalWidget() == nullptr);  // no close question
        QCOMPARE(partner.updateRequests(), 3);
        QCOMPARE(partner.count(13), 0);
    }

    // A server that sent a keep-alive gets one every 15 s and never a refresh request; after
    // 900 s without any server message the window closes.
    void keepAliveServerGetsKeepAlivesAndSilenceCloses() {
        Partner partner({.keepAlive = true});
        QtDispatcher ui;
        FakeClock clock;
        auto w = connected(partner, ui, clock);
        QTRY_VERIFY_WITH_TIMEOUT(firstFrameShown(*w) && w->session->keepAliveSeen(), 10000);
        QTRY_COMPARE(partner.updateRequests(), 2);

        for (int expected = 1; expected <= 2; ++expected) {
            clock.advance(viewer::Session::kKeepAliveIntervalMs + 1);
            w->scrollStep();
            w->scrollStep();  // a second tick at the same moment sends nothing more
            QTRY_COMPARE(partner.count(13), expected);
        }
        QVERIFY(w->isVisible());

        clock.advance(viewer::Session::kSilenceLimitMs - 2 * viewer::Session::kKeepAliveIntervalMs);
        w->scrollStep();
        QCOMPARE(closeEndNotice(*w), QString("The partner's computer stopped answering."));
        QTRY_VERIFY(w->canBeFreed);
        QCOMPARE(partner.updateRequests(), 2);
        QCOMPARE(partner.count(13), 2);
    }

    // A partner that stops sending (a network drop): after 3 s without a byte the picture says
    // so and the window stays, probing; the first bytes that come again take the notice away.
    void lostConnectionShowsOnThePictureUntilBytesCome() {
        Partner partner({.blockUpdates = 1});
        QtDispatcher ui;
        FakeClock clock;
        auto w = connected(partner, ui, clock);
        QTRY_VERIFY_WITH_TIMEOUT(firstFrameShown(*w), 10000);
        w->scrollStep();  // the clock's ticks so far have seen the picture's bytes
        QVERIFY(w->pictureNotice->isHidden());

        clock.advance(viewer::Session::kConnectionLostAfterMs);
        w->scrollStep();
        QVERIFY(!w->pictureNotice->isHidden());
        QCOMPARE(w->pictureNotice->text(), QString("Connection lost, retrying..."));
        QVERIFY(w->rect().contains(w->pictureNotice->geometry()));
        QVERIFY(!w->closeRequested);

        partner.sendBlock();
        QTRY_COMPARE(w->session->framebufferUpdatesDone(), 2);
        w->scrollStep();
        QVERIFY(w->pictureNotice->isHidden());
        QVERIFY(w->isVisible());
        QTRY_VERIFY(partner.probes() >= 1);  // recorded once the script has sent its block
    }

    // A server that hangs up after every first frame: with no reconnects the window closes at
    // the first failure; with two, each retry appends its count to the caption and the third
    // failure closes the window.
    void reconnectCountingAndCaptions_data() {
        QTest::addColumn<int>("reconnects");
        QTest::addColumn<int>("sessions");
        QTest::addColumn<QStringList>("captions");
        QTest::newRow("none") << 0 << 1 << QStringList();
        QTest::newRow("two") << 2 << 3
                             << QStringList{"testhost:0 - reconnecting ... 2",
                                            "testhost:0 - reconnecting ... 1"};
    }
    void reconnectCountingAndCaptions() {
        QFETCH(int, reconnects);
        QFETCH(int, sessions);
        QFETCH(QStringList, captions);
        Partner partner({.hangUp = true});
        QtDispatcher ui;
        FakeClock clock;
        auto w = std::make_unique<RemoteScreenWindow>(
            nullptr, ui_test::partnerRecord(partner.port()), ui, clock);
        QStringList seen;
        connect(w.get(), &QWidget::windowTitleChanged, this, [&seen](const QString& title) {
            if (title.contains("reconnecting")) seen << title;
        });
        w->reconnectLimit = reconnects;
        w->reconnectsLeft = reconnects;
        w->Connect();
        // After the last allowed attempt the window says why the session ended, with the
        // attempts made and a Reconnect button only where reconnecting is allowed.
        SessionEndedNotice* notice = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((notice = w->findChild<SessionEndedNotice*>()) != nullptr &&
                                     notice->isVisible(),
                                 20000);
        // The partner hung up in order: the notice says so before the technical text.
        QVERIFY2(notice->reasonLabel->text().startsWith(
                     "Your partner ended the session.\n\nVNC connection failed!\n"),
                 qPrintable(notice->reasonLabel->text()));
        QCOMPARE(notice->reconnectButton->isVisibleTo(notice), reconnects > 0);
        QCOMPARE(notice->attemptsLabel->text(),
                 reconnects > 0 ? QString("Reconnect attempts: %1 of %1").arg(reconnects)
                                : QString());
        QVERIFY(w->isVisible());  // the last picture stays behind the notice
        QTest::mouseClick(notice->closeButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(w->canBeFreed, 20000);
        QCOMPARE(seen, captions);
        QCOMPARE(w->reconnectsLeft, 0);
        QCOMPARE(static_cast<int>(partner.server().sessionCount()), sessions);
        QTRY_VERIFY(w->sessionFinished());
    }

    // Through a repeater an orderly close asks the broker who ended the session, once; the
    // notice shows at once as before and its first sentence follows the answer.
    void orderlyCloseThroughARepeaterAsksWhoEndedIt() {
        Partner partner({.hangUp = true, .repeaterId = "123456789"});
        QtDispatcher ui;
        FakeClock clock;
        auto record = ui_test::partnerRecord(partner.port());
        record->repeaterId = "123456789";
        auto w = std::make_unique<RemoteScreenWindow>(nullptr, std::move(record), ui, clock);
        int asked = 0;
        w->onAskWhoEnded = [&asked] { ++asked; };
        w->Connect();
        SessionEndedNotice* notice = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT(
            (notice = w->findChild<SessionEndedNotice*>()) != nullptr && notice->isVisible(),
            20000);
        const QString failure = notice->reasonLabel->text().section("\n\n", 1);
        QVERIFY2(failure.startsWith("VNC connection failed!\n"), qPrintable(failure));
        QCOMPARE(notice->reasonLabel->text(),
                 "Your partner ended the session, or the repeater closed it.\n\n" + failure);
        QCOMPARE(asked, 1);
        w->showWhoEnded(broker::SessionEnder::Repeater);
        QCOMPARE(notice->reasonLabel->text(), "The repeater closed the session.\n\n" + failure);
        w->showWhoEnded(broker::SessionEnder::Partner);
        QCOMPARE(notice->reasonLabel->text(), "Your partner ended the session.\n\n" + failure);
        QTest::mouseClick(notice->closeButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(w->canBeFreed, 20000);
        QTRY_VERIFY(w->sessionFinished());
        QCOMPARE(asked, 1);
    }

    // Closing asks "Disconnect ?" with the partner's name: No keeps the session, Yes ends it.
    // The menu's Disconnect asks nothing.
    void closeAsksAndDisconnectDoesNot() {
        Partner partner({});
        QtDispatcher ui;
        FakeClock clock;
        auto w = connected(partner, ui, clock);
        QTRY_VERIFY_WITH_TIMEOUT(firstFrameShown(*w), 10000);

        w->close();
        auto* question = ui_test::waitForModal<QMessageBox>();
        QVERIFY(question != nullptr);
        QCOMPARE(question->text(), QString("<Partner>\n\nDisconnect ?"));
        // The partner's name in angle brackets is shown as it is, not read as a markup tag.
        QCOMPARE(question->textFormat(), Qt::PlainText);
        QVERIFY(w->closeQuestionOpen);
        question->button(QMessageBox::No)->click();
        QTRY_VERIFY(!w->closeQuestionOpen);
        QVERIFY(w->isVisible());
        QVERIFY(!w->canBeFreed);

        w->close();
        question = ui_test::waitForModal<QMessageBox>();
        QVERIFY(question != nullptr);
        question->button(QMessageBox::Yes)->click();
        QTRY_VERIFY(w->canBeFreed);
        QVERIFY(!w->isVisible());
        QCOMPARE(partner.server().waitForResult(), std::string("ok"));

        Partner second({});
        auto w2 = connected(second, ui, clock);
        QTRY_VERIFY_WITH_TIMEOUT(firstFrameShown(*w2), 10000);
        w2->onMenuButtonClicked();
        w2->onMenuItemClicked(w2->mnuDisconnect);
        QVERIFY(w2->canBeFreed);
        QVERIFY(!w2->isVisible());
        QVERIFY(QApplication::activeModalWidget() == nullptr);
    }

    // After a small update only the surface under the block is painted - at 1:1 and at fit
    // scale, reduced and enlarged - and the screen then shows what a paint of the whole surface
    // would: the new colour on the block, the picture around it, smooth-scaled edges included.
    void smallUpdateRepaintsOnlyItsArea() {
        Partner partner({.blockUpdates = 3});
        QtDispatcher ui;
        FakeClock clock;
        auto w = connected(partner, ui, clock);
        QTRY_VERIFY_WITH_TIMEOUT(firstFrameShown(*w), 10000);
        PaintRecorder recorder(w->surface);
        struct Step {
            const char* name;
            QSize window;  // fitted into when valid
            double scale;
            QRect blockOnSurface;  // kBlock at the scale
            QRect paintLimit;      // the painted area must stay inside
            QPoint unchanged;      // a surface pixel away from the block
        };
        const Step steps[] = {
            {"1:1", QSize(), 1.0, kBlock, kBlock, QPoint(200, 150)},
            {"fit, reduced", QSize(240, 150), 0.75, QRect(30, 90, 6, 6), QRect(24, 84, 18, 18),
             QPoint(150, 120)},
            {"fit, enlarged", QSize(960, 600), 3.0, QRect(120, 360, 24, 24),
             QRect(110, 350, 44, 44), QPoint(600, 100)},
        };
        for (int i = 0; i < 3; ++i) {
            const Step& step = steps[i];
            if (step.window.isValid()) {
                w->resize(step.window);
                w->mnuScaleFitClic();
                QCOMPARE(w->bitmapScale, step.scale);
            }
            // Whatever the resize left to paint is painted before the update.
            QTRY_COMPARE(differencesFromFullPaint(*w), QString());
            const QImage before = onScreen(*w);
            const QPoint origin = w->surface->mapTo(w.get(), QPoint(0, 0));
            recorder.painted = QRegion();

            partner.sendBlock();
            const QPoint centre = origin + step.blockOnSurface.center();
            QTRY_COMPARE(onScreen(*w).pixel(centre), blockColor(i));
            QVERIFY2(recorder.painted.boundingRect().contains(step.blockOnSurface), step.name);
            QVERIFY2(step.paintLimit.contains(recorder.painted.boundingRect()), step.name);
            const QImage after = onScreen(*w);
            QCOMPARE(after.pixel(origin + step.unchanged), before.pixel(origin + step.unchanged));
            QCOMPARE(differencesFromFullPaint(*w), QString());
        }
    }

    // When the soft cursor follows the local pointer, just its old and its new place are
    // painted, and the old place shows the picture again.
    void movedCursorRepaintsItsOldAndNewPlace() {
        Partner partner({.cursor = true});
        QtDispatcher ui;
        FakeClock clock;
        auto w = connected(partner, ui, clock);
        QTRY_VERIFY_WITH_TIMEOUT(firstFrameShown(*w), 10000);
        const QPoint origin = w->surface->mapTo(w.get(), QPoint(0, 0));
        QTRY_COMPARE(onScreen(*w).pixel(origin + QPoint(2, 2)), kCursorColor);
        PaintRecorder recorder(w->surface);

        clock.advance(1000);
        sendMove(w->surface, QPoint(100, 150));
        QTRY_COMPARE(onScreen(*w).pixel(origin + QPoint(102, 152)), kCursorColor);
        QCOMPARE(recorder.painted, QRegion(0, 0, kCursorSide, kCursorSide) +
                                       QRegion(100, 150, kCursorSide, kCursorSide));
        QCOMPARE(differencesFromFullPaint(*w), QString());
    }

    // The colour items list every model with the current one checked; full colour never
    // through a public repeater, where a disabled item says why.
    void colourItemsFollowTheModel_data() {
        QTest::addColumn<int>("model");
        QTest::addColumn<bool>("publicRepeater");
        QTest::addColumn<QString>("offered");  // Full, 256, 64, Gray: 1 shown, 0 hidden
        QTest::addColumn<QString>("checked");  // the same four: 1 checked
        QTest::addColumn<QString>("note");     // the disabled items shown: why Full is missing
        const QString why = "Full color is not offered through a public repeater";
        QTest::newRow("256") << int(C256) << false << "1111" << "0100" << "";
        QTest::newRow("256 public") << int(C256) << true << "0111" << "0100" << why;
        QTest::newRow("64 public") << int(C64) << true << "0111" << "0010" << why;
        QTest::newRow("full") << int(C24bit) << false << "1111" << "1000" << "";
        QTest::newRow("full public") << int(C24bit) << true << "1111" << "1000" << "";
        QTest::newRow("64") << int(C64) << false << "1111" << "0010" << "";
        QTest::newRow("gray") << int(C4) << false << "1111" << "0001" << "";
    }
    void colourItemsFollowTheModel() {
        QFETCH(int, model);
        QFETCH(bool, publicRepeater);
        QFETCH(QString, offered);
        QFETCH(QString, checked);
        QFETCH(QString, note);
        QtDispatcher ui;
        FakeClock clock;
        auto bean = std::make_unique<ConnectionRecord>();
        bean->repeaterPublic = publicRepeater;
        RemoteScreenWindow w(nullptr, std::move(bean), ui, clock);
        w.mnuChangeColorClic(static_cast<ColorModelKind>(model));
        QString shown;
        QString ticked;
        for (auto* item : {w.mnuChangeColorFull, w.mnuChangeColor256, w.mnuChangeColor64,
                           w.mnuChangeColorGray}) {
            shown += item->isVisible() ? "1" : "0";
            ticked += item->isChecked() ? "1" : "0";
        }
        QCOMPARE(shown, offered);
        QCOMPARE(ticked, checked);
        QStringList notes;
        for (QAction* a : w.qualityMenu->actions()) {
            if (a->isVisible() && !a->isEnabled()) notes << a->text();
        }
        QCOMPARE(notes.join("|"), note);
        QCOMPARE(int(w.connection->colorModel), model);
    }

    // Display scales stay within 0.2 ... 5.0; fitting keeps the aspect ratio.
    void scaleIsClampedAndFitKeepsAspect() {
        QtDispatcher ui;
        FakeClock clock;
        RemoteScreenWindow w(nullptr, std::make_unique<ConnectionRecord>(), ui, clock);
        w.resize(640, 480);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QCOMPARE(w.scrollArea->viewport()->size(), QSize(640, 480));
        w.bitmapSize = QSizeF(1280, 480);
        w.applyFitScale();
        QCOMPARE(w.bitmapScale, 0.5);
        QCOMPARE(w.surface->size(), QSize(640, 240));
        w.bitmapSize = QSizeF(6400, 100);
        w.applyFitScale();
        QCOMPARE(w.bitmapScale, 0.2);
        QCOMPARE(w.surface->size(), QSize(1280, 20));
        w.applyScale(9);
        QCOMPARE(w.bitmapScale, 5.0);
    }

    // The menu is a few groups opened and closed by keyboard; it shows the scale and the
    // colour model in force as checked items and never offers Switch Monitor.
    void groupedMenuByKeyboardWithCheckedItems() {
        QtDispatcher ui;
        FakeClock clock;
        auto bean = std::make_unique<ConnectionRecord>();
        bean->scaleMode = 2;
        bean->colorModel = C64;
        RemoteScreenWindow w(nullptr, std::move(bean), ui, clock);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QStringList top;
        for (QAction* a : w.viewerMenu->actions()) top << (a->isSeparator() ? "-" : a->text());
        QCOMPARE(top, QStringList({"View", "Keys", "Quality", "Session", "-", "Help", "-",
                                   "Disconnect"}));
        QVERIFY(w.mnuScaleFit->isChecked());
        QVERIFY(!w.mnuScaleOrigin->isChecked());
        QVERIFY(w.mnuChangeColor64->isChecked());
        QVERIFY(!w.mnuSwitchMonitor->isVisible());
        QVERIFY(w.mnuFTP->isVisible() && w.mnuChat->isVisible());

        w.onMenuButtonClicked();
        QTRY_VERIFY(w.menuShown());
        QCOMPARE(QApplication::activePopupWidget(), w.viewerMenu);
        // Down to "View", Right into it, Escape back out of it, Escape closes the menu.
        QTest::keyClick(w.viewerMenu, Qt::Key_Down);
        QCOMPARE(w.viewerMenu->activeAction(), w.viewMenu->menuAction());
        QTest::keyClick(w.viewerMenu, Qt::Key_Right);
        QTRY_COMPARE(QApplication::activePopupWidget(), w.viewMenu);
        QTest::keyClick(w.viewMenu, Qt::Key_Escape);
        QTRY_COMPARE(QApplication::activePopupWidget(), w.viewerMenu);
        QTest::keyClick(w.viewerMenu, Qt::Key_Escape);
        QTRY_VERIFY(!w.menuShown());

        // Choosing "Scale Origin" by keyboard moves the check mark.
        w.onMenuButtonClicked();
        QTRY_VERIFY(w.menuShown());
        QVERIFY(w.viewerMenu->activeAction() == nullptr);  // opens fresh, nothing selected
        QTest::keyClick(w.viewerMenu, Qt::Key_Down);
        QTest::keyClick(w.viewerMenu, Qt::Key_Right);
        QTRY_COMPARE(QApplication::activePopupWidget(), w.viewMenu);
        QCOMPARE(w.viewMenu->activeAction(), w.mnuScaleFit);  // a sub-menu opens on its first
        QTest::keyClick(w.viewMenu, Qt::Key_Down);
        QCOMPARE(w.viewMenu->activeAction(), w.mnuScaleOrigin);
        QTest::keyClick(w.viewMenu, Qt::Key_Return);
        QTRY_VERIFY(!w.menuShown());
        QCOMPARE(w.scaleMode, 1);
        QVERIFY(w.mnuScaleOrigin->isChecked());
        QVERIFY(!w.mnuScaleFit->isChecked());
    }

    // The toolbar stays while the pointer is over it, however long, and fades only once the
    // pointer has left it for 3 s; full screen has its own icon and says once how to bring
    // the toolbar back.
    void toolbarStaysWhileHovered() {
        QtDispatcher ui;
        FakeClock clock;
        RemoteScreenWindow w(nullptr, std::make_unique<ConnectionRecord>(), ui, clock);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QEvent enter(QEvent::Enter);
        QApplication::sendEvent(w.toolBar, &enter);
        for (int i = 0; i < 6; ++i) {
            clock.advance(1000);
            w.toolBarStep();
        }
        QVERIFY(!w.toolBarHidden);
        // Started to fade just as the pointer arrived: it comes back.
        w.hideToolBar();
        w.toolBarAnimationStep();
        QVERIFY(!w.toolBarHidden);

        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(w.toolBar, &leave);
        clock.advance(2000);
        w.toolBarStep();
        QVERIFY(!w.toolBarHidden);
        clock.advance(1500);
        w.toolBarStep();
        QVERIFY(w.toolBarHidden);

        const QImage enterIcon = w.btnWSNormal->icon().pixmap(18, 18).toImage();
        w.btnWSNormalClick();
        QTRY_VERIFY(w.isFullScreen());
        QVERIFY(w.btnWSNormal->icon().pixmap(18, 18).toImage() != enterIcon);
        QVERIFY(w.toastLabel->isVisible());
        QVERIFY(w.toastLabel->text().contains("top edge"));
        w.toastLabel->hide();
        w.btnWSNormalClick();
        QTRY_VERIFY(!w.isFullScreen());
        QCOMPARE(w.btnWSNormal->icon().pixmap(18, 18).toImage(), enterIcon);
        w.btnWSNormalClick();
        QTRY_VERIFY(w.isFullScreen());
        QVERIFY(w.toastLabel->isHidden());  // said once only
    }

    // At actual size a larger desktop gets scroll bars; fitted, the picture sits in the middle
    // and clicks still land on the right pixel.
    void scrollBarsAtActualSizeAndFitCentred() {
        QtDispatcher ui;
        FakeClock clock;
        RemoteScreenWindow w(nullptr, std::make_unique<ConnectionRecord>(), ui, clock);
        w.resize(640, 480);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        w.bitmapSize = QSizeF(1280, 1024);
        w.applyScale(1.0);
        QTRY_VERIFY(w.scrollArea->verticalScrollBar()->isVisible());
        QVERIFY(w.scrollArea->horizontalScrollBar()->isVisible());
        w.scrollArea->verticalScrollBar()->setValue(w.scrollArea->verticalScrollBar()->maximum());
        QCOMPARE(w.surface->geometry().bottom(), w.scrollArea->viewport()->height() - 1);

        w.bitmapSize = QSizeF(320, 200);
        w.scaleMode = 2;
        w.applyFitScale();
        QTRY_VERIFY(!w.scrollArea->verticalScrollBar()->isVisible());
        QCOMPARE(w.bitmapScale, 2.0);
        QCOMPARE(w.surface->size(), QSize(640, 400));
        QCOMPARE(w.surface->pos(), QPoint(0, 40));  // (480 - 400) / 2 above and below
    }

    // A partner that left remote control unticked: the toolbar says "view only", the caption
    // shows the plain name, and input gives a notice instead of nothing.
    void viewOnlyPartnerShowsMarkAndRefusesInputWithNotice() {
        QtDispatcher ui;
        FakeClock clock;
        RemoteScreenWindow w(nullptr, std::make_unique<ConnectionRecord>(), ui, clock);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        w.sizeToDesktop("ann-laptop:view-only", 320, 200);
        QCOMPARE(w.windowTitle(), QString("ann-laptop"));
        QVERIFY(w.viewOnlyMark->isVisible());
        QVERIFY(!w.SendKeyCheck());
        QTest::keyClick(w.surface, Qt::Key_A);
        QVERIFY(w.toastLabel->isVisible());
        QCOMPARE(w.toastLabel->text(),
                 QString("View only: your partner has not allowed remote control."));
        w.toastLabel->hide();
        QTest::mouseClick(w.surface, Qt::LeftButton, {}, QPoint(5, 5));
        QVERIFY(w.toastLabel->isHidden());  // not again within a few seconds
        clock.advance(6000);
        QTest::mouseClick(w.surface, Qt::LeftButton, {}, QPoint(5, 5));
        QVERIFY(w.toastLabel->isVisible());

        RemoteScreenWindow plain(nullptr, std::make_unique<ConnectionRecord>(), ui, clock);
        plain.sizeToDesktop("ann-laptop:0", 320, 200);
        QVERIFY(!plain.partnerViewOnly());
        QCOMPARE(plain.windowTitle(), QString("ann-laptop:0"));
    }

    void pointerEventsMapThroughScaleAndThrottle() {
        Partner partner({});
        QtDispatcher ui;
        FakeClock clock;
        auto w = connected(partner, ui, clock);
        QTRY_VERIFY_WITH_TIMEOUT(firstFrameShown(*w), 10000);
        w->applyScale(0.5);
        QWidget* surface = w->surface;

        // Press and release at view (100, 50) on a half-size view; a second click close by
        // within 2 s lands on the same pixel.
        size_t mark = partner.mark();
        QTest::mouseClick(surface, Qt::LeftButton, {}, QPoint(100, 50));
        clock.advance(300);
        QTest::mouseClick(surface, Qt::LeftButton, {}, QPoint(105, 55));
        QTRY_COMPARE(partner.inputSince(mark),
                     QStringList({"P 1 200,100", "P 0 200,100", "P 1 200,100", "P 0 200,100"}));

        // A right click with Control held reports Control_L around the click.
        clock.advance(2500);
        mark = partner.mark();
        QTest::mouseClick(surface, Qt::RightButton, Qt::ControlModifier, QPoint(10, 10));
        QTRY_COMPARE(partner.inputSince(mark),
                     QStringList({"K+ ffe3", "P 4 20,20", "P 0 20,20", "K- ffe3"}));

        // Moves: one per 100 ms at most.
        mark = partner.mark();
        sendMove(surface, QPoint(30, 30));
        clock.advance(50);
        sendMove(surface, QPoint(40, 40));
        clock.advance(60);
        sendMove(surface, QPoint(50, 50));
        // The wheel presses and releases button 8 (up) at the pointer.
        QWheelEvent wheel(QPointF(50, 50), surface->mapToGlobal(QPointF(50, 50)), QPoint(),
                          QPoint(0, 120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(surface, &wheel);
        QTRY_COMPARE(partner.inputSince(mark),
                     QStringList({"P 0 60,60", "P 0 100,100", "P 8 100,100", "P 0 100,100"}));
    }

    // Touches synthesised on the surface reach the partner as the pointer messages of the
    // touch rules; pinching changes the display scale.
    void touchGesturesSendPointerMessages() {
        Partner partner({});
        QtDispatcher ui;
        FakeClock clock;
        auto w = connected(partner, ui, clock);
        QTRY_VERIFY_WITH_TIMEOUT(firstFrameShown(*w), 10000);
        QWidget* surface = w->surface;
        QVERIFY(surface->testAttribute(Qt::WA_AcceptTouchEvents));
        QPointingDevice* screen = QTest::createTouchDevice();

        // A tap clicks; two fingers lifted together right-click at the first.
        size_t mark = partner.mark();
        QTest::touchEvent(surface, screen).press(0, QPoint(100, 50), surface);
        QTest::touchEvent(surface, screen).release(0, QPoint(101, 50), surface);
        clock.advance(3000);  // not merged with the next click
        QTest::touchEvent(surface, screen).press(0, QPoint(30, 40), surface);
        QTest::touchEvent(surface, screen).stationary(0).press(1, QPoint(80, 40), surface);
        QTest::touchEvent(surface, screen)
            .release(0, QPoint(30, 40), surface)
            .release(1, QPoint(80, 40), surface);
        QTRY_COMPARE(partner.inputSince(mark),
                     QStringList({"P 1 100,50", "P 0 100,50", "P 4 30,40", "P 0 30,40"}));

        // A finger resting past the long-tap time presses, moving drags, lifting releases.
        clock.advance(3000);
        mark = partner.mark();
        QTest::touchEvent(surface, screen).press(0, QPoint(60, 60), surface);
        clock.advance(viewer::kLongTapMs + 1);
        QTRY_COMPARE(partner.inputSince(mark), QStringList({"P 1 60,60"}));
        clock.advance(200);
        QTest::touchEvent(surface, screen).move(0, QPoint(90, 70), surface);
        QTest::touchEvent(surface, screen).release(0, QPoint(90, 70), surface);
        QTRY_COMPARE(partner.inputSince(mark),
                     QStringList({"P 1 60,60", "P 1 90,70", "P 0 90,70"}));

        // Two fingers moving down: one burst of four wheel-up steps at the pointer.
        clock.advance(3000);
        mark = partner.mark();
        QTest::touchEvent(surface, screen)
            .press(0, QPoint(40, 40), surface)
            .press(1, QPoint(140, 40), surface);
        QTest::touchEvent(surface, screen)
            .move(0, QPoint(40, 80), surface)
            .move(1, QPoint(140, 80), surface);
        QTest::touchEvent(surface, screen)
            .release(0, QPoint(40, 80), surface)
            .release(1, QPoint(140, 80), surface);
        QStringList wheel;
        for (int i = 0; i < viewer::kWheelBurstSteps; ++i)
            wheel << "P 8 90,70"
                  << "P 0 90,70";
        QTRY_COMPARE(partner.inputSince(mark), wheel);

        // Two fingers moving apart zoom in by the ratio of their distances; no click follows.
        clock.advance(3000);
        mark = partner.mark();
        QTest::touchEvent(surface, screen)
            .press(0, QPoint(50, 50), surface)
            .press(1, QPoint(100, 50), surface);
        QTest::touchEvent(surface, screen)
            .move(0, QPoint(50, 50), surface)
            .move(1, QPoint(150, 50), surface);
        QTest::touchEvent(surface, screen)
            .release(0, QPoint(50, 50), surface)
            .release(1, QPoint(150, 50), surface);
        QCOMPARE(w->bitmapScale, 2.0);
        QTest::qWait(50);
        QCOMPARE(partner.inputSince(mark), QStringList());
    }

    void keysSendKeyPanelAndClipboard() {
        Partner partner({});
        QtDispatcher ui;
        FakeClock clock;
        auto w = connected(partner, ui, clock);
        QTRY_VERIFY_WITH_TIMEOUT(firstFrameShown(*w), 10000);
        QWidget* surface = w->surface;

        size_t mark = partner.mark();
        QTest::keyClick(surface, Qt::Key_F5);
        QTest::keyClick(surface, Qt::Key_A, Qt::NoModifier);
        QTest::keyClick(surface, 'A', Qt::ShiftModifier);  // Shift, then "A" typed
        QTest::keyClick(surface, Qt::Key_Tab);
        QTRY_COMPARE(
            partner.inputSince(mark),
            QStringList({"K+ ffc2", "K- ffc2", "K+ 61", "K- 61",
                         // Shift_L's own release, then the modifier state's.
                         "K+ ffe1", "K+ 41", "K- 41", "K- ffe1", "K- ffe1", "K+ ff09", "K- ff09"}));

        // Ctrl+Alt+F4 sends Ctrl+Alt+Del instead of itself, press and release.
        mark = partner.mark();
        QTest::keyClick(surface, Qt::Key_F4, Qt::ControlModifier | Qt::AltModifier);
        QTRY_COMPARE(partner.inputSince(mark),
                     QStringList({"K+ ffe3", "K+ ffe9",                        // held keys
                                  "K+ ffff", "K- ffff", "K- ffe3", "K- ffe9",  // no F4
                                  "K- ffe9", "K- ffe3"}));                     // their releases

        // The send-key panel: F5 with Ctrl ticked, pressed briefly, then in the history.
        w->mnuSendKeyClic();
        QVERIFY(w->sendKeyPanel->isVisible());
        w->cbCtrl->setChecked(true);
        const int f5 = w->cmbKeys->findText("F5");
        QVERIFY(f5 >= 0);
        w->cmbKeys->setCurrentIndex(f5);
        emit w->cmbKeys->activated(f5);
        QCOMPARE(w->btnSendKey->text(), QString("Send"));
        mark = partner.mark();
        QTest::mouseClick(w->btnSendKey, Qt::LeftButton);
        QTRY_COMPARE(partner.inputSince(mark),
                     QStringList({"K+ ffe3", "K+ ffc2", "K- ffc2", "K- ffe3"}));
        QCOMPARE(w->cmbKeyHistory->count(), 1);
        QCOMPARE(w->cmbKeyHistory->itemText(0), QString("F5 Ct"));
        QCOMPARE(w->btnSendKey->text(), QString("Hide"));
        // Choosing the history entry restores key and boxes.
        w->cbCtrl->setChecked(false);
        w->cmbKeyHistory->setCurrentIndex(0);
        emit w->cmbKeyHistory->activated(0);
        QVERIFY(w->cbCtrl->isChecked());
        QCOMPARE(w->keyName, std::string("F5"));

        // Ctrl+V sends the local clipboard's text before the key itself (the key still goes).
        QGuiApplication::clipboard()->setText("hello");
        surface->setFocus();
        mark = partner.mark();
        QTest::keyClick(surface, Qt::Key_V, Qt::ControlModifier);
        QTRY_COMPARE(partner.inputSince(mark),
                     QStringList({"K+ ffe3", "C hello", "K+ 76", "K- 76", "K- ffe3", "K- ffe3"}));
        // At most one paste a second: a new text goes over only after that.
        QGuiApplication::clipboard()->setText("again");
        mark = partner.mark();
        QTest::keyClick(surface, Qt::Key_V, Qt::ControlModifier);
        QTRY_COMPARE(partner.inputSince(mark),
                     QStringList({"K+ ffe3", "K+ 76", "K- 76", "K- ffe3", "K- ffe3"}));
        clock.advance(1000);
        mark = partner.mark();
        QTest::keyClick(surface, Qt::Key_V, Qt::ControlModifier);
        QTRY_COMPARE(partner.inputSince(mark),
                     QStringList({"K+ ffe3", "C again", "K+ 76", "K- 76", "K- ffe3", "K- ffe3"}));

        // The server's clipboard arrives on the protocol task and lands with all its formats.
        std::thread task([&w] {
            w->putClipboard({"remote text", "{\\rtf1 remote}", "<b>remote</b>"}, "remote text");
        });
        task.join();
        QTRY_VERIFY(QGuiApplication::clipboard()->text() == "remote text");
        const QMimeData* mime = QGuiApplication::clipboard()->mimeData();
        QCOMPARE(mime->data("text/rtf"), QByteArray("{\\rtf1 remote}"));
        QCOMPARE(mime->html(), QString("<b>remote</b>"));
        QCOMPARE(w->clipboardText, std::string("remote text"));
        // And the local formats are read for the Extended Clipboard from another thread.
        rfb::ClipboardContent local;
        std::atomic<bool> read{false};
        std::thread reader([&w, &local, &read] {
            local = w->localClipboardFormats();
            read = true;
        });
        QTRY_VERIFY(read);  // the reader waits for the UI thread, which QTRY keeps running
        reader.join();
        QCOMPARE(local.rtf, std::string("{\\rtf1 remote}"));
        QCOMPARE(local.html, std::string("<b>remote</b>"));
    }

    // The menu opened with Ctrl+Shift+F12 has the keyboard: the shortcut's keys, Escape that
    // closes it and Return that chooses an item reach the partner neither pressed nor released
    // (the releases come back to the surface once the menu is gone).
    void menuKeysStayWithTheMenu() {
        Partner partner({});
        QtDispatcher ui;
        FakeClock clock;
        auto w = connected(partner, ui, clock);
        QTRY_VERIFY_WITH_TIMEOUT(firstFrameShown(*w), 10000);
        QWidget* surface = w->surface;
        const Qt::KeyboardModifiers ctrlShift = Qt::ControlModifier | Qt::ShiftModifier;

        const size_t mark = partner.mark();
        QTest::keyPress(surface, Qt::Key_F12, ctrlShift);
        QTRY_VERIFY(w->menuShown());
        QTest::keyRelease(w->viewerMenu, Qt::Key_F12, ctrlShift);
        QTest::keyPress(w->viewerMenu, Qt::Key_Escape);
        QTRY_VERIFY(!w->menuShown());
        QTest::keyRelease(surface, Qt::Key_Escape);
        QTest::keyRelease(surface, Qt::Key_Shift);  // held through the menu, let go after it

        w->onMenuButtonClicked();
        QTRY_VERIFY(w->menuShown());
        QTest::keyClick(w->viewerMenu, Qt::Key_Down);
        QTest::keyClick(w->viewerMenu, Qt::Key_Right);
        QTRY_COMPARE(QApplication::activePopupWidget(), w->viewMenu);
        QTest::keyClick(w->viewMenu, Qt::Key_Down);
        QTest::keyPress(w->viewMenu, Qt::Key_Return);
        QTRY_VERIFY(!w->menuShown());
        QCOMPARE(w->scaleMode, 1);  // the item was chosen
        QTest::keyRelease(surface, Qt::Key_Return);

        // A key typed afterwards goes over as usual and shows that nothing else is on its way.
        QTest::keyClick(surface, Qt::Key_A);
        QTRY_VERIFY(partner.inputSince(mark).endsWith("K- 61"));
        // The shortcut's modifiers went over as they were pressed and are let go when the menu
        // takes the focus.
        QCOMPARE(partner.inputSince(mark),
                 QStringList({"K+ ffe1", "K+ ffe3", "K- ffe3", "K- ffe1", "K+ 61", "K- 61"}));
    }
};

QTEST_MAIN(RemoteScreenWindowTest)
#include "RemoteScreenWindowTest.moc"
