// The viewer's handshake driver and rfb::Connection against the scriptable test server, directly
// and through the development repeater, with and without the DSM layer; and against raw servers
// that send bad input.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Repeater.h"
#include "core/crypto/Rsa.h"
#include "core/net/TcpClient.h"
#include "core/rfb/Connection.h"
#include "core/viewer/ConnectionRecord.h"
#include "core/viewer/Handshake.h"
#include "core/util/Errors.h"
#include "support/TestRfbServer.h"
#include "support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testing_support::cat;
using testing_support::be32;
using testing_support::RfbServerScript;
using testing_support::RfbServerSession;
using testing_support::TestRfbServer;

// Copies the characters byte for byte and adds no terminator, so text("RFB 003.008\n") is exactly
// the twelve bytes of a version message.
Bytes text(const std::string& s) { return {s.begin(), s.end()}; }



// Always returns 250 bytes: longer text is cut, shorter text is filled up with zeros. Text of 250
// characters or more leaves no zero at the end, so a reader can't rely on a terminator.
Bytes idBlock(const std::string& text250) {
    Bytes b = text(text250.substr(0, 250));
    b.resize(250, 0);
    return b;
}

// A client-authentication key pair as the connection record and the partner hold it.
struct ClientKey {
    // Goes into conn.clientAuthKey on the viewer's side, while publicDer goes into the script as
    // the key the server checks against.
    std::string privateHex;  // the record's ClientAuthPkey
    Bytes publicDer;
};

// fromHex reads fixed pairs of characters, so blanks have to go first: "30 82" would otherwise be
// split into "30", " 8" and "2".
std::string withoutBlanks(std::string s) {
    std::erase(s, ' ');
    return s;
}

// Turns two digits into one byte, so "3082" gives 0x30 and 0x82. An odd last digit is dropped by
// the i + 1 test, and std::stoi throws on a pair such as "zz".
Bytes fromHex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// The key is generated on the first call and then shared by every test in the process, because
// making an RSA key is slow. Both forms come from the same key, so a signature made with
// privateHex matches publicDer.
const ClientKey& clientKey() {
    static const ClientKey key = [] {
        crypto::Rsa rsa;
        rsa.keyBits = 2048;
        rsa.generateKeys();
        // The last argument selects the half of the key: false gives the private text for the
        // record, true the public key, which is then turned into bytes.
        return ClientKey{withoutBlanks(crypto::keyToHex(rsa, "", false)),
                         fromHex(withoutBlanks(crypto::keyToHex(rsa, "", true)))};
    }();
    return key;
}

// One viewer connection attempt: the driver, then ClientInit/ServerInit.
struct ViewerRun {
    // Declared before rfb, so the connection is destroyed first, while the socket still exists.
    // Tests also look at it after run() to see whether a failed handshake closed it.
    net::TcpClient sock;
    // Pauses in the handshake advance this clock, so tests measure them as the difference between
    // two nowMs() readings.
    testing_support::FakeClock clock;
    std::vector<std::string> statuses;
    // Null until connectAndAuthenticate() fills it in. Tests assert on error or on the pointer
    // itself before they dereference it.
    std::unique_ptr<rfb::Connection> rfb;
    std::string error;  // empty when the handshake reached the normal protocol
    // Means something only when error is not empty; after a success it keeps its initial value.
    util::ErrorKind errorKind = util::ErrorKind::Other;
    // run() passes it on in the environment, so it has to be set before run() is called.
    std::function<std::string()> askPassword;  // may be empty

    // Turns the outcome into fields that a test can compare, instead of letting the exception out.
    // Use a new object for each attempt: a second call would append to statuses and keep the error
    // of the first.
    void run(const ConnectionRecord& conn) {
        const viewer::HandshakeEnv env{sock, nullptr, clock,
                                       [this](const std::string& s) { statuses.push_back(s); },
                                       askPassword};
        try {
            // Has to come first, since it creates the connection that the next call dereferences.
            // If it throws, the initialisation is skipped and the catch block records why.
            viewer::connectAndAuthenticate(rfb, conn, conn.userName, conn.password, env);
            viewer::doProtocolInitialisation(*rfb, conn, env.status);
        } catch (const std::exception& e) {
            error = e.what();
            errorKind = util::errorKind(e);
        }
    }
};

// Gives a plain loopback record with no user name, password, key or repeater ID set here; tests
// add what they need. Callers that don't know the port yet pass 0 and set conn.port once the
// server is listening.
ConnectionRecord directTo(int port) {
    ConnectionRecord conn;
    conn.address = "127.0.0.1";
    conn.port = port;
    conn.secureVnc = false;
    return conn;
}

// --- Security paths --------------------------------------------------------------------------

struct SecurityCase {
    // Becomes part of the test's name after punctuation and blanks are replaced by '_', so two
    // rows must still differ after that.
    const char* name;
    // Changes a default script and a default record together, so that both sides of a row, such as
    // the two passwords, are set in one place. It runs before the server exists and can't use its
    // port.
    std::function<void(RfbServerScript&, ConnectionRecord&)> setup;
    // Compared as a whole, not as a part of the message. The text "<port>" stands for the server's
    // port, which is known only at run time.
    std::string viewerError;   // empty: success
    // Empty: not checked, for rows where the server's view of the end can vary.
    std::string serverResult;  // what the test server reports
    // The viewer's first bytes after its version answer (security choices and the like);
    // empty: not checked.
    Bytes choices = {};
};

std::string portText(int port) { return std::to_string(port); }

// The two results of a row are independent. In "too many tries", for instance, the server carries
// out its script and reports "ok", while the viewer fails on the security result 2 that it was
// sent.
std::vector<SecurityCase> securityCases() {
    // The inner lambda holds its own copy of the list, because it is stored in the row and called
    // long after types() has returned.
    const auto types = [](std::vector<int> t) {
        return [t](RfbServerScript& s, ConnectionRecord&) { s.securityTypes = t; };
    };
    return {
        {"none 3.8", types({1}), "", "ok", {1, 0}},  // then ClientInit
        {"VNC password",
         [](RfbServerScript& s, ConnectionRecord& c) {
             s.securityTypes = {2};
             s.password = c.password = "s3cretpw";
         },
         "", "ok"},
        {"VNC password longer than 8 bytes",
         [](RfbServerScript& s, ConnectionRecord& c) {
             s.securityTypes = {2};
             // VNC authentication uses at most 8 bytes of the password as its DES key. The
             // viewer's "s3cretpw-and-more" is therefore cut to "s3cretpw", the same key as the
             // server's.
             s.password = "s3cretpw";
             c.password = "s3cretpw-and-more";
         },
         "", "ok"},
        {"wrong password 3.8 gives the server's reason",
         [](RfbServerScript& s, ConnectionRecord& c) {
             s.securityTypes = {2};
             s.password = "right";
             c.password = "wrong";
             // Version 3.8 sends a reason after a failed security result, and the viewer's error
             // is exactly this text.
             s.failureReason = "Authentication failure";
         },
         "Authentication failure", "DES response wrong"},
        {"wrong password 3.7",
         [](RfbServerScript& s, ConnectionRecord& c) {
             // In 3.7 no reason follows a failed result, so the viewer has to word the error
             // itself.
             s.versionMessage = "RFB 003.007\n";
             s.securityTypes = {2};
             s.password = "right";
             c.password = "wrong";
         },
         "VNC authentication: failed", "DES response wrong"},
        {"too many tries", [](RfbServerScript& s, ConnectionRecord&) { s.securityResult = 2; },
         "No authentication: failed, too many tries", "ok"},
        {"Tight prefers VNC auth in the server's order",
         [](RfbServerScript& s, ConnectionRecord& c) {
             // Type 16 is chosen although 2 comes first in the list. Within Tight the order of the
             // capabilities decides: VNC authentication (2) stands before no authentication (1),
             // and the choices end in 2.
             s.securityTypes = {2, 16};
             // With a tunnel on offer the viewer must answer with a four-byte choice. This
             // accounts for the first four zeros after the 16; the other three belong to the
             // four-byte authentication code 2.
             s.tightTunnelCount = 1;
             s.tightAuthCaps = {{2, "STDV", "VNCAUTH_"}, {1, "STDV", "NOAUTH__"}};
             s.tightEncodingCaps = {{16, "STDV", "ZRLE____"}, {99, "XXXX", "UNKNOWN_"}};
             s.password = c.password = "pw";
         },
         "",
         "ok",
         {16, 0, 0, 0, 0, 0, 0, 0, 2}},  // Tight, no tunnel, VNC auth
        {"Tight without a usable scheme",
         [](RfbServerScript& s, ConnectionRecord&) {
             s.securityTypes = {16};
             // The code 2 is one the viewer knows, but the vendor differs from "STDV". A
             // capability counts only if its vendor fits as well, so nothing usable remains.
             s.tightAuthCaps = {{2, "XXXX", "VNCAUTH_"}};
         },
         "No suitable authentication scheme found", "connection closed"},
        {"UltraVNC continuation",
         [](RfbServerScript& s, ConnectionRecord& c) {
             // Type 5 is passed over and 17 is taken before 2. The 2 in the expected choices
             // answers the second offer, which follows the continuation.
             s.securityTypes = {5, 17, 2};
             s.password = c.password = "pw";
         },
         "",
         "ok",
         {17, 2}},
        {"UltraVNC without continuation",
         [](RfbServerScript& s, ConnectionRecord&) {
             s.securityTypes = {17};
             // The number sent in place of the continuation turns up in the viewer's message,
             // hence the 0 there.
             s.ultraContinuation = 0;
         },
         "Unknown authentication scheme 0", "connection closed"},
        {"SC prompt", types({104, 2}), "", "ok", {104, 1, 0, 0, 0, 2}},
        {"MS-Logon on 3.3",
         [](RfbServerScript& s, ConnectionRecord& c) {
             s.versionMessage = "RFB 003.003\n";
             // In version 3.3 the server dictates a single type as a 32-bit number, which is why a
             // negative one can be sent. The later versions use one byte for each type.
             s.securityTypes = {-6};
             c.userName = "admin";
             c.password = "pw";
         },
         "", "ok"},
        {"MS-Logon without user name",
         [](RfbServerScript& s, ConnectionRecord&) {
             s.versionMessage = "RFB 003.003\n";
             s.securityTypes = {-6};
         },
         "Username required.", ""},  // unread DH values: the server may see a reset
        {"MS-Logon with a huge modulus",
         [](RfbServerScript& s, ConnectionRecord& c) {
             s.versionMessage = "RFB 003.003\n";
             s.securityTypes = {-6};
             // This is 2^31 - 1, the largest signed 32-bit number. The viewer must give up with an
             // error instead of calculating with it.
             s.dhModulus = 2147483647;
             // Given so that the case can't end with "Username required." instead of the modulus
             // error.
             c.userName = "admin";
         },
         "Modulus or generator too large.", "connection closed"},
        {"no types with reason", types({}), "Server refused", "ok"},
        {"3.3 refusal with reason",
         [](RfbServerScript& s, ConnectionRecord&) {
             s.versionMessage = "RFB 003.003\n";
             // In 3.3 the type 0 means that the server refuses; a reason follows it, and the
             // viewer reports that reason unchanged.
             s.securityTypes = {0};
             s.failureReason = "Too many connections";
         },
         "Too many connections", "ok"},
        {"unsupported types", types({5, 6}), "Server did not offer supported security type",
         "connection closed"},
        {"unknown 3.3 type",
         [](RfbServerScript& s, ConnectionRecord&) {
             s.versionMessage = "RFB 003.003\n";
             // In 3.3 there is no list to choose from, so the error names the one type received.
             // The row before it offers unknown types in a list and gets the general message
             // instead.
             s.securityTypes = {5};
         },
         "Unknown security type from RFB server: 5", "connection closed"},
        {"not an RFB server",
         [](RfbServerScript& s, ConnectionRecord&) { s.versionMessage = "HTTP/1.1 200"; },
         "Host 127.0.0.1 port <port> is not an RFB server", "connection closed"},
        {"version 2",
         [](RfbServerScript& s, ConnectionRecord&) { s.versionMessage = "RFB 002.000\n"; },
         "RFB server does not support protocol version 3", "connection closed"},
    };
}

class SecurityPathTest : public ::testing::TestWithParam<SecurityCase> {};

TEST_P(SecurityPathTest, EndsAsScripted) {
    const SecurityCase& c = GetParam();
    RfbServerScript script;
    ConnectionRecord conn = directTo(0);
    // The order matters: the server takes the finished script in its constructor, and its port can
    // be read only after that.
    c.setup(script, conn);
    TestRfbServer server(script);
    conn.port = server.port();

    ViewerRun viewer;
    viewer.run(conn);

    std::string expected = c.viewerError;
    if (const size_t at = expected.find("<port>"); at != std::string::npos) {
        // The 6 is the length of "<port>".
        expected.replace(at, 6, portText(server.port()));
    }
    EXPECT_EQ(viewer.error, expected);
    if (expected.empty()) {
        ASSERT_TRUE(viewer.rfb);
        EXPECT_TRUE(viewer.rfb->inNormalProtocol);
        viewer.rfb->close();
    } else {
        // A failed handshake leaves no open socket behind.
        EXPECT_FALSE(viewer.sock.connected());
    }
    // Called even if the result isn't checked, so that the session is over before receivedPlain()
    // is read.
    const std::string serverResult = server.waitForResult();
    if (!c.choices.empty()) {
        const Bytes plain = server.receivedPlain();
        // The first 12 bytes are the viewer's version answer. The assertion keeps the range below
        // inside the vector: the Tight row needs at least 12 + 9 = 21 bytes. More may follow, such
        // as the password response and ClientInit, and is ignored.
        ASSERT_GE(plain.size(), 12 + c.choices.size());
        EXPECT_EQ(Bytes(plain.begin() + 12,
                        plain.begin() + 12 + static_cast<std::ptrdiff_t>(c.choices.size())),
                  c.choices);
    }
    if (!c.serverResult.empty()) {
        EXPECT_EQ(serverResult, c.serverResult);
    }
}

INSTANTIATE_TEST_SUITE_P(HandshakeTest, SecurityPathTest, ::testing::ValuesIn(securityCases()),
                         [](const ::testing::TestParamInfo<SecurityCase>& row) {
                             std::string name = row.param.name;
                             // GoogleTest accepts only letters, digits and underscores here, so
                             // "none 3.8" becomes "none_3_8".
                             std::replace_if(
                                 name.begin(), name.end(),
                                 [](char ch) {
                                     // std::isalnum is undefined for negative values, which a
                                     // plain char can have.
                                     return !std::isalnum(static_cast<unsigned char>(ch));
                                 },
                                 '_');
                             return name;
                         });

// After type 17's continuation or type 104's prompt the server offers its types again; only
// None and VNC authentication can follow. Anything else the viewer would pick ends the
// handshake before the viewer answers.
// lumora-cli's terminal prompt: asked only when the server wants a password and the record
// has none, and its answer authenticates.
TEST(HandshakeTest, AsksForThePasswordOnlyWhenTheServerWantsOneAndNoneIsGiven) {
    struct Case {
        const char* name;
        int securityType;
        // Goes into the record; empty stands for a record without a password.
        std::string given;
        // How often the prompt must be called. A count also catches a viewer that asks twice.
        int asked;
    };
    const Case cases[] = {
        {"no authentication", 1, "", 0},
        {"VNC authentication without a password", 2, "", 1},
        {"VNC authentication with a password", 2, "secret", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RfbServerScript script;
        script.securityTypes = {c.securityType};
        script.password = "secret";
        TestRfbServer server(script);
        ConnectionRecord conn = directTo(server.port());
        conn.password = c.given;
        ViewerRun viewer;
        int asked = 0;
        // Counts through a reference to the local variable, which lives until run() has returned.
        // The answer equals the server's password, so the "ok" below proves that it was used.
        viewer.askPassword = [&asked] {
            ++asked;
            return std::string("secret");
        };
        viewer.run(conn);
        EXPECT_EQ(viewer.error, "");
        EXPECT_EQ(asked, c.asked);
        EXPECT_EQ(server.waitForResult(), "ok");
    }
}

TEST(HandshakeTest, RefusesARepeatedOrUnexpectedSecurityTypeAfterTheFirstRound) {
    struct Case {
        // The lists of the first offer and of the second one, which the server sends after type 17
        // or 104 has been dealt with.
        std::vector<int> first, again;
        const char* message;  // empty: the handshake succeeds
    };
    // In the rows {104, 2} and {16, 2} a permitted type 2 is on offer too, yet the handshake ends:
    // the viewer doesn't skip a type that it knows in order to reach one that is allowed.
    const Case cases[] = {
        {{17}, {17}, "Unexpected security type 17 after security type 17"},
        {{104}, {17}, "Unexpected security type 17 after security type 104"},
        {{104}, {104}, "Unexpected security type 104 after security type 104"},
        {{17}, {104, 2}, "Unexpected security type 104 after security type 17"},
        {{17}, {16, 2}, "Unexpected security type 16 after security type 17"},
        {{104}, {5, 1}, ""},  // an unknown type is passed over as in the first round
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.first) + " then " +
                     ::testing::PrintToString(c.again));
        RfbServerScript script;
        script.securityTypes = c.first;
        script.reofferedSecurityTypes = c.again;
        TestRfbServer server(script);
        ViewerRun viewer;
        viewer.run(directTo(server.port()));
        EXPECT_EQ(viewer.error, c.message);
        // The message is a C string, so its first character tells whether success is expected.
        if (*c.message == '\0') {
            ASSERT_TRUE(viewer.rfb);
            EXPECT_TRUE(viewer.rfb->inNormalProtocol);
            viewer.rfb->close();
            EXPECT_EQ(server.waitForResult(), "ok");
            continue;
        }
        EXPECT_EQ(viewer.errorKind, util::ErrorKind::ProtocolViolation);
        EXPECT_FALSE(viewer.sock.connected());
        // The result isn't compared; the call only makes sure that the server has finished before
        // its received bytes are counted.
        server.waitForResult();
        // The version, the first choice (and the prompt's answer): the second list went
        // unanswered.
        EXPECT_EQ(server.receivedPlain().size(), c.first[0] == 104 ? 12u + 1u + 4u : 12u + 1u);
    }
}

TEST(HandshakeTest, TightRecordsAnnouncedCapabilities) {
    RfbServerScript script;
    script.securityTypes = {16};
    script.tightAuthCaps = {{2, "STDV", "VNCAUTH_"}, {1, "STDV", "NOAUTH__"}};
    script.tightEncodingCaps = {
        {-223, "TGHT", "NEWFBSIZ"}, {16, "STDV", "ZRLE____"}, {7, "XXXX", "TIGHT___"}};
    script.password = "pw";
    TestRfbServer server(script);
    ConnectionRecord conn = directTo(server.port());
    conn.password = "pw";
    ViewerRun viewer;
    viewer.run(conn);
    ASSERT_EQ(viewer.error, "");
    const rfb::Connection& rfb = *viewer.rfb;
    // Asserted, because the entry at position 0 is read next. The order is the server's: 2 was
    // announced before 1.
    ASSERT_EQ(rfb.authCaps.numEnabled(), 2);
    EXPECT_EQ(rfb.authCaps.getByOrder(0), 2);
    // Three encodings were announced and two are counted. Code -223 shows that the codes are kept
    // as signed numbers.
    ASSERT_EQ(rfb.encodingCaps.numEnabled(), 2);
    EXPECT_EQ(rfb.encodingCaps.getByOrder(0), -223);
    EXPECT_EQ(rfb.encodingCaps.getByOrder(1), 16);
    EXPECT_FALSE(rfb.encodingCaps.isEnabled(7));  // wrong vendor
    EXPECT_EQ(server.waitForResult(), "ok");
}

// --- Versions and ServerInit -----------------------------------------------------------------

TEST(HandshakeTest, AnswersEachServerVersion) {
    struct Case {
        const char* server;
        const char* answer;
        int minor;
    };
    // The viewer answers with a version that it speaks: 3.889 and 4.1 come down to 3.8, and 3.5 is
    // treated as 3.3. clientMinor holds the minor number of the answer, so it is 8 and not 889.
    const Case cases[] = {
        {"RFB 003.003\n", "RFB 003.003\n", 3}, {"RFB 003.007\n", "RFB 003.007\n", 7},
        {"RFB 003.008\n", "RFB 003.008\n", 8}, {"RFB 003.889\n", "RFB 003.008\n", 8},
        {"RFB 003.005\n", "RFB 003.003\n", 3}, {"RFB 004.001\n", "RFB 003.008\n", 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server);
        RfbServerScript script;
        script.versionMessage = c.server;
        TestRfbServer server(script);
        ViewerRun viewer;
        viewer.run(directTo(server.port()));
        // An assertion, because the next line dereferences viewer.rfb, which may be null after a
        // failure.
        ASSERT_EQ(viewer.error, "");
        EXPECT_EQ(viewer.rfb->clientMinor, c.minor);
        EXPECT_EQ(server.waitForResult(), "ok");
        // Read only after waitForResult(), when the server has finished with the session.
        EXPECT_EQ(server.clientVersion(), c.answer);
        viewer.rfb->close();
    }
}

TEST(HandshakeTest, ReadsServerInitAndGuessesTheDesktop) {
    struct Case {
        // The raw bytes the server sends; shown is the UTF-8 text expected from them.
        std::string name;
        std::string shown;
        bool isUnix, isMac;
    };
    // The rows pin down the guess: an '@' in the name means Unix and possibly a Mac, and a display
    // number as in "buildhost:1" means Unix only. An '@' or ':' inside the brackets, as in "PC
    // (fe80::1@x)", counts for neither. The guess also decides how the name is decoded: the
    // Latin-1 byte FC becomes C3 BC, while bytes that are UTF-8 already stay as they are.
    const Case cases[] = {
        {"anna@mac-mini (192.168.1.5)", "anna@mac-mini (192.168.1.5)", true, true},
        {"OFFICE-PC ( 10.0.0.7 )", "OFFICE-PC ( 10.0.0.7 )", false, false},
        {"buildhost:1", "buildhost:1", true, false},
        {"PC (fe80::1@x)", "PC (fe80::1@x)", false, false},
        {"B\xFCro", "B\xC3\xBCro", false, false},                // 8-bit: Latin-1
        {"j\xC3\xBCrgen@box", "j\xC3\xBCrgen@box", true, true},  // Unix: UTF-8
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        RfbServerScript script;
        script.desktopName = c.name;
        // Both sizes are above 255, so both bytes of each field matter: 1920 is 0x0780 and 1080 is
        // 0x0438.
        script.width = 1920;
        script.height = 1080;
        TestRfbServer server(script);
        ConnectionRecord conn = directTo(server.port());
        conn.nickname = "Partner";
        ViewerRun viewer;
        viewer.run(conn);
        ASSERT_EQ(viewer.error, "");
        const rfb::Connection& rfb = *viewer.rfb;
        EXPECT_EQ(rfb.desktopName, c.shown);
        EXPECT_EQ(rfb.desktopUnix, c.isUnix);
        EXPECT_EQ(rfb.desktopMac, c.isMac);
        EXPECT_EQ(rfb.framebufferWidth, 1920);
        EXPECT_EQ(rfb.framebufferHeight, 1080);
        EXPECT_EQ(rfb.bitsPerPixel, 32);
        EXPECT_EQ(rfb.depth, 24);
        EXPECT_EQ(rfb.trueColour, 1);
        EXPECT_EQ(rfb.redMax, 255);
        // With a maximum of 255 and a shift of 16, pure red is the pixel value 0xFF0000; blue
        // takes the lowest bits.
        EXPECT_EQ(rfb.redShift, 16);
        EXPECT_EQ(rfb.blueShift, 0);
        EXPECT_EQ(rfb.connectionNickName, "Partner");
        // The whole list is compared, so an additional, missing or reordered status fails the
        // test.
        EXPECT_EQ(viewer.statuses, (std::vector<std::string>{"Get Server Protocol Version...",
                                                             "Send Client Protocol Version...",
                                                             "Get Server Initialization..."}));
        EXPECT_EQ(server.waitForResult(), "ok");
        viewer.rfb->close();
    }
}

// --- DSM layer and repeater ------------------------------------------------------------------

struct RouteCase {
    const char* name;
    bool repeater;
    bool dsm;
    // Passed to the server's DSM script. The test expects AES-256 for 2 and 3 and AES-128
    // otherwise; in rows without DSM no check depends on it.
    uint8_t selector;
};

class RouteTest : public ::testing::TestWithParam<RouteCase> {};

// A whole session: preamble, DSM with client authentication, VNC password on 3.8, ServerInit,
// then framed messages both ways.
TEST_P(RouteTest, ConnectsAndExchangesMessages) {
    const RouteCase& c = GetParam();
    RfbServerScript script;
    script.securityTypes = {2};
    script.password = "pw";
    script.dsm = c.dsm;
    script.dsmSelector = c.selector;
    // Makes the server ask for client authentication, which it checks with the public key set on
    // the next line. The viewer holds the matching private key in conn.clientAuthKey.
    script.dsmAuthFlags = 16;
    script.clientPublicKeyDer = clientKey().publicDer;
    // Filled by the server's script and read by the test only after waitForResult(). It is
    // declared before the server, so it still exists while the session runs.
    Bytes clientMessages;
    // These steps mirror the viewer's calls further down, one for one. If either side changes its
    // order, both may end up waiting for each other.
    script.afterInit = [&clientMessages](RfbServerSession& s) {
        clientMessages = s.readClientMessage();  // the viewer's update request
        s.writeMessageType(2);                   // Bell
        // The viewer sees this as message type 80, between the 2 and the 13.
        s.enterStreaming();
        s.writeMessageType(13);
        const Bytes keepAlive = s.readClientMessage();
        clientMessages.insert(clientMessages.end(), keepAlive.begin(), keepAlive.end());
    };

    // Declared before the server, so that the server, which is connected through it, is destroyed
    // first.
    std::unique_ptr<servers::Repeater> repeater;
    std::unique_ptr<TestRfbServer> server;
    ConnectionRecord conn = directTo(0);
    if (c.repeater) {
        repeater = std::make_unique<servers::Repeater>(servers::RepeaterOptions{});
        // Here the server doesn't wait for the viewer but connects to the repeater's server port.
        // The repeater joins the two sides by the ID, so it must be the same as conn.repeaterId
        // below.
        server = std::make_unique<TestRfbServer>(script, "127.0.0.1", repeater->serverPort(),
                                                 "123456789");
        conn.port = repeater->viewerPort();
        conn.repeaterId = "123456789";
    } else {
        server = std::make_unique<TestRfbServer>(script);
        conn.port = server->port();
    }
    conn.secureVnc = c.dsm;
    conn.clientAuthKey = clientKey().privateHex;
    conn.password = "pw";

    ViewerRun viewer;
    const int64_t start = viewer.clock.nowMs();
    viewer.run(conn);
    ASSERT_EQ(viewer.error, "");
    rfb::Connection& rfb = *viewer.rfb;
    // The pause after the preamble goes through the injected clock.
    EXPECT_EQ(viewer.clock.nowMs() - start, c.repeater ? 100 : 0);
    EXPECT_EQ(rfb.transport->isEncrypted, c.dsm);
    if (c.dsm) {
        EXPECT_EQ(rfb.transport->version,
                  c.selector == 2 || c.selector == 3 ? "1.2 RSA2048+AES256" : "1.2 RSA2048+AES128");
    }

    rfb.writeFullUpdateRequest(true);
    // No message type has this value, so a call that leaves mt untouched can't pass the check.
    int32_t mt = -1;
    ASSERT_TRUE(rfb.readServerMessageType(mt));
    EXPECT_EQ(mt, 2);
    ASSERT_TRUE(rfb.readServerMessageType(mt));
    // An assertion, since the next call makes sense only for this message. It must come before the
    // next type is read, because it deals with what remains of message 80.
    ASSERT_EQ(mt, 80);
    rfb.readRfbNotifyPluginStreamingMsg();
    ASSERT_TRUE(rfb.readServerMessageType(mt));
    EXPECT_EQ(mt, 13);
    rfb.sendKeepAlive();

    EXPECT_EQ(server->waitForResult(), "ok");
    // The first ten bytes are the update request: type 3, incremental 1, x 0, y 0, width 64 and
    // height 48, each of the last four in two bytes. The final 13 is the keep-alive.
    EXPECT_EQ(clientMessages, (Bytes{3, 1, 0, 0, 0, 0, 0, 64, 0, 48, 13}));
    // A session key must exist exactly when the DSM layer is on.
    EXPECT_EQ(server->sessionKey().empty(), !c.dsm);
    rfb.close();
}

INSTANTIATE_TEST_SUITE_P(HandshakeTest, RouteTest,
                         ::testing::Values(RouteCase{"direct_plain", false, false, 1},
                                           RouteCase{"direct_dsm_aes128", false, true, 1},
                                           RouteCase{"direct_dsm_aes256", false, true, 3},
                                           RouteCase{"repeater_plain", true, false, 1},
                                           RouteCase{"repeater_dsm", true, true, 2}),
                         [](const ::testing::TestParamInfo<RouteCase>& row) {
                             // Used unchanged as the test's name, so the names in the rows may
                             // hold only letters, digits and underscores.
                             return std::string(row.param.name);
                         });

TEST(HandshakeTest, DsmClientAuthenticationFailures) {
    struct Case {
        const char* name;
        // Whether the record holds a private key; otherKey says whether the server expects the
        // public half of a different one.
        bool withKey;
        bool otherKey;
        // Null: any error will do, as long as there is one.
        const char* viewerError;
        const char* server;
    };
    const Case cases[] = {
        {"no key", false, false, "ClientAuth.pkey missing", "connection closed"},
        // The server drops the connection while the viewer writes or reads: any socket error.
        {"wrong key", true, true, nullptr, "signature invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RfbServerScript script;
        script.dsm = true;
        script.dsmAuthFlags = 16;
        if (c.otherKey) {
            crypto::Rsa other;
            // A fresh pair, so the viewer's signature is well formed but doesn't fit the public
            // key that the server holds.
            other.generateKeys();
            script.clientPublicKeyDer = fromHex(withoutBlanks(crypto::keyToHex(other, "", true)));
        } else {
            script.clientPublicKeyDer = clientKey().publicDer;
        }
        TestRfbServer server(script);
        ConnectionRecord conn = directTo(server.port());
        conn.secureVnc = true;
        if (c.withKey) conn.clientAuthKey = clientKey().privateHex;
        ViewerRun viewer;
        viewer.run(conn);
        if (c.viewerError) {
            EXPECT_EQ(viewer.error, c.viewerError);
        } else {
            EXPECT_NE(viewer.error, "");
        }
        EXPECT_FALSE(viewer.sock.connected());
        // Only the server can tell a rejected signature from a connection that simply broke, so
        // the cause is checked on its side.
        EXPECT_EQ(server.waitForResult(), c.server);
    }
}

// With the DSM layer on, a message type arrives twice and the two bytes must agree. Otherwise the
// reading side can no longer trust its position in the stream, and the call throws.
TEST(HandshakeTest, RejectsAWrongDoubledTypeByte) {
    RfbServerScript script;
    script.dsm = true;
    script.afterInit = [](RfbServerSession& s) {
        // Sent as raw bytes, because the two values have to differ.
        s.write(Bytes{0, 3});  // FramebufferUpdate announced, Bell in the DSM copy
        // The viewer sends nothing more, so this read keeps the session open until the viewer
        // closes it; the check above it can't be disturbed by an early end.
        s.readClientMessage();
    };
    TestRfbServer server(script);
    ConnectionRecord conn = directTo(server.port());
    conn.secureVnc = true;
    ViewerRun viewer;
    viewer.run(conn);
    ASSERT_EQ(viewer.error, "");
    int32_t mt = -1;
    EXPECT_EQ(testing_support::thrownMessage([&] { viewer.rfb->readServerMessageType(mt); }),
              "msgType(0) and dsm msgType(3) not same:");
    viewer.rfb->close();
    server.waitForResult();
}

// --- Raw servers: preamble bytes and bad input -------------------------------------------------

// Accepts one viewer and runs the script on it; afterwards reads until the viewer closes. The
// script may end its own output with halfClose(fd), so the viewer sees a clean end of stream.
class RawServer {
public:
    using Script = std::function<void(net::TcpClient& peer, int fd)>;

    // The socket is listening before the constructor returns, so port() is valid at once and a
    // viewer can connect even if the thread hasn't reached accept() yet.
    explicit RawServer(Script script) {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Both input and output of getsockname(), so it must hold the size beforehand. The address
        // was bound with port 0, for which the system picks a free port; getsockname() tells
        // which.
        socklen_t len = sizeof addr;
        EXPECT_EQ(::bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(m_listener, 1), 0);
        EXPECT_EQ(::getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        m_port = ntohs(addr.sin_port);
        // The thread owns the script, but not what the script captured by reference. Such
        // variables must be declared before the server, whose destructor waits for the thread.
        m_thread = std::jthread([this, script = std::move(script)] {
            const int fd = ::accept(m_listener, nullptr, nullptr);
            net::TcpClient peer;
            peer.adopt(fd);
            // Limits how long a read waits for a silent viewer, so that joining the thread doesn't
            // hang. accept() has no such limit: a test must connect once.
            peer.setReadTimeoutMs(10000);
            try {
                script(peer, fd);
                // Left only by an exception, whose text becomes the result of end(). Whatever the
                // viewer still sends is dropped. An exception from the script itself is recorded
                // in the same way.
                for (;;) peer.readBytes(1);
            } catch (const std::exception& e) {
                m_end = e.what();
            }
        });
    }
    // The thread uses the listener, so it is joined before the descriptor is closed.
    ~RawServer() {
        if (m_thread.joinable()) m_thread.join();
        ::close(m_listener);
    }
    int port() const { return m_port; }
    // Waits for the session; "Connection Closed Gracefully." when the viewer closed its end.
    std::string end() {
        // The test lets the destructor run after end(), and joining twice would throw. The join
        // also makes it valid to read m_end, which the thread writes.
        if (m_thread.joinable()) m_thread.join();
        return m_end;
    }

private:
    int m_listener = -1;
    int m_port = 0;
    std::string m_end;
    std::jthread m_thread;
};

// Ends only the sending direction. The viewer first gets all the bytes already sent and then the
// end of the stream, while the server can still read until the viewer closes.
void halfClose(int fd) { ::shutdown(fd, SHUT_WR); }

TEST(HandshakeTest, SendsTheIdBlockAfterTheWholeGreeting) {
    // Together with "ID:" this makes 250 characters, the longest ID that fits without a cut.
    const std::string id247(247, '7');
    struct Case {
        std::string id;
        Bytes block;
    };
    const Case cases[] = {
        {"1234", idBlock("ID:1234")},  // "ID:1234" and 243 zero bytes
        {id247, idBlock("ID:" + id247)},
        {std::string(300, '9'), idBlock("ID:" + std::string(247, '9'))},  // cut, no terminator
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id.size());
        bool quietBeforeLastByte = false;
        Bytes received;
        RawServer server([&](net::TcpClient& peer, int fd) {
            peer.write(text("RFB 000.000"));  // 11 of the 12 greeting bytes
            // The viewer must still be waiting; a wrong one answers at once.
            quietBeforeLastByte = !peer.waitForData(200);
            peer.write(text("\n"));
            // Reads exactly one block. The viewer then waits for a version message, and the
            // half-close gives it the end of the stream instead.
            received = peer.readBytes(250);
            halfClose(fd);
        });
        ConnectionRecord conn = directTo(server.port());
        conn.repeaterId = c.id;
        ViewerRun viewer;
        const int64_t start = viewer.clock.nowMs();
        viewer.run(conn);
        EXPECT_EQ(viewer.error, "Connection Closed Gracefully.");  // no version followed
        // Joins the server's thread, so the two variables that the script fills may be read on the
        // lines below.
        EXPECT_EQ(server.end(), "Connection Closed Gracefully.");
        EXPECT_TRUE(quietBeforeLastByte);
        EXPECT_EQ(received, c.block);
        EXPECT_EQ(viewer.clock.nowMs() - start, 100);  // the pause, on the injected clock
    }
}

TEST(HandshakeTest, EndsBadInputWithItsMessageAndClosesTheSocket) {
    const Bytes v38 = text("RFB 003.008\n");
    // The 20 bytes before the name's length: size 64 by 48, 32 bits per pixel, depth 24, byte
    // order, true colour, three maxima of 255, the shifts 16, 8 and 0, and three bytes of padding.
    // A row adds the length itself with be32().
    const Bytes serverInitHead = {0, 64,  0, 48,  32, 24, 0, 1, 0, 255,
                                  0, 255, 0, 255, 16, 8,  0, 0, 0, 0};
    const Bytes noAuthOk = cat({{1, 1}, be32(0)});  // one type, None, then result 0 (3.8)
    struct Case {
        const char* name;
        // All that the server ever sends, written at once without waiting for the viewer's
        // answers. It must therefore contain every reply the viewer reads before it reaches the
        // bad part.
        Bytes stream;
        bool secureVnc;
        const char* message;
    };
    // The limit is tested with the first length beyond it: 2^20 + 1 = 1048577. Lengths with the
    // top bit set must be reported as unsigned, so 0xFFFFFFF0 reads 4294967280 and not -16. The
    // {0} after the version is an empty type list, which a reason follows; {1, 16} is a list with
    // Tight alone.
    const Case cases[] = {
        {"failure reason beyond 1 MiB", cat({v38, {0}, be32((1 << 20) + 1)}), false,
         "Invalid connection failure reason length 1048577"},
        {"negative failure reason", cat({v38, {0}, be32(0xFFFFFFF0)}), false,
         "Invalid connection failure reason length 4294967280"},
        {"desktop name beyond 1 MiB", cat({v38, noAuthOk, serverInitHead, be32((1 << 20) + 1)}),
         false, "Invalid desktop name length 1048577"},
        {"negative desktop name", cat({v38, noAuthOk, serverInitHead, be32(0x80000000)}), false,
         "Invalid desktop name length 2147483648"},
        {"Tight capability count out of range", cat({v38, {1, 16}, be32(0x7FFFFFFF)}), false,
         "Invalid capability count 2147483647"},
        {"Tight capability count with the top bit set", cat({v38, {1, 16}, be32(0xFFFFFFFE)}),
         false, "Invalid capability count 4294967294"},
        {"truncated version", text("RFB 003"), false, "Connection Closed Gracefully."},
        {"truncated type list", cat({v38, {2, 1}}), false, "Connection Closed Gracefully."},
        {"truncated ServerInit",
         cat({v38, noAuthOk, Bytes(serverInitHead.begin(), serverInitHead.begin() + 7)}), false,
         "Connection Closed Gracefully."},
        {"truncated DSM key blob", Bytes(100, 0x30), true, "Connection Closed Gracefully."},
        {"version text with letters", text("RFB 003.00x\n"), false,
         "Host 127.0.0.1 port <port> is not an RFB server"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawServer server([&](net::TcpClient& peer, int fd) {
            peer.write(c.stream);
            halfClose(fd);  // a broken server: the stream ends here
        });
        ConnectionRecord conn = directTo(server.port());
        // Set only for the truncated key blob, where the viewer expects the DSM layer's key before
        // any version text.
        conn.secureVnc = c.secureVnc;
        ViewerRun viewer;
        viewer.run(conn);
        std::string expected = c.message;
        if (const size_t at = expected.find("<port>"); at != std::string::npos) {
            expected.replace(at, 6, portText(server.port()));
        }
        EXPECT_EQ(viewer.error, expected);
        EXPECT_FALSE(viewer.sock.connected());
        // Shows that the viewer closed its end, and that the server didn't merely run into its
        // read limit.
        EXPECT_EQ(server.end(), "Connection Closed Gracefully.");
    }
}

}  // namespace
