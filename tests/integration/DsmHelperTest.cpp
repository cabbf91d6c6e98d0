// lumora-dev-dsm-helper, the stand-in for the encrypting repeater helper: its command line, and
// whole sessions through the development repeater with the real x11vnc on Xvfb as the server
// it starts and the product's viewer handshake on the other end.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HelperOptions.h"
#include "Repeater.h"
#include "core/crypto/Rsa.h"
#include "core/net/TcpClient.h"
#include "core/rfb/ClientMessages.h"
#include "core/rfb/Connection.h"
#include "core/rfb/Transport.h"
#include "core/viewer/ConnectionRecord.h"
#include "core/viewer/Handshake.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"
#include "support/XvfbDisplay.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testing_support::ChildProcess;
using testing_support::TempDir;
using testing_support::thrownMessage;

// The four leading arguments are positional; -id and -cmd follow as options with a value. The -cmd
// text arrives as one argument and is split here: the quoted program path keeps its blank and
// loses its quotes, and the two blanks before -input must not yield an empty word.
TEST(DsmHelperOptionsTest, ReadsTheLaunchersCommandLine) {
    const devtools::HelperOptions o = devtools::parseHelperArguments(
        {"rev:securevnc", "/home/u/Tarnwick/ClientAuth.pubkey", "5500", "repeater.example:5500",
         "-id", "123456789", "-cmd",
         "'/opt/my prg/ssvnc/x11vnc' -ultrafilexfer -ultradsm -nopw  -input KMBCF -rfbport 0 "
         "-connect_or_exit"});
    EXPECT_EQ(o.keyFile, "/home/u/Tarnwick/ClientAuth.pubkey");
    EXPECT_EQ(o.localPort, 5500);
    EXPECT_EQ(o.repeaterHost, "repeater.example");
    EXPECT_EQ(o.repeaterPort, 5500);
    EXPECT_EQ(o.id, "123456789");
    // -ultradsm is still in the parsed list. It is dropped only when the server is started, which
    // HandsTheServerItsArgumentVector checks.
    EXPECT_EQ(o.serverArgs, (std::vector<std::string>{"/opt/my prg/ssvnc/x11vnc", "-ultrafilexfer",
                                                      "-ultradsm", "-nopw", "-input", "KMBCF",
                                                      "-rfbport", "0", "-connect_or_exit"}));
}

// The word none becomes an empty key file name, double quotes around a key path are removed, and a
// relative name is kept as it stands. The brackets of an IPv6 address are not part of the host.
TEST(DsmHelperOptionsTest, ReadsKeyFileAndRepeaterForms) {
    struct Case {
        std::string key, hostPort, wantKey, wantHost;
        int wantPort;
    };
    // Without brackets the last colon separates the port, so fe80::1:6000 gives host fe80::1 and
    // port 6000, although the address itself contains colons.
    const Case cases[] = {
        {"none", "10.0.0.7:5500", "", "10.0.0.7", 5500},
        {"\"/k/Client Auth.pubkey\"", "[::1]:5500", "/k/Client Auth.pubkey", "::1", 5500},
        {"k.der", "fe80::1:6000", "k.der", "fe80::1", 6000},  // launcher's IPv6 without brackets
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hostPort);
        // -cmd comes before -id here, the reverse of the launcher's order, so the parser must
        // accept the options in either order.
        const devtools::HelperOptions o = devtools::parseHelperArguments(
            {"rev:securevnc", c.key, "0", c.hostPort, "-cmd", "x11vnc", "-id", "1"});
        EXPECT_EQ(o.keyFile, c.wantKey);
        EXPECT_EQ(o.repeaterHost, c.wantHost);
        EXPECT_EQ(o.repeaterPort, c.wantPort);
    }
}

TEST(DsmHelperOptionsTest, RejectsBadCommandLines) {
    using Args = std::vector<std::string>;
    const auto with = [](int at, const std::string& value) {
        Args a = {"rev:securevnc", "none", "5500", "h:5500", "-id", "42", "-cmd", "x11vnc"};
        a[static_cast<size_t>(at)] = value;
        return a;
    };
    const auto cat = [](Args a, const Args& more) {
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    struct Case {
        Args args;
        const char* message;
    };
    const Case cases[] = {
        {with(0, "securevnc"), "expected rev:securevnc as the first argument"},
        {with(2, "65536"), "LOCALPORT must be a number from 0 to 65535"},
        {with(2, "-1"), "LOCALPORT must be a number from 0 to 65535"},
        {with(3, "h"), "HOST:PORT needs a host and a port from 1 to 65535"},
        {with(3, "h:0"), "HOST:PORT needs a host and a port from 1 to 65535"},
        {with(3, ":5500"), "HOST:PORT needs a host and a port from 1 to 65535"},
        {with(5, "12a"), "-id needs decimal digits (at most 247)"},
        {with(5, std::string(248, '1')), "-id needs decimal digits (at most 247)"},
        {with(6, "-id"), "unexpected argument -id"},
        {with(7, "  "), "the server command is empty"},
        {with(7, "x11vnc 'open"), "unterminated quote in the server command"},
        {Args{"rev:securevnc", "none", "5500", "h:5500", "-cmd", "x"}, "missing -id"},
        {Args{"rev:securevnc", "none", "5500", "h:5500", "-id", "1"}, "missing -cmd"},
        {Args{"rev:securevnc", "none", "5500", "h:5500", "-id"}, "-id needs a value"},
        {Args{"rev:securevnc", "none", "5500", "h:5500", "-id", "1", "-cmd", "x", "-keytimeout",
              "0"},
         "-keytimeout needs milliseconds from 1 to 600000"},
        {cat(with(0, "rev:securevnc"), {"-viewer-silence-ms", "0"}),
         "-viewer-silence-ms needs milliseconds from 1 to 60000"},
        {cat(with(0, "rev:securevnc"), {"-viewer-silence-ms", "60001"}),
         "-viewer-silence-ms needs milliseconds from 1 to 60000"},
        {cat(with(0, "rev:securevnc"), {"-viewer-silence-ms", "3 s"}),
         "-viewer-silence-ms needs milliseconds from 1 to 60000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(thrownMessage([&] { devtools::parseHelperArguments(c.args); }), c.message);
    }
}

// Only the quoting rules of a shell apply: blanks and tabs separate words, quotes and backslashes
// protect them. Nothing is expanded or executed, so $HOME and ; remain plain text.
TEST(DsmHelperOptionsTest, SplitsTheServerCommandWithoutAShell) {
    using Words = std::vector<std::string>;
    struct Case {
        const char* text;
        Words words;
    };
    // Quoted and unquoted pieces that touch form one word: '/p q/'x11vnc becomes /p q/x11vnc, and
    // 'it''s' becomes its. Inside double quotes a backslash escapes a quote or another backslash.
    // An empty pair of quotes still counts as a word, and trailing blanks add none.
    const Case cases[] = {
        {"a  b\tc ", {"a", "b", "c"}},
        {"'/p q/'x11vnc -x", {"/p q/x11vnc", "-x"}},
        {"\"say \\\"hi\\\" \\\\\" 'it''s'", {"say \"hi\" \\", "its"}},
        {"a '' \"\"", {"a", "", ""}},
        {"a\\ b $HOME;rm", {"a b", "$HOME;rm"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(devtools::splitCommandLine(c.text), c.words);
    }
}

// A server that cannot start or ends before it connects is a failure of the helper's own,
// reported without a viewer ever being involved.
TEST(DsmHelperStartTest, ReportsAServerThatDoesNotConnect) {
    struct Case {
        const char* command;
        const char* message;
    };
    // The first command fails when it is started, so the system's error text is reported. The
    // second starts normally but ends at once with status 1, so the exit status is reported
    // instead.
    const Case cases[] = {
        {"/nonexistent/x11vnc -connect_or_exit",
         "cannot start /nonexistent/x11vnc: No such file or directory"},
        {"false", "the server exited with status 1 before connecting"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const std::string err = (dir.path() / "helper.err").string();
        ChildProcess helper(
            LUMORA_DSM_HELPER_PATH,
            {"rev:securevnc", "none", "0", "127.0.0.1:9", "-id", "1", "-cmd", c.command}, {}, "",
            err);
        EXPECT_EQ(helper.wait(20000), 1);
        // The message is searched for within the error output, because the helper may log other
        // lines there too.
        EXPECT_NE(
            testing_support::readFile(err).find(std::string("lumora-dev-dsm-helper: ") + c.message),
            std::string::npos)
            << testing_support::readFile(err);
    }
}

// The server gets the split command without -ultradsm (the packaged x11vnc refuses it) and
// with the loopback address for -connect_or_exit appended; no shell sees the text.
TEST(DsmHelperStartTest, HandsTheServerItsArgumentVector) {
    TempDir dir;
    const std::string args = (dir.path() / "args").string();
    const std::string err = (dir.path() / "helper.err").string();
    // Here /bin/sh is itself the server, not a shell used by the helper. The word sh after the
    // script becomes $0, so "$@" begins with the argument that follows it. printf repeats its
    // format for each argument and ends each with a bar, which makes word boundaries visible in
    // the file.
    ChildProcess helper(LUMORA_DSM_HELPER_PATH,
                        {"rev:securevnc", "none", "0", "127.0.0.1:9", "-id", "1", "-cmd",
                         "/bin/sh -c 'printf \"%s|\" \"$@\" > " + args +
                             "; exit 3' sh -ultradsm -desktop \"two  words;\" $HOME "
                             "-connect_or_exit"},
                        {}, "", err);
    // The helper's own status is 1 for this failure; the server's status 3 appears only in the
    // message.
    EXPECT_EQ(helper.wait(20000), 1);
    EXPECT_NE(
        testing_support::readFile(err).find("the server exited with status 3 before connecting"),
        std::string::npos)
        << testing_support::readFile(err);
    const std::string got = testing_support::readFile(args);
    // The double blank and the semicolon survive inside their word, $HOME is not expanded, and
    // -ultradsm is gone. The address is a separate argument after -connect_or_exit.
    const std::string want = "-desktop|two  words;|$HOME|-connect_or_exit|localhost:";
    ASSERT_EQ(got.substr(0, want.size()), want);
    // atoi stops at the bar, so "40123|" gives 40123. Comparing the rest with the port plus one
    // bar then proves that no further argument follows the address.
    const int port = std::atoi(got.substr(want.size()).c_str());
    EXPECT_GT(port, 0);
    EXPECT_EQ(got.substr(want.size()), std::to_string(port) + "|");
}

// Removes spaces only; tabs and line breaks would stay. It works on its own copy of the text.
std::string withoutBlanks(std::string s) {
    std::erase(s, ' ');
    return s;
}

// A client-authentication key pair: the public half as the DER key file the launcher writes,
// the private half as the connection record's hex text.
struct ClientKey {
    std::string publicFile;
    std::string privateHex;
};

// The key size must be set before the keys are generated. The same pair then yields both halves,
// so a viewer using privateHex matches a helper given publicFile.
ClientKey makeClientKey(const std::string& publicFile) {
    crypto::Rsa rsa;
    rsa.keyBits = 2048;
    rsa.generateKeys();
    crypto::keyToHex(rsa, publicFile, true);
    return {publicFile, withoutBlanks(crypto::keyToHex(rsa, "", false))};
}

// Binary PPM as lumora-test-xpaint dumps it; RGB bytes, or empty when unreadable.
Bytes readPpmPixels(const std::string& path, int width, int height) {
    const std::string data = testing_support::readFile(path);
    const std::string header =
        "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    if (data.compare(0, header.size(), header) != 0) return {};
    return Bytes(data.begin() + static_cast<long>(header.size()), data.end());
}

// The x11vnc that a helper started has ended (the helper logs its pid).
bool serverGone(const std::string& helperLog) {
    int pid = 0;
    const size_t at = helperLog.find("(pid ");
    if (at == std::string::npos || std::sscanf(helperLog.c_str() + at, "(pid %d)", &pid) != 1) {
        return false;
    }
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// One Xvfb screen, one in-process repeater and two key pairs, shared by the sessions below.
class DsmHelperSessionTest : public ::testing::Test {
protected:
    static constexpr int kWidth = 200;
    static constexpr int kHeight = 120;

    // The directory comes first because path() needs it for the key files. Key generation is
    // costly, so both pairs are made once for the whole suite.
    static void SetUpTestSuite() {
        dir = std::make_unique<TempDir>();
        display = std::make_unique<testing_support::XvfbDisplay>(kWidth, kHeight);
        servers::RepeaterOptions options;
        repeater = std::make_unique<servers::Repeater>(options);
        keyA = makeClientKey(path("a.pubkey"));
        keyB = makeClientKey(path("b.pubkey"));
    }
    static void TearDownTestSuite() {
        repeater.reset();
        display.reset();
        dir.reset();
    }

    static std::string path(const std::string& name) { return (dir->path() / name).string(); }

    // Starts the helper as the launcher does, with x11vnc on the test display as its server.
    std::unique_ptr<ChildProcess> startHelper(const std::string& keyFile, int localPort,
                                              const std::string& x11vncOptions,
                                              const std::vector<std::string>& more = {}) {
        id = std::to_string(100000000 + (::getpid() % 1000) * 1000 + ++sessions);
        const std::string command = "x11vnc -display " + display->name() + " -auth '" +
                                    display->authFile() + "' -nocursor -nobell " + x11vncOptions +
                                    " -rfbport 0 -connect_or_exit";
        std::vector<std::string> args{"rev:securevnc",
                                      keyFile,
                                      std::to_string(localPort),
                                      "127.0.0.1:" + std::to_string(repeater->serverPort()),
                                      "-id",
                                      id,
                                      "-cmd",
                                      command};
        args.insert(args.end(), more.begin(), more.end());
        return std::make_unique<ChildProcess>(LUMORA_DSM_HELPER_PATH, args,
                                              std::map<std::string, std::string>{}, "",
                                              path("helper.err"));
    }

    // The product's viewer handshake through the repeater with the encryption layer.
    void connectViewer(const std::string& privateKeyHex) {
        ConnectionRecord bean;
        bean.address = "127.0.0.1";
        bean.port = repeater->viewerPort();
        bean.repeaterId = id;
        bean.secureVnc = true;
        bean.clientAuthKey = privateKeyHex;
        viewer::connectAndAuthenticate(rfb, bean, "", "", {sock, nullptr, clock, {}, {}});
        viewer::doProtocolInitialisation(*rfb, bean, {});
    }

    std::string helperLog() const { return testing_support::readFile(path("helper.err")); }

    // Reads one FramebufferUpdate of Raw rectangles (32-bit little endian, shifts 16/8/0) into
    // rgb, three bytes a pixel.
    void readRawUpdate(Bytes& rgb) {
        rfb->readFramebufferUpdate();
        for (int32_t r = 0; r < rfb->updateNRects; ++r) {
            rfb->readFramebufferUpdateRectHdr();
            // A fatal assertion leaves only this function, not the test that called it.
            ASSERT_EQ(rfb->updateRectEncoding, 0);
            const int32_t w = rfb->updateRectW, h = rfb->updateRectH;
            Bytes px(static_cast<size_t>(w) * h * 4);
            rfb->readFully(px, 0, static_cast<int32_t>(px.size()));
            for (int32_t y = 0; y < h; ++y) {
                for (int32_t x = 0; x < w; ++x) {
                    const uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 4];
                    // The source is indexed by the rectangle's width, the target by the screen's.
                    // For a rectangle at (10,5), its pixel x = 3, y = 2 goes to ((5 + 2) * 200 +
                    // 10 + 3) * 3 = 4239.
                    uint8_t* out = &rgb[((static_cast<size_t>(rfb->updateRectY) + y) * kWidth +
                                         rfb->updateRectX + x) *
                                        3];
                    // In little endian order with shifts 16/8/0 the bytes are blue, green, red and
                    // one unused, so red is taken from p[2].
                    out[0] = p[2];
                    out[1] = p[1];
                    out[2] = p[0];
                }
            }
        }
    }

    static inline std::unique_ptr<TempDir> dir;
    static inline std::unique_ptr<testing_support::XvfbDisplay> display;
    static inline std::unique_ptr<servers::Repeater> repeater;
    static inline ClientKey keyA;
    static inline ClientKey keyB;
    // Static, so the count goes on across tests and no two sessions of this process share an id.
    static inline int sessions = 0;

    // These members are new for each test, but the cases looped over within one test reuse them.
    std::string id;
    net::TcpClient sock;
    testing_support::FakeClock clock;
    std::unique_ptr<rfb::Connection> rfb;
};

// Both handshake branches: x11vnc's UltraVNC mode announces 3.6 (the viewer answers 3.3, one
// security type, no result), the plain mode 3.8 (type list and result). The helper's local
// port is taken, so it must fall back to a free one.
TEST_F(DsmHelperSessionTest, RelaysTheScreenAfterSwitchingToStreaming) {
    struct Case {
        const char* name;
        std::string keyFile, viewerKey, x11vncOptions;
        int seed;
    };
    const Case cases[] = {
        {"client key, RFB 3.3", keyA.publicFile, keyA.privateHex,
         "-ultrafilexfer -nopw  -input KMBCF", 11},
        {"no key, RFB 3.8", "none", "", "-nopw", 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(taken, 1), 0);
        ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        std::unique_ptr<ChildProcess> helper =
            startHelper(c.keyFile, ntohs(addr.sin_port), c.x11vncOptions);

        ASSERT_NO_THROW(connectViewer(c.viewerKey)) << helperLog();
        ::close(taken);
        // Both ends are ours: the helper's offer of authenticated records was taken.
        EXPECT_TRUE(rfb->transport->recordLayer());
        EXPECT_EQ(rfb->framebufferWidth, kWidth);
        EXPECT_EQ(rfb->framebufferHeight, kHeight);

        // x11vnc runs now: a picture painted from here on reaches its framebuffer.
        const auto env = display->clientEnv();
        ASSERT_EQ(testing_support::runProgram(LUMORA_XPAINT_PATH,
                                              {"paint", "--seed", std::to_string(c.seed)}, env)
                      .status,
                  0);
        ASSERT_EQ(testing_support::runProgram(LUMORA_XPAINT_PATH,
                                              {"dump", "--out", path("screen.ppm")}, env)
                      .status,
                  0);
        const Bytes screen = readPpmPixels(path("screen.ppm"), kWidth, kHeight);
        ASSERT_EQ(screen.size(), size_t{kWidth} * kHeight * 3);

        // Sent before the viewer has seen message 80: still framed, the helper unwraps them.
        rfb->writeSetPixelFormat(32, 24, 0, 1, 255, 255, 255, 16, 8, 0, false);
        rfb->writeSetEncodings({0}, 1);
        rfb->writeFullUpdateRequest(false);
        int32_t type = -1;
        ASSERT_TRUE(rfb->readServerMessageType(type));
        ASSERT_EQ(type, 80) << "the helper's first message after ServerInit";
        rfb->readRfbNotifyPluginStreamingMsg();

        // x11vnc polls the screen: ask again until the painted picture has arrived.
        Bytes rgb(screen.size(), 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (rgb != screen && std::chrono::steady_clock::now() < deadline) {
            ASSERT_TRUE(rfb->readServerMessageType(type));
            ASSERT_EQ(type, 0);
            readRawUpdate(rgb);
            if (rgb == screen) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            rfb->writeFullUpdateRequest(false);
        }
        EXPECT_TRUE(rgb == screen) << "the viewer never received the painted screen";

        rfb->close();
        EXPECT_EQ(helper->wait(15000), 0) << helperLog();
        EXPECT_TRUE(serverGone(helperLog())) << helperLog();
    }
}

// Once the relay runs, a viewer that sends nothing for the limit (shortened here; the line
// keeps its wording) is reported once on a line of its own, and its next message once more.
TEST_F(DsmHelperSessionTest, SaysWhenTheViewerFallsSilentAndWhenItSpeaksAgain) {
    const std::string silent = "\nlumora-dsm-helper: no data from the viewer for 3 s, waiting\n";
    const std::string back = "\nlumora-dsm-helper: data from the viewer again\n";
    const auto logged = [this](const std::string& line) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (helperLog().find(line) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    };
    std::unique_ptr<ChildProcess> helper =
        startHelper("none", 0, "-nopw", {"-viewer-silence-ms", "300"});
    ASSERT_NO_THROW(connectViewer("")) << helperLog();
    rfb->writeSetPixelFormat(32, 24, 0, 1, 255, 255, 255, 16, 8, 0, false);
    rfb->writeSetEncodings({0}, 1);
    rfb->writeFullUpdateRequest(false);
    int32_t type = -1;
    ASSERT_TRUE(rfb->readServerMessageType(type));
    ASSERT_EQ(type, 80);
    rfb->readRfbNotifyPluginStreamingMsg();  // the viewer's answer: the relay begins

    ASSERT_TRUE(logged(silent)) << helperLog();
    EXPECT_EQ(helperLog().find(back), std::string::npos);
    rfb->writeFullUpdateRequest(true);
    ASSERT_TRUE(logged(back)) << helperLog();
    const std::string log = helperLog();
    const size_t first = log.find(silent);
    EXPECT_LT(first, log.find(back));
    EXPECT_GT(log.find(silent, first + 1), log.find(back)) << "the silence was told twice";

    rfb->close();
    EXPECT_EQ(helper->wait(15000), 0) << helperLog();
}

// The helper holds the public half of key A while the viewer signs in with the private half of key
// B. Both ends must fail, and the server already started must not be left behind.
TEST_F(DsmHelperSessionTest, ViewerWithAnotherKeyIsRefused) {
    std::unique_ptr<ChildProcess> helper = startHelper(keyA.publicFile, 0, "-nopw");
    // thrownMessage returns "<no exception>" when nothing was thrown. The viewer's error text is
    // left open; the exact cause is checked in the helper's log.
    EXPECT_NE(thrownMessage([&] { connectViewer(keyB.privateHex); }), "<no exception>");
    EXPECT_EQ(helper->wait(15000), 1);
    const std::string log = helperLog();
    EXPECT_NE(log.find("lumora-dev-dsm-helper: client authentication failed"), std::string::npos)
        << log;
    EXPECT_TRUE(serverGone(log)) << log;
}

// A viewer that reaches the helper with the ID and stops after a few of the 516 bytes of its
// key exchange (sealed key, parameters, signature) must not hold the server: the helper gives
// up, ends x11vnc and fails.
TEST_F(DsmHelperSessionTest, ViewerThatStopsDuringTheKeyExchangeIsDropped) {
    std::unique_ptr<ChildProcess> helper =
        startHelper(keyA.publicFile, 0, "-nopw", {"-keytimeout", "300"});
    net::TcpClient stalled;
    stalled.setHost("127.0.0.1");
    stalled.setPort(repeater->viewerPort());
    stalled.connect();
    Bytes idBlock(250, 0);
    const std::string text = "ID:" + id;
    std::copy(text.begin(), text.end(), idBlock.begin());
    stalled.write(idBlock);
    stalled.write(Bytes(10, 0x42));

    EXPECT_EQ(helper->wait(30000), 1) << helperLog();
    const std::string log = helperLog();
    EXPECT_NE(log.find("lumora-dev-dsm-helper: the viewer did not finish the key exchange within "
                       "300 ms (10 of 516 bytes came)"),
              std::string::npos)
        << log;
    EXPECT_TRUE(serverGone(log)) << log;
}

// The helper's peak at rest is about 14 MiB; ASan's shadow memory and quarantine raise it to
// about 60 MiB. A helper that takes an announced 64 MiB ahead goes past the bound in either
// build (73 MiB without ASan).
#if defined(__SANITIZE_ADDRESS__)
constexpr long kHelperPeakLimitKb = 96 * 1024;
#else
constexpr long kHelperPeakLimitKb = 40 * 1024;
#endif

// After the handshake, while the helper still unwraps framed client messages, a cut text that
// announces the largest length and brings ten bytes of it must not make the helper take that
// memory. The kernel's peak figure for the helper (and the x11vnc it reaped) shows it.
TEST_F(DsmHelperSessionTest, AnnouncedCutTextReservesNoMemoryAhead) {
    std::unique_ptr<ChildProcess> helper = startHelper("none", 0, "-nopw");
    ASSERT_NO_THROW(connectViewer("")) << helperLog();
    const Bytes cutText = testing_support::cat(
        {{6, 0, 0, 0}, testing_support::be32(rfb::kMaxClientPayload), Bytes(10, 'x')});
    rfb->transport->write(cutText, 0, static_cast<int32_t>(cutText.size()), 6, true);
    rfb->close();

    EXPECT_EQ(helper->wait(15000), 1) << helperLog();
    ASSERT_TRUE(helper->peakMemoryKb());
    EXPECT_LT(*helper->peakMemoryKb(), kHelperPeakLimitKb) << "KiB at the peak";
    EXPECT_TRUE(serverGone(helperLog())) << helperLog();
}

}  // namespace
