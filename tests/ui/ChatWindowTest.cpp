// The chat window of a remote-screen session against the scriptable test server: the messages
// opening, typing, pasting and closing put on the wire, the partner's lines in the window and
// in the history kept while no window is shown, the toast for lines that arrive while the
// window is not shown, minimising and the partner's close.
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QtTest>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "UiTestHelpers.h"
#include "app/ChatWindow.h"
#include "app/QtDispatcher.h"
#include "app/RemoteScreenChat.h"
#include "app/RemoteScreenWindow.h"
#include "core/platform/HostInfo.h"
#include "core/viewer/Session.h"
#include "support/TestRfbServer.h"
#include "support/TestSupport.h"

namespace {

using testing_support::FakeClock;
using testing_support::RfbServerScript;
using testing_support::RfbServerSession;
using testing_support::TestRfbServer;
using Bytes = std::vector<uint8_t>;

std::string hexOf(const std::string& text) {
    return testing_support::toHex(Bytes(text.begin(), text.end()));
}

// A partner on a desktop that is not Unix ("Anna Laptop": ISO-8859-1, shown as ANNA). It sends
// one small picture, then records every chat message the viewer sends and, after each client
// message it reads, sends the chat messages the test queued with say().
class ChatPartner {
public:
    ChatPartner() : m_state(std::make_shared<State>()) {
        RfbServerScript script;
        script.width = 64;
        script.height = 48;
        script.desktopName = "Anna Laptop";
        script.afterInit = [state = m_state](RfbServerSession& s) {
            for (Bytes m = s.readClientMessage(); !m.empty(); m = s.readClientMessage()) {
                if (m[0] == 2) break;  // SetEncodings follows the pixel format
            }
            ui_test::writeRawUpdate(s, 64, 48, Bytes(size_t{64} * 48 * 4, 0x40));
            for (;;) {
                const Bytes m = s.nextClientMessage();
                if (m.empty()) return;
                std::deque<std::pair<int32_t, std::string>> out;
                {
                    std::scoped_lock guard(state->lock);
                    if (m[0] == 11) state->chats.push_back(testing_support::toHex(m));
                    out.swap(state->toSend);
                }
                for (const auto& [lengthOrCode, text] : out) {
                    s.writeMessageType(11);
                    s.write(Bytes{0, 0, 0});
                    s.writeU32(static_cast<uint32_t>(lengthOrCode));
                    if (!text.empty()) s.write(Bytes(text.begin(), text.end()));
                }
            }
        };
        m_server = std::make_unique<TestRfbServer>(std::move(script));
    }

    int port() const { return m_server->port(); }

    // Queues a chat message (text, or a control code when text is empty) and makes the viewer
    // send something so that the partner reads and answers.
    void say(RemoteScreenWindow& w, const std::string& text, int32_t code = 0) {
        {
            std::scoped_lock guard(m_state->lock);
            m_state->toSend.emplace_back(text.empty() ? code : static_cast<int32_t>(text.size()),
                                         text);
        }
        w.session->requestUpdate(true);
    }

    // The viewer's chat messages so far, as hex.
    QStringList chats() const {
        std::scoped_lock guard(m_state->lock);
        QStringList out;
        for (const std::string& c : m_state->chats) out << QString::fromStdString(c);
        return out;
    }

private:
    struct State {
        std::mutex lock;
        std::vector<std::string> chats;                      // guarded by lock
        std::deque<std::pair<int32_t, std::string>> toSend;  // guarded by lock
    };
    std::shared_ptr<State> m_state;
    std::unique_ptr<TestRfbServer> m_server;
};

const QString kOpened = "0b000000ffffffff";
const QString kClosed = "0b000000fffffffe";
const QString kFinished = "0b000000fffffffd";

// This computer's name as our own conversation lines show it: its host part in upper case.
QString ownName() {
    return QString::fromStdString(platform::computerName()).section('.', 0, 0).left(20).toUpper();
}

QString textMessage(const std::string& text) {
    char length[9];
    std::snprintf(length, sizeof length, "%08zx", text.size());
    return QString::fromStdString("0b000000" + std::string(length) + hexOf(text));
}

}  // namespace

class ChatWindowTest : public QObject {
    Q_OBJECT

    std::unique_ptr<RemoteScreenWindow> connected(ChatPartner& partner) {
        auto w = std::make_unique<RemoteScreenWindow>(
            nullptr, ui_test::partnerRecord(partner.port()), m_ui, m_clock);
        w->Connect();
        return w;
    }

    static bool ready(RemoteScreenWindow& w) {
        return w.isVisible() && !w.pd && w.session && w.session->frameShown();
    }

    QtDispatcher m_ui;
    FakeClock m_clock;

private slots:
    void cleanup() { ui_test::closeModals(); }

    void typedAndPastedLinesAreSentAndCloseTellsThePartner() {
        ChatPartner partner;
        auto w = connected(partner);
        QTRY_VERIFY_WITH_TIMEOUT(ready(*w), 10000);

        w->mnuChatClic();
        QPointer<app::ChatWindow> chat = w->chat->chatWindow();
        QVERIFY(chat);
        QVERIFY(chat->isVisible());
        QCOMPARE(chat->windowTitle(), QString("Chat with <Partner>"));
        QTRY_COMPARE(partner.chats(), QStringList({kOpened}));

        QTest::keyClicks(chat->messageBox(), "hello");
        QTest::keyClick(chat->messageBox(), Qt::Key_Return);
        QCOMPARE(chat->messageBox()->toPlainText(), QString());
        // A paste of three lines, one blank: two messages at once.
        chat->messageBox()->insertPlainText("  first  \n\t\nsecond");
        QCOMPARE(chat->messageBox()->toPlainText(), QString());
        // Our lines carry our own name, the one the partner's panel shows.
        const QString me = "<" + ownName() + ">: ";
        QVERIFY(!ownName().isEmpty() && ownName() != "---------");
        QCOMPARE(chat->historyBox()->toPlainText(),
                 me + "hello\n" + me + "first\n" + me + "second");
        // Send with nothing typed sends nothing.
        QTest::mouseClick(chat->sendButton(), Qt::LeftButton);
        QTRY_COMPARE(
            partner.chats(),
            QStringList({kOpened, "0b00000000000006" + QString::fromStdString(hexOf("hello\n")),
                         textMessage("first\n"), textMessage("second\n")}));

        QTest::mouseClick(chat->closeButton(), Qt::LeftButton);
        QTRY_VERIFY(!chat);
        QVERIFY(w->chat->chatWindow() == nullptr);
        QTRY_COMPARE(partner.chats().mid(4), QStringList({kClosed, kFinished}));
        QCOMPARE(w->chat->channel().history(), std::string());

        // Opened afresh: an empty conversation. Closed while minimised: the partner is not
        // told and the conversation comes back at the next opening.
        w->mnuChatClic();
        chat = w->chat->chatWindow();
        QVERIFY(chat);
        QCOMPARE(chat->historyBox()->toPlainText(), QString());
        QTest::keyClicks(chat->messageBox(), "still there?");
        QTest::keyClick(chat->messageBox(), Qt::Key_Enter);
        QTest::mouseClick(chat->minimizeButton(), Qt::LeftButton);
        chat->close();
        QTRY_VERIFY(!chat);
        w->mnuChatClic();
        chat = w->chat->chatWindow();
        QVERIFY(chat);
        QCOMPARE(chat->historyBox()->toPlainText(), me + "still there?");
        QTRY_COMPARE(partner.chats().mid(6),
                     QStringList({kOpened, textMessage("still there?\n"), kOpened}));
    }

    void partnerLinesGoToTheHistoryOrTheWindowWithAToastWhenNotShown() {
        ChatPartner partner;
        auto w = connected(partner);
        QTRY_VERIFY_WITH_TIMEOUT(ready(*w), 10000);

        // No window yet: the line waits in the history and shows as a toast.
        partner.say(*w,
                    "Gr\xFC\xDF"
                    "e\r\nyou\n");
        const QString greeting = QString::fromUtf8("<ANNA>: Grüße  you");
        QTRY_COMPARE(w->toastLabel->text(), greeting);
        QVERIFY(w->toastLabel->isVisible());

        w->mnuChatClic();
        QPointer<app::ChatWindow> chat = w->chat->chatWindow();
        QVERIFY(chat);
        QVERIFY(chat->historyBox()->toPlainText().contains(greeting));
        w->toastLabel->hide();

        // Shown: the line goes to the window, trimmed, without a toast.
        partner.say(*w, "<b>bold</b>\n");
        QTRY_VERIFY(chat->historyBox()->toPlainText().endsWith("<ANNA>: <b>bold</b>"));
        QVERIFY(!w->toastLabel->isVisible());

        // Minimised: the conversation is kept in the history; a new line restores the window
        // and shows the toast.
        QTest::mouseClick(chat->minimizeButton(), Qt::LeftButton);
        QVERIFY(chat->isMinimized());
        QVERIFY(!chat->conversationShown());
        QVERIFY(w->chat->channel().history().ends_with("<ANNA>: <b>bold</b>"));
        partner.say(*w, "back?");
        QTRY_VERIFY(!chat->isMinimized());
        QVERIFY(chat->conversationShown());
        QVERIFY(chat->historyBox()->toPlainText().endsWith("<ANNA>: back?"));
        QCOMPARE(w->toastLabel->text(), QString("<ANNA>: back?"));
        QVERIFY(w->toastLabel->isVisible());

        // The partner closes the chat: the open window closes as the Close button does.
        partner.say(*w, "", -2);
        QTRY_VERIFY(!chat);
        QVERIFY(w->chat->chatWindow() == nullptr);
        QTRY_COMPARE(partner.chats(), QStringList({kOpened, kClosed, kFinished}));
        QCOMPARE(w->chat->channel().history(), std::string());
    }

    void windowWithAConversationScreenshot() {
        ChatPartner partner;
        auto w = connected(partner);
        QTRY_VERIFY_WITH_TIMEOUT(ready(*w), 10000);
        w->mnuChatClic();
        app::ChatWindow* chat = w->chat->chatWindow();
        QVERIFY(chat);
        partner.say(*w, "Hello, can you see my screen?");
        QTRY_VERIFY(chat->historyBox()->toPlainText().contains("my screen"));
        chat->messageBox()->insertPlainText("Yes, I see it. Open the settings please.\n");
        partner.say(*w, "Done <ok> & thanks");
        QTRY_VERIFY(chat->historyBox()->toPlainText().contains("thanks"));
        QTest::keyClicks(chat->messageBox(), "typing...");
        QVERIFY(ui_test::saveScreenshot(*chat, "chat-window"));
    }
};

QTEST_MAIN(ChatWindowTest)
#include "ChatWindowTest.moc"
