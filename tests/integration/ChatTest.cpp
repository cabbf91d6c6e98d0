// Text chat against the scriptable test server over loopback: the bytes lumora-cli chat (and so
// the chat window's operations) put on the wire, the partner's lines in both encodings, the
// control codes, the history kept while no window is shown, and a partner announcing a huge
// text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/ChatCommand.h"
#include "core/chat/ChatChannel.h"
#include "core/util/UiDispatcher.h"
#include "core/viewer/HeadlessClient.h"
#include "support/TestRfbServer.h"
#include "support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testing_support::RfbServerScript;
using testing_support::RfbServerSession;
using testing_support::TestRfbServer;

void writeChat(RfbServerSession& s, int32_t lengthOrCode, const std::string& bytes = {}) {
    s.writeMessageType(11);
    s.write(Bytes{0, 0, 0});
    s.writeU32(static_cast<uint32_t>(lengthOrCode));
    if (!bytes.empty()) s.write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// The chat messages the viewer sent, in order, as hex; update requests get an empty update,
// other messages are skipped.
std::vector<std::string> readChatUntilLeaving(RfbServerSession& s) {
    std::vector<std::string> chats;
    for (;;) {
        const Bytes m = s.nextClientMessage();
        if (m.empty()) return chats;
        if (m[0] == 11) chats.push_back(testing_support::toHex(m));
        if (m[0] == 3) {
            // An open chat no longer pauses the picture, so requests keep coming; the viewer
            // may leave while an answer is on its way.
            try {
                s.writeMessageType(0);
                s.writeU8(0);
                s.writeU16(0);
            } catch (const std::exception&) {
                return chats;
            }
        }
    }
}

std::string hexOf(const std::string& text) {
    return testing_support::toHex(Bytes(text.begin(), text.end()));
}

struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(::pipe(fds), 0); }
    ~Pipe() {
        for (int fd : fds) {
            if (fd >= 0) ::close(fd);
        }
    }
    void write(const std::string& text) const {
        ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void closeWriteEnd() {
        ::close(fds[1]);
        fds[1] = -1;
    }
};

std::string readAll(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string out;
    char buffer[1024];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) out.append(buffer, n);
    return out;
}

viewer::HeadlessOptions optionsFor(const TestRfbServer& server) {
    viewer::HeadlessOptions o;
    o.host = "127.0.0.1";
    o.port = server.port();
    o.timeoutMs = 10000;
    return o;
}

TEST(ChatTest, TypedLinesAndTheCloseMessagesOnTheWireAndThePartnersLinesPrinted) {
    std::vector<std::string> sent;
    std::mutex lock;
    RfbServerScript script;
    script.desktopName = "Anna Laptop";  // not a Unix desktop: ISO-8859-1 both ways
    script.afterInit = [&](RfbServerSession& s) {
        s.answerFirstUpdateRequest();
        writeChat(s, -1);                  // opened: ignored
        writeChat(s, 6, "Gr\xFC\xDF" "e\n");  // "Grüße" in ISO-8859-1
        writeChat(s, -3);                  // finished: ignored
        const auto chats = readChatUntilLeaving(s);
        std::scoped_lock guard(lock);
        sent = chats;
    };
    TestRfbServer server(script);
    Pipe input;
    std::FILE* out = std::tmpfile();
    std::thread typist([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        input.write("hello\n\n   \n  world  \n");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        input.write("Gr\xC3\xBC\xC3\x9F Gott");  // ends without a line feed
        input.closeWriteEnd();
    });
    viewer::HeadlessSession session(optionsFor(server));
    cli::runChat(session, 10000, input.fds[0], out);
    typist.join();
    EXPECT_EQ(server.waitForResult(), "ok");

    std::scoped_lock guard(lock);
    const std::vector<std::string> expected = {
        "0b000000ffffffff",
        "0b00000000000006" + hexOf("hello\n"),
        "0b00000000000006" + hexOf("world\n"),
        "0b0000000000000a" + hexOf("Gr\xFC\xDF Gott\n"),
        "0b000000fffffffe",
        "0b000000fffffffd",
    };
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(readAll(out), "<ANNA>: Gr\xC3\xBC\xC3\x9F" "e\n");
    std::fclose(out);
}

// lumora-cli chat succeeds only when the partner's side read the lines and shows chats: a
// server that closes on message 11 (as TigerVNC does) or one that drops it without a chat of
// its own (x11vnc without its chat window, which then announces RFB 3.8) fails with the
// reason. A partner's control characters are printed visibly.
TEST(ChatTest, ChatFailsUnlessThePartnerCanShowIt) {
    struct Case {
        const char* name;
        std::string version;
        bool closesOnChat;
        // Sent once the first chat message arrived ("" sends nothing); "finished" answers the
        // viewer's "closed" with "finished", as x11vnc does without a chat window.
        std::string partnerText;
        std::string failure;      // "<no exception>" for success
        std::string printed;
    };
    const Case cases[] = {
        {"closes on chat", "RFB 003.008\n", true, "",
         "VNC connection failed!\nConnection Closed Gracefully.", ""},
        {"drops chat", "RFB 003.008\n", false, "",
         "The partner's server shows no chat: nothing was delivered", ""},
        {"drops chat, answers the close", "RFB 003.008\n", false, "finished",
         "The partner's server shows no chat: nothing was delivered", ""},
        {"announces a chat", "RFB 003.006\n", false, "", "<no exception>", ""},
        {"answers with escapes", "RFB 003.008\n", false, "hi\x1b]0;owned\x07\x1b[2J!",
         "<no exception>",
         "<ANNA>: hi^[]0;owned^G^[[2J!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RfbServerScript script;
        script.versionMessage = c.version;
        script.desktopName = "Anna Laptop";
        script.afterInit = [&c](RfbServerSession& s) {
            s.answerFirstUpdateRequest();
            Bytes m = s.readClientMessage();
            while (!m.empty() && m[0] != 11) m = s.readClientMessage();
            if (c.closesOnChat) return;
            if (c.partnerText == "finished") {
                for (m = s.readClientMessage(); !m.empty(); m = s.readClientMessage()) {
                    if (m[0] == 11 && m[7] == 0xFE) writeChat(s, -3);
                    if (m[0] == 3) {
                        s.writeMessageType(0);
                        s.writeU8(0);
                        s.writeU16(0);
                    }
                }
                return;
            }
            if (!c.partnerText.empty()) {
                writeChat(s, static_cast<int32_t>(c.partnerText.size()), c.partnerText);
            }
            readChatUntilLeaving(s);
        };
        TestRfbServer server(script);
        Pipe input;
        input.write("hello\n");
        input.closeWriteEnd();
        std::FILE* out = std::tmpfile();
        viewer::HeadlessSession session(optionsFor(server));
        const std::string failure = testing_support::thrownMessage(
            [&] { cli::runChat(session, 10000, input.fds[0], out); });
        EXPECT_EQ(failure, c.failure);
        EXPECT_EQ(readAll(out), c.printed);
        std::fclose(out);
    }
}

TEST(ChatTest, UnixPartnersGetUtf8CutOnACharacterBoundaryAndTheirCloseIsShown) {
    std::vector<std::string> sent;
    std::mutex lock;
    RfbServerScript script;
    script.desktopName = "anna@workstation.example.org:0";  // a Unix desktop: UTF-8
    script.afterInit = [&](RfbServerSession& s) {
        s.answerFirstUpdateRequest();
        writeChat(s, 7, "h\xC3\xA9llo\n");
        writeChat(s, 3, "\xC3(x");  // not UTF-8: shown with a replacement
        writeChat(s, -2);
        const auto chats = readChatUntilLeaving(s);
        std::scoped_lock guard(lock);
        sent = chats;
    };
    TestRfbServer server(script);
    util::ImmediateDispatcher ui;
    chat::ChatChannel channel(ui);
    struct Lines : chat::ChatObserver {
        std::mutex m;
        std::vector<std::string> lines;
        bool closed = false;
        void textReceived(const std::string& t) override {
            std::scoped_lock g(m);
            lines.push_back(t);
        }
        void partnerClosed() override {
            std::scoped_lock g(m);
            closed = true;
        }
    } lines;
    channel.setObserver(&lines);
    viewer::HeadlessSession session(optionsFor(server));
    session.registerMessageHandler(11, channel);
    session.start(10000);
    EXPECT_EQ(channel.partnerName(20), "WORKSTATION");
    // 4095 ASCII bytes and a two-byte character do not fit in 4096: the character goes whole.
    ASSERT_TRUE(channel.sendText(std::string(4095, 'a') + "\xC3\xA9"));
    ASSERT_TRUE(channel.sendText(std::string(5000, 'b')));
    for (int i = 0; i < 200; ++i) {
        {
            std::scoped_lock g(lines.m);
            if (lines.closed) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    session.stop();
    EXPECT_EQ(server.waitForResult(), "ok");
    {
        std::scoped_lock g(lines.m);
        ASSERT_EQ(lines.lines.size(), 2u);
        EXPECT_EQ(lines.lines[0], "h\xC3\xA9llo");
        EXPECT_NE(lines.lines[1].find("(x"), std::string::npos);
        EXPECT_EQ(lines.lines[1].find('\xC3'), std::string::npos) << "invalid byte passed on";
        EXPECT_TRUE(lines.closed);
    }
    std::scoped_lock guard(lock);
    ASSERT_EQ(sent.size(), 2u);
    // Compared as booleans: a mismatch of 4 KiB texts would print them whole.
    EXPECT_TRUE(sent[0] == "0b00000000000fff" + hexOf(std::string(4095, 'a'))) << sent[0].substr(0, 16);
    EXPECT_TRUE(sent[1] == "0b00000000001000" + hexOf(std::string(4096, 'b'))) << sent[1].substr(0, 16);
}

TEST(ChatTest, LinesWaitInTheHistoryWhileNoWindowIsShown) {
    RfbServerScript script;
    script.desktopName = "Anna Laptop";
    script.afterInit = [](RfbServerSession& s) {
        s.answerFirstUpdateRequest();
        writeChat(s, 12, "first\r\nline\n");
        writeChat(s, 6, "second");
        readChatUntilLeaving(s);
    };
    TestRfbServer server(script);
    util::ImmediateDispatcher ui;
    chat::ChatChannel channel(ui);
    viewer::HeadlessSession session(optionsFor(server));
    session.registerMessageHandler(11, channel);
    session.start(10000);
    const std::string expected = "\n<ANNA>: first  line \n<ANNA>: second";
    for (int i = 0; i < 200 && channel.history() != expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(channel.history(), expected);
    session.stop();
}

TEST(ChatTest, AHugeAnnouncedTextEndsTheSessionWithAClearMessage) {
    RfbServerScript script;
    script.afterInit = [](RfbServerSession& s) {
        s.answerFirstUpdateRequest();
        // After the viewer has taken the first update as the start of the session.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        writeChat(s, 0x7FFFFFF0);
        readChatUntilLeaving(s);
    };
    TestRfbServer server(script);
    util::ImmediateDispatcher ui;
    chat::ChatChannel channel(ui);
    viewer::HeadlessSession session(optionsFor(server));
    session.registerMessageHandler(11, channel);
    session.start(10000);
    for (int i = 0; i < 250 && !session.ended(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(session.ended());
    EXPECT_NE(session.failure().find("Chat message of 2147483632 bytes is too long"),
              std::string::npos)
        << session.failure();
}

TEST(ChatTextTest, NamesLinesAndTheHundredLineRule) {
    EXPECT_EQ(chat::remoteName("", "Anna Laptop", 20), "Anna");
    EXPECT_EQ(chat::remoteName("", "anna@ws.example:0", 20), "WS");
    EXPECT_EQ(chat::remoteName("", "anna@averyveryverylonghostname:1", 5), "AVERY");
    EXPECT_EQ(chat::remoteName("Helpdesk", "Anna Laptop", 0), "Helpdesk");
    EXPECT_EQ(chat::remoteName("Helpdesk", "Anna Laptop", 20), "Anna");
    EXPECT_EQ(chat::remoteName("", "", 20), "REMOTE");
    EXPECT_EQ(chat::localName("helpdesk-3.example.org", 20), "helpdesk-3");
    EXPECT_EQ(chat::localName("averyveryverylonghostname", 5), "avery");
    EXPECT_EQ(chat::localName("", 20), "LOCAL");
    EXPECT_EQ(chat::chatLine("anna", "hi"), "<ANNA>: hi");
    EXPECT_EQ(chat::chatLine("anna", ""), "");
    EXPECT_EQ(chat::typedLines("a\n\n  \n b \r\nc"), (std::vector<std::string>{"a", "b", "c"}));

    chat::ChatLog log;
    log.setText("\n<ANNA>: one\n<ANNA>: two");  // as the history keeps lines
    EXPECT_EQ(log.text(), "<ANNA>: one\n<ANNA>: two");
    for (int i = 0; i < 99; ++i) log.add("line " + std::to_string(i));
    log.add("next");
    EXPECT_EQ(log.text(), "next");
}

}  // namespace

// lumora-cli chat and files keep their session open on a still screen with updates held; the
// probes keep a message going to the server about once a second, so that the partner's DSM
// helper does not take the supporter for gone. Each probe asks for the pixel at 0,0 in full.
TEST(ChatTest, AHeadlessSessionKeptOpenProbesAStillScreen) {
    std::atomic<int> probes{0};
    RfbServerScript script;
    script.afterInit = [&probes](RfbServerSession& s) {
        s.answerFirstUpdateRequest();
        for (;;) {
            const Bytes m = s.nextClientMessage();
            if (m.empty()) return;
            // Nothing changes on this screen: only a request in full gets an answer.
            if (m[0] != 3 || m[1] != 0) continue;
            if (m == Bytes{3, 0, 0, 0, 0, 0, 0, 1, 0, 1}) ++probes;
            try {
                s.writeMessageType(0);
                s.writeU8(0);
                s.writeU16(0);
            } catch (const std::exception&) {
                return;
            }
        }
    };
    TestRfbServer server(script);
    {
        viewer::HeadlessSession session(optionsFor(server));
        session.start(10000);
        std::this_thread::sleep_for(std::chrono::milliseconds(2600));
        EXPECT_FALSE(session.ended());
    }
    EXPECT_EQ(server.waitForResult(), "ok");
    EXPECT_GE(probes.load(), 1);
}
