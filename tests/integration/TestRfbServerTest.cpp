// Self-check of the scriptable RFB test server against a raw client written here from the
// protocol documents: repeater preamble, the security phases of RFB 3.3/3.7/3.8, ServerInit,
// the client message layouts, the DSM handshake and its framing, and the DES and RC4 it uses.
#include "support/TestRfbServer.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zlib.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "core/crypto/Rsa.h"
#include "core/crypto/Aes.h"
#include "core/net/TcpClient.h"
#include "core/rfb/Transport.h"
#include "support/FileTransferServer.h"
#include "support/TestSupport.h"

namespace {

using testing_support::RfbServerScript;
using testing_support::RfbServerSession;
using testing_support::TestRfbServer;
using Bytes = std::vector<uint8_t>;
using testing_support::cat;
using testing_support::be32;

// Turns pairs of hex digits into bytes; spaces may stand between pairs but not inside one. "03 01"
// gives {3, 1}, an empty string gives no bytes, and a last digit without a partner is dropped by
// the loop bound.
Bytes hex(const std::string& text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        // Stepping back by one before the loop adds two moves on by exactly one character. For a
        // leading space the unsigned index wraps below zero and the increment brings it to 1,
        // which is well defined for size_t.
        if (text[i] == ' ') {
            --i;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }



// Builds the fixed 250-byte block a repeater reads: for "1234" that is 7 bytes of "ID:1234" and
// 243 zeros. An ID longer than 247 characters would be cut by the resize.
Bytes idBlock(const std::string& id) {
    Bytes b = text("ID:" + id);
    b.resize(250, 0);
    return b;
}

// ServerInit of the default script: 64x48, 32 bpp depth 24 little-endian true colour,
// shifts 16/8/0, name "test desktop".
const Bytes kDefaultServerInit =
    cat({hex("0040 0030 2018 0001 00FF 00FF 00FF 1008 0000 0000"), be32(12), text("test desktop")});

// The client end, optionally under the DSM ciphers (the product's AES-OFB, so that both
// implementations meet on the wire).
class RawClient {
public:
    // Connects at once, so the server must already be listening when a client is constructed. The
    // 10-second read timeout makes a server that stays silent fail the test instead of hanging it.
    explicit RawClient(int port) {
        m_sock.setHost("127.0.0.1");
        m_sock.setPort(port);
        m_sock.setReadTimeoutMs(10000);
        m_sock.connect();
    }
    // Takes its argument by value because the cipher overwrites the buffer; callers keep their
    // plain copy for later comparison with what the server recorded.
    void send(Bytes b) {
        if (m_enc) m_enc->xorInPlace(b.data(), b.size());
        m_sock.write(b);
    }
    // XOR with the keystream undoes the server's encryption. Bytes must be read in order and once
    // each, or the keystream falls out of step and everything after decodes wrongly.
    Bytes read(size_t n) {
        Bytes b = m_sock.readBytes(n);
        if (m_dec) m_dec->xorInPlace(b.data(), b.size());
        return b;
    }
    // Call this right after the signature is sent, as everything before it travels outside AES.
    // Each direction has its own cipher object, because the two keystreams advance by different
    // byte counts.
    void encrypt(const Bytes& key) {
        m_enc = std::make_unique<crypto::AesOfb>(key, Bytes(16, 0));
        m_dec = std::make_unique<crypto::AesOfb>(key, Bytes(16, 0));
    }
    // True when the server closes without sending anything more.
    bool closedByServer() {
        // Reads past the decryptor, since the value of a byte does not matter: its arrival alone
        // means the server had more to say. That byte is consumed, so this belongs at the end of a
        // conversation.
        try {
            m_sock.readBytes(1);
        } catch (const net::SocketError& e) {
            // Only the text for an orderly close counts. A timeout or another socket error also
            // throws, but returns false and so fails the expectation.
            return std::string(e.what()) == "Connection Closed Gracefully.";
        }
        return false;
    }

private:
    net::TcpClient m_sock;
    std::unique_ptr<crypto::AesOfb> m_enc;
    std::unique_ptr<crypto::AesOfb> m_dec;
};

TEST(TestRfbServerTest, DesAndRc4MatchPublishedVectors) {
    // DES known answers (FIPS 81 appendix B; the textbook key 133457799BBCDFF1), entered as
    // VNC passwords whose bytes are the DES keys bit-mirrored. Password bytes past 8 are unused.
    struct DesCase {
        std::string password;
        Bytes challenge, response;
    };
    const DesCase des[] = {
        {std::string("\xC8\x2C\xEA\x9E\xD9\x3D\xFB\x8F"), hex("0123456789ABCDEF0123456789ABCDEF"),
         hex("85E813540F0AB40585E813540F0AB405")},
        {std::string("\x80\xC4\xA2\xE6\x91\xD5\xB3\xF7"
                     "extra"),
         text("Now is tNow is t"), hex("3FA40E8A984D48153FA40E8A984D4815")},
    };
    for (const DesCase& c : des) {
        EXPECT_EQ(testing_support::vncAuthResponse(c.password, c.challenge), c.response);
    }
    struct Rc4Case {
        std::string key, plain;
        Bytes cipher;
    };
    const Rc4Case rc4[] = {
        {"Key", "Plaintext", hex("BBF316E8D940AF0AD3")},
        {"Wiki", "pedia", hex("1021BF0420")},
        {"Secret", "Attack at dawn", hex("45A01F645FC35B383552544B9BF5")},
    };
    for (const Rc4Case& c : rc4) {
        EXPECT_EQ(testing_support::rc4Crypt(text(c.key), text(c.plain)), c.cipher) << c.key;
    }
}

TEST(TestRfbServerTest, PlainSessionBehindRepeaterPreamble) {
    RfbServerScript script;
    script.repeaterGreeting = "RFB 000.000\n";
    script.expectedRepeaterId = "1234";
    // Filled by the server's script while the test drives the client, so it may be looked at only
    // after waitForResult() has returned.
    Bytes firstMessage;
    script.afterInit = [&](RfbServerSession& s) {
        firstMessage = s.readClientMessage();
        s.writeMessageType(2);  // Bell
    };
    TestRfbServer server(script);
    RawClient client(server.port());

    EXPECT_EQ(client.read(12), text("RFB 000.000\n"));
    client.send(idBlock("1234"));
    EXPECT_EQ(client.read(12), text("RFB 003.008\n"));
    client.send(text("RFB 003.008\n"));
    // One security type is offered, type 1 (None). Version 3.8 sends a four-byte result even for
    // None, which is the zero read after the choice.
    EXPECT_EQ(client.read(2), hex("0101"));
    client.send({1});
    EXPECT_EQ(client.read(4), be32(0));
    client.send({0});  // ClientInit
    EXPECT_EQ(client.read(kDefaultServerInit.size()), kDefaultServerInit);
    // Asks for the whole 64x48 desktop: 0x40 by 0x30 at position 0,0, with the incremental flag
    // set.
    client.send(hex("03 01 0000 0000 0040 0030"));
    EXPECT_EQ(client.read(1), Bytes{2}) << "no DSM: the type goes out once";
    EXPECT_TRUE(client.closedByServer());

    EXPECT_EQ(server.waitForResult(), "ok");
    EXPECT_EQ(firstMessage, hex("03 01 0000 0000 0040 0030"));
    EXPECT_EQ(server.clientVersion(), "RFB 003.008\n");
    // The record holds the client's bytes in order from the repeater block on. {1, 0} is the
    // chosen security type followed by ClientInit.
    EXPECT_EQ(server.receivedPlain(),
              cat({idBlock("1234"), text("RFB 003.008\n"), {1, 0}, firstMessage}));
    EXPECT_TRUE(server.sessionKey().empty());
}

TEST(TestRfbServerTest, WrongRepeaterIdEndsTheSession) {
    RfbServerScript script;
    script.repeaterGreeting = "RFB 000.000\n";
    script.expectedRepeaterId = "1234";
    TestRfbServer server(script);
    RawClient client(server.port());
    client.read(12);
    // "12345" begins with the expected "1234", so a comparison of the prefix alone would let it
    // through. The server has to compare the whole ID and close before sending its version.
    client.send(idBlock("12345"));
    EXPECT_TRUE(client.closedByServer());
    EXPECT_EQ(server.waitForResult(), "repeater ID wrong");
}

TEST(TestRfbServerTest, ConnectsOutToRepeaterWithIdBlock) {
    // A stand-in for the repeater's server port.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero initialisation leaves the port at 0, which makes bind() pick a free one; getsockname()
    // then fills in the number handed to the server.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), len), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);

    // Given a host, a port and an ID, the server connects out instead of listening. The listener
    // must be ready by now; its backlog holds the connection until accept() runs below.
    TestRfbServer server(RfbServerScript{}, "127.0.0.1", ntohs(a.sin_port), "987654321");
    net::TcpClient link;
    link.setReadTimeoutMs(10000);
    link.adopt(::accept(listener, nullptr, nullptr));
    ::close(listener);
    // In this mode the server has no listening port of its own, which it reports as 0.
    EXPECT_EQ(server.port(), 0);
    EXPECT_EQ(link.readBytes(250), idBlock("987654321"));
    EXPECT_EQ(link.readBytes(12), text("RFB 003.008\n"));
    link.write(text("RFB 003.008\n"));
    // Leaving straight after the version exchange cuts the security phase short, so the expected
    // result is "connection closed" and not "ok".
    link.close();
    EXPECT_EQ(server.waitForResult(), "connection closed");
    EXPECT_EQ(server.clientVersion(), "RFB 003.008\n");
}

// One exchange of the security phase, seen from the client.
struct Step {
    // The kind decides which other field counts: bytes for Expect and Send, skip for Skip,
    // password for AnswerChallenge. The rest stay empty.
    enum Kind { Expect, Skip, Send, AnswerChallenge } kind;
    Bytes bytes;
    size_t skip = 0;
    std::string password;
};
// These four builders fill Step by position, so a change in the order of its fields has to be
// repeated here.
Step expect(Bytes b) { return {Step::Expect, std::move(b), 0, {}}; }
Step skip(size_t n) { return {Step::Skip, {}, n, {}}; }
Step send(Bytes b) { return {Step::Send, std::move(b), 0, {}}; }
Step answer(const std::string& password) { return {Step::AnswerChallenge, {}, 0, password}; }

// Makes a 16-byte Tight capability record: 4 bytes of code, 4 of vendor, 8 of name. Nothing is
// padded here, so callers pass strings of exactly those lengths, such as "NOAUTH__".
Bytes capability(uint32_t code, const std::string& vendor, const std::string& name) {
    return cat({be32(code), text(vendor), text(name)});
}

struct SecurityCase {
    const char* name;
    // Called without a null check, so a case that keeps the default script still needs an empty
    // lambda.
    std::function<void(RfbServerScript&)> setUp;
    std::vector<Step> steps;  // from the version exchange up to the end of the session
    const char* result;
};

// googletest picks this up when it prints a parameter; without it a failure would show the raw
// bytes of the struct.
void PrintTo(const SecurityCase& c, std::ostream* os) { *os << c.name; }

class SecurityPhaseTest : public ::testing::TestWithParam<SecurityCase> {};

TEST_P(SecurityPhaseTest, FollowsTheScriptOnTheWire) {
    const SecurityCase& c = GetParam();
    RfbServerScript script;
    // The changes must be made before the server is built, because its constructor is handed the
    // script and the session can begin as soon as a client connects.
    c.setUp(script);
    TestRfbServer server(script);
    RawClient client(server.port());
    for (size_t i = 0; i < c.steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        const Step& step = c.steps[i];
        switch (step.kind) {
            case Step::Expect:
                // An assertion rather than an expectation: after one mismatch the two ends are out
                // of step and later reads would only add misleading failures.
                ASSERT_EQ(client.read(step.bytes.size()), step.bytes);
                break;
            case Step::Skip:
                client.read(step.skip);
                break;
            case Step::Send:
                client.send(step.bytes);
                break;
            case Step::AnswerChallenge:
                // The challenge is read live and answered at once, so the table needs to name only
                // the password.
                client.send(testing_support::vncAuthResponse(step.password, client.read(16)));
                break;
        }
    }
    // Catches surplus bytes after the last step, which the steps themselves cannot notice.
    EXPECT_TRUE(client.closedByServer());
    EXPECT_EQ(server.waitForResult(), c.result);
}

// Version 3.3 announces its type as one four-byte number, hence be32(1) for None, while 3.7 and
// 3.8 send a count byte and a list, hence 01 01. The result "ok" means that the session went as
// scripted, so a scripted refusal also ends in "ok".
const SecurityCase kSecurityCases[] = {
    {"v33_none_sends_no_result",
     [](RfbServerScript& s) { s.versionMessage = "RFB 003.003\n"; },
     {expect(text("RFB 003.003\n")), send(text("RFB 003.003\n")), expect(be32(1)), send({0}),
      expect(kDefaultServerInit)},
     "ok"},
    {"v33_refusal_carries_reason",
     [](RfbServerScript& s) {
         s.versionMessage = "RFB 003.003\n";
         // With no types to offer, 3.3 sends type 0, then the length and text of the reason. No
         // reason is set here, so the default one of 14 characters goes out.
         s.securityTypes = {};
     },
     {skip(12), send(text("RFB 003.003\n")), expect(be32(0)), expect(be32(14)),
      expect(text("Server refused"))},
     "ok"},
    {"v38_empty_list_carries_reason",
     [](RfbServerScript& s) {
         // In 3.8 the empty list is a single count byte of 0, followed by the reason: length 4,
         // then "busy".
         s.securityTypes = {};
         s.failureReason = "busy";
     },
     {skip(12), send(text("RFB 003.008\n")), expect({0}), expect(be32(4)), expect(text("busy"))},
     "ok"},
    {"v37_ultra_continuation_reoffers_without_17",
     [](RfbServerScript& s) {
         s.versionMessage = "RFB 003.007\n";
         // The list goes out as 02 11 01: two types, 17 and 1. Choosing 17 brings the FFFFFFFF
         // marker and a second list holding just type 1. Under 3.7 None has no result, so
         // ClientInit follows the choice directly.
         s.securityTypes = {17, 1};
     },
     {skip(12), send(text("RFB 003.007\n")), expect(hex("021101")), send({17}),
      expect(hex("FFFFFFFF")), expect(hex("0101")), send({1}), send({0}),
      expect(kDefaultServerInit)},
     "ok"},
    {"v38_scprompt_then_reoffer",
     [](RfbServerScript& s) {
         s.securityTypes = {104};
         // Type 104 (0x68) is only a first stage: the prompt is sent with its length, the client's
         // answer is acknowledged with 0, and then this second list arrives and a full password
         // exchange runs. The answer 01000000 carries its 1 in the first byte, unlike the
         // big-endian numbers around it.
         s.reofferedSecurityTypes = std::vector<int>{2};
         s.scPrompt = "Allow?";
         s.password = "secret";
     },
     {skip(12), send(text("RFB 003.008\n")), expect(hex("0168")), send({104}), expect(be32(6)),
      expect(text("Allow?")), send(hex("01000000")), expect(be32(0)), expect(hex("0102")), send({2}),
      answer("secret"), expect(be32(0)), send({0}), expect(kDefaultServerInit)},
     "ok"},
    {"v38_wrong_password_fails_with_reason",
     [](RfbServerScript& s) {
         s.securityTypes = {2};
         // The answer is computed from "secreT", which differs in one letter within the 8 bytes
         // DES uses. Result 1 is followed by the reason under 3.8: length 2, then "no".
         s.password = "secret";
         s.failureReason = "no";
     },
     {skip(12), send(text("RFB 003.008\n")), expect(hex("0102")), send({2}), answer("secreT"),
      expect(be32(1)), expect(be32(2)), expect(text("no"))},
     "DES response wrong"},
    {"v38_scripted_failure_after_good_password",
     [](RfbServerScript& s) {
         s.securityTypes = {2};
         // The client answers with "a long p", the first 8 characters, and must be accepted since
         // the rest plays no part in the key. The scripted result 2 is then sent without a reason
         // text, and the server still reports "ok".
         s.password = "a long password";
         s.securityResult = 2;
     },
     {skip(12), send(text("RFB 003.008\n")), skip(2), send({2}), answer("a long p"),
      expect(be32(2))},
     "ok"},
    {"v38_tight_with_tunnel_and_caps",
     [](RfbServerScript& s) {
         s.securityTypes = {16};
         // Each Tight list is a four-byte count followed by 16-byte records, and the client
         // answers with the code it picks: 0 for the tunnel, 1 for the authentication. After
         // ServerInit come three 16-bit counts and two bytes of padding, here no server messages,
         // no client messages and one encoding.
         s.tightTunnelCount = 1;
         s.tightAuthCaps = {{1, "STDV", "NOAUTH__"}};
         s.tightEncodingCaps = {{5, "STDV", "HEXTILE_"}};
     },
     {skip(12), send(text("RFB 003.008\n")), expect(hex("0110")), send({16}),
      expect(cat({be32(1), capability(0, "TGHT", "NOTUNNEL")})), send(be32(0)),
      expect(cat({be32(1), capability(1, "STDV", "NOAUTH__")})), send(be32(1)), expect(be32(0)),
      send({0}), expect(kDefaultServerInit),
      expect(cat({hex("0000 0000 0001 0000"), capability(5, "STDV", "HEXTILE_")}))},
     "ok"},
    {"v37_tight_without_caps_means_no_authentication",
     [](RfbServerScript& s) {
         s.versionMessage = "RFB 003.007\n";
         // Both counts are 0, so the client has nothing to choose and goes straight on to
         // ClientInit; 3.7 sends no result here. The capability counts after ServerInit are still
         // sent, all zero.
         s.securityTypes = {16};
     },
     {skip(12), send(text("RFB 003.007\n")), skip(2), send({16}), expect(be32(0)), expect(be32(0)),
      send({0}), expect(kDefaultServerInit), expect(hex("0000 0000 0000 0000"))},
     "ok"},
    {"v33_diffie_hellman",
     [](RfbServerScript& s) {
         s.versionMessage = "RFB 003.003\n";
         // As a four-byte two's complement number, -6 is FFFFFFFA on the wire. The client's reply
         // is 8 + 256 + 64 = 328 bytes long, and the server must take exactly that many before it
         // sends its result.
         s.securityTypes = {-6};
     },
     {skip(12), send(text("RFB 003.003\n")), expect(hex("FFFFFFFA")),
      expect(hex("0000000000000005 000000007FFFFFED")), skip(8), send(Bytes(8 + 256 + 64, 0)),
      expect(be32(0)), send({0}), expect(kDefaultServerInit)},
     "ok"},
    {"type_not_offered",
     [](RfbServerScript&) {},
     {skip(12), send(text("RFB 003.008\n")), skip(2), send({2})},
     "viewer chose security type 2, which was not offered"},
};

INSTANTIATE_TEST_SUITE_P(TestRfbServerTest, SecurityPhaseTest, ::testing::ValuesIn(kSecurityCases),
                         [](const ::testing::TestParamInfo<SecurityCase>& row) {
                             // The case name becomes part of the test name, so it has to be unique
                             // and use only letters, digits and underscores.
                             return row.param.name;
                         });

TEST(TestRfbServerTest, ReadsEveryClientMessageLayout) {
    // Nothing separates the messages on the wire, so one misjudged length would garble all that
    // follow. SetEncodings with 3 entries is 4 + 3 * 4 = 16 bytes. The clipboard length FFFFFFF9
    // is -7, whose magnitude counts 4 bytes of flags and 3 of data. The upload offer has 4 more
    // bytes after the 2 its length field counts.
    const std::vector<Bytes> messages = {
        hex("00 000000 20 18 00 01 00FF 00FF 00FF 10 08 00 00 0000"),         // SetPixelFormat
        hex("02 00 0003 00000007 00000005 C0A1E5CF"),                         // SetEncodings
        hex("03 01 0000 0000 0040 0030"),                                     // update request
        hex("04 01 0000 0000FFE1"),                                           // KeyEvent
        hex("05 01 000A 0014"),                                               // PointerEvent
        cat({hex("06 000000 00000003"), text("abc")}),                        // ClientCutText
        hex("06 000000 FFFFFFF9 10000001 AABBCC"),                            // Extended Clipboard
        cat({hex("07 01 01 00 00000000 00000003"), text("C:"), {0}}),         // directory request
        cat({hex("07 08 00 00 00000009 00000002"), text("x"), {0}, be32(0)}),  // upload offer
        hex("07 0F 00 00 00000000 00000000"),                                 // FT opened
        hex("09 01 0000"),                                                    // SetServerInput
        hex("0A 00 0001 0002"),                                               // SetSW
        cat({hex("0B 000000 00000002"), text("hi")}),                         // chat text
        hex("0B 000000 FFFFFFFF"),                                            // chat opened
        hex("0D"),                                                            // keep-alive
        hex("50 000000"),                                                     // streaming
    };
    std::vector<Bytes> read;
    RfbServerScript script;
    script.afterInit = [&](RfbServerSession& s) {
        for (Bytes m = s.readClientMessage(); !m.empty(); m = s.readClientMessage()) {
            read.push_back(m);
        }
    };
    {
        // The inner scope ends client and server before the recorded list is compared, so the
        // script can no longer add to it.
        TestRfbServer server(script);
        RawClient client(server.port());
        client.read(12);
        client.send(text("RFB 003.008\n"));
        client.read(2);
        client.send({1});
        client.read(4);
        client.send({0});
        client.read(kDefaultServerInit.size());
        Bytes all;
        for (const Bytes& m : messages) all.insert(all.end(), m.begin(), m.end());
        // Sent in one write, so the server has to find each boundary from the layouts and not from
        // how the bytes arrive.
        client.send(all);
        // An unknown type has no known length, so reading cannot go on past it: the session ends
        // with this error and nothing is added to the list.
        client.send({99});
        EXPECT_EQ(server.waitForResult(), "unknown client message type 99");
    }
    EXPECT_EQ(read, messages);
}

// A file-transfer message as a client writes it: type 7, content type, parameter low byte
// first, size, length, data.
Bytes ftMessage(uint8_t content, uint16_t param, uint32_t size, const Bytes& data) {
    // The header is 12 bytes, and its length field is taken from data. Bytes that the protocol
    // places after the counted data, such as the four zeros of an upload offer, must be appended
    // by the caller.
    return cat({{7, content, static_cast<uint8_t>(param), static_cast<uint8_t>(param >> 8)},
                be32(size),
                be32(static_cast<uint32_t>(data.size())),
                data});
}

// The file-transfer side against a raw client: permission, drives, a listing of C:\ with
// Windows file times, a download (header, raw chunk because deflate would grow it, end), an
// upload of one compressed and one raw chunk, paths that leave the root or name another drive.
TEST(TestRfbServerTest, FileTransferSideServesAFolderAsDriveC) {
    testing_support::TempDir root;
    std::filesystem::create_directory(root.path() / "sub");
    testing_support::writeFile(root.path() / "a.txt", "hello");
    const timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root.path() / "a.txt").c_str(), times, 0), 0);
    testing_support::FileTransferServerOptions options;
    options.root = root.path();
    testing_support::FileTransferServer ft(options);
    RfbServerScript script;
    script.afterInit = [&ft](RfbServerSession& s) { ft.serve(s); };
    TestRfbServer server(script);
    RawClient client(server.port());
    client.read(12);
    client.send(text("RFB 003.008\n"));
    client.read(2);
    client.send({1});
    client.read(4);
    client.send({0});
    client.read(kDefaultServerInit.size());
    const Bytes end = hex("07 02 0000 00000000 00000000");

    client.send(ftMessage(7, 3, 0, {}));
    EXPECT_EQ(client.read(12), hex("07 0E 0200 00000000 00000000"));
    client.send(ftMessage(1, 2, 0, {}));
    EXPECT_EQ(client.read(20),
              cat({hex("07 02 0300 00000000 00000008"), text("C:l"), {0}, text("D:c"), {0}}));

    client.send(ftMessage(1, 1, 0, cat({text("C:\\"), {0}})));
    EXPECT_EQ(client.read(16), cat({hex("07 02 0100 00000000 00000004"), text("C:\\"), {0}}));
    const Bytes aTxt = cat({hex("20000000"), Bytes(16, 0), hex("0000 6DC6 4717 DA01"),
                            hex("00000000 05000000"), Bytes(8, 0), text("a.txt"), Bytes(15, 0)});
    EXPECT_EQ(client.read(12 + aTxt.size()),
              cat({hex("07 02 0100 00000000"), be32(static_cast<uint32_t>(aTxt.size())), aTxt}));
    const Bytes sub = client.read(12 + 44 + 4 + 14);
    EXPECT_EQ(Bytes(sub.begin() + 12, sub.begin() + 16), hex("10000000")) << "folder attribute";
    EXPECT_EQ(Bytes(sub.begin() + 56, sub.begin() + 60), cat({text("sub"), {0}}));
    EXPECT_EQ(client.read(12), end);

    client.send(ftMessage(3, 0, 1, cat({text("C:\\a.txt"), {0}})));
    const std::string header = "a.txt,11/14/2023 22:13";
    EXPECT_EQ(client.read(12 + header.size() + 4),
              cat({hex("07 04 0000 00000005"), be32(static_cast<uint32_t>(header.size())),
                   text(header), be32(0)}));
    client.send(ftMessage(4, 0, 0, {}));
    EXPECT_EQ(client.read(17), cat({hex("07 05 0000 00000000 00000005"), text("hello")}));
    EXPECT_EQ(client.read(12), hex("07 06 0000 00000000 00000000"));

    const std::string offer = "C:\\sub\\up.bin,12/14/2026 19:00";
    client.send(cat({ftMessage(8, 0, 8195, cat({text(offer), {0}})), be32(0)}));
    EXPECT_EQ(client.read(12 + offer.size() + 1),
              cat({hex("07 09 0000 00000000"),
                   be32(static_cast<uint32_t>(offer.size() + 1)),
                   text(offer),
                   {0}}));
    const Bytes zeros(8192, 0);
    Bytes packed(compressBound(zeros.size()));
    uLongf packedSize = packed.size();
    ASSERT_EQ(
        compress2(packed.data(), &packedSize, zeros.data(), zeros.size(), Z_DEFAULT_COMPRESSION),
        Z_OK);
    packed.resize(packedSize);
    client.send(ftMessage(5, 0, 1, packed));
    client.send(ftMessage(5, 0, 0, text("xyz")));
    client.send(ftMessage(6, 0, 0, {}));
    ASSERT_TRUE(ft.waitForEvent("stored C:\\sub\\up.bin"));
    EXPECT_EQ(testing_support::readFile(root.path() / "sub" / "up.bin"),
              std::string(8192, '\0') + "xyz");

    client.send(ftMessage(3, 0, 1, cat({text("C:\\..\\etc"), {0}})));
    // A refusal has no high word after its name, as x11vnc sends it.
    EXPECT_EQ(client.read(12 + 10),
              cat({hex("07 04 0000 FFFFFFFF 0000000A"), text("C:\\..\\etc,")}));
    client.send(ftMessage(10, 1, 0, cat({text("C:\\sub\\..\\..\\evil"), {0}})));
    EXPECT_EQ(client.read(12 + 18),
              cat({hex("07 0B 0400 FFFFFFFF 00000012"), text("C:\\sub\\..\\..\\evil"), {0}}));
    client.send(ftMessage(1, 1, 0, cat({text("D:\\"), {0}})));
    EXPECT_EQ(client.read(12), hex("07 02 0100 00000000 00000000")) << "drive not ready";
    client.send(ftMessage(16, 0, 0, {}));
    EXPECT_TRUE(ft.waitForEvent("close"));
    EXPECT_FALSE(std::filesystem::exists(root.path().parent_path() / "evil"));
    EXPECT_EQ(ft.events(),
              (std::vector<std::string>{"permission", "drives", "list C:\\", "get C:\\a.txt", "ack",
                                        "offer C:\\sub\\up.bin", "end", "stored C:\\sub\\up.bin",
                                        "get C:\\..\\etc", "mkdir C:\\sub\\..\\..\\evil",
                                        "list D:\\", "close"}));

    const std::vector<testing_support::ReceivedOffer> offers = ft.offers();
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(offers[0].path, "C:\\sub\\up.bin");
    EXPECT_EQ(offers[0].date, "12/14/2026 19:00");
    EXPECT_EQ(offers[0].sizeLow, 8195u);
    const std::vector<testing_support::ReceivedChunk> chunks = ft.chunks();
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_TRUE(chunks[0].compressed);
    EXPECT_EQ(chunks[0].rawBytes, 8192u);
    EXPECT_FALSE(chunks[1].compressed);
    EXPECT_EQ(chunks[1].rawBytes, 3u);
}

// The DSM handshake from the client side: the server's key blob and selector, the RC4 version
// block, the sealed session key, the reply and the signature, then AES-OFB with the framing.
struct DsmCase {
    const char* name;
    uint8_t selector;
    // Makes the client damage its signature, after which the test body takes a shorter path and
    // expects the server to close.
    bool corruptSignature;
    const char* result;
};

void PrintTo(const DsmCase& c, std::ostream* os) { *os << c.name; }

// A 2048-bit client-authentication key pair, made once: generation takes a moment.
crypto::Rsa& clientKey() {
    // The static pointer is initialised once, on the first call, so later tests share the same
    // pair. The key is itself static, so the returned reference stays valid for the whole run.
    static crypto::Rsa* key = [] {
        static crypto::Rsa k;
        k.generateKeys();
        return &k;
    }();
    return *key;
}

class DsmHandshakeTest : public ::testing::TestWithParam<DsmCase> {};

TEST_P(DsmHandshakeTest, SealsKeyVerifiesSignatureAndFramesMessages) {
    const DsmCase& c = GetParam();
    RfbServerScript script;
    script.dsm = true;
    script.dsmSelector = c.selector;
    script.dsmAuthFlags = 16;
    // The server gets the public half to check signatures with. The private half stays with the
    // client side of the test.
    script.clientPublicKeyDer = hex(crypto::keyToHex(clientKey(), "", true));
    std::vector<Bytes> read;
    script.afterInit = [&](RfbServerSession& s) {
        s.writeMessageType(0);
        s.write(hex("00 0001"));
        s.write(hex("0000 0000 0001 0001 00000000"));  // 1x1 Raw rectangle
        // Called in the same way before and after the switch to streaming: here it puts a
        // four-byte length on the wire, at the end of the script nothing. The script need not
        // track the mode itself.
        s.writeRectPayloadLength(4);
        s.write(hex("11223344"));
        read.push_back(s.readClientMessage());
        // The client may still have sent prefixed messages before it learns of the switch, so the
        // server has to go on expecting prefixes until the client's own answer arrives. The two
        // reads below cover both sides of that point.
        s.enterStreaming();
        read.push_back(s.readClientMessage());
        read.push_back(s.readClientMessage());
        s.writeMessageType(2);
        s.writeRectPayloadLength(4);  // streaming: nothing is sent
    };
    TestRfbServer server(script);
    RawClient client(server.port());

    // 270 bytes is the length of a DER-encoded 2048-bit RSA public key.
    const Bytes blob = client.read(270);
    EXPECT_EQ(blob, server.dsmKeyBlob());
    EXPECT_EQ(client.read(4), (Bytes{c.selector, 0, 0, 16}));
    // The version block is RC4 under the first 16 bytes of SHA-1(blob).
    Bytes rc4Key(EVP_MAX_MD_SIZE);
    ASSERT_EQ(EVP_Digest(blob.data(), blob.size(), rc4Key.data(), nullptr, EVP_sha1(), nullptr), 1);
    rc4Key.resize(16);
    EXPECT_EQ(testing_support::rc4Crypt(rc4Key, client.read(12)), text("RFB 003.008\n"));

    // Covers the selectors this suite uses: 1 takes a 16-byte AES key, 3 a 32-byte one.
    const size_t keyLength = c.selector == 3 ? 32 : 16;
    std::string error;
    Bytes sessionKey;
    ASSERT_EQ(crypto::randomBytes(sessionKey, keyLength, error), 1) << error;
    crypto::Rsa serverKey;
    crypto::loadPublicKeyDer(serverKey, blob);
    Bytes sealed;
    // RSA output is as long as the modulus, 2048 bits or 256 bytes, whatever the length of the
    // session key.
    ASSERT_EQ(serverKey.encrypt(sessionKey, sealed, RSA_PKCS1_PADDING), 256);
    client.send(sealed);
    client.send({c.selector, 0, 0, 16});
    Bytes signature;
    // The signature covers the server's key blob followed by the plain session key. The server
    // rebuilds the same bytes in the same order, so swapping them would make verification fail.
    ASSERT_EQ(
        crypto::signData(clientKey().privateKey.get(), cat({blob, sessionKey}), signature, error),
        1);
    // Flipping one bit keeps the length, so the server reads a complete signature and fails on its
    // content.
    if (c.corruptSignature) signature[100] ^= 1;
    client.send(signature);
    if (c.corruptSignature) {
        EXPECT_TRUE(client.closedByServer());
        EXPECT_EQ(server.waitForResult(), c.result);
        // The key is unsealed before the signature is checked, so it is known even though the
        // session is refused.
        EXPECT_EQ(server.sessionKey(), sessionKey);
        return;
    }
    client.encrypt(sessionKey);
    client.send(text("RFB 003.008\n"));
    // The handshake is encrypted but not framed: these two bytes are the count and the type, not a
    // doubled message type. Prefixes begin with the first message after ServerInit.
    EXPECT_EQ(client.read(2), hex("0101"));
    client.send({1});
    EXPECT_EQ(client.read(4), be32(0));
    client.send({0});
    EXPECT_EQ(client.read(kDefaultServerInit.size()), kDefaultServerInit);
    // Before streaming: doubled type, rectangle payload length after the header.
    EXPECT_EQ(client.read(2 + 3 + 12 + 4 + 4),
              hex("0000 00 0001 0000 0000 0001 0001 00000000 00000004 11223344"));
    client.send(hex("03 03 01 0000 0000 0040 0030"));
    EXPECT_EQ(client.read(5), hex("50 50 000000"));
    client.send(hex("0D 0D"));         // sent before the viewer had seen the 80
    client.send(hex("50 50 000000"));  // the answer, still prefixed
    client.send(hex("0D"));            // streaming: no prefix
    // The script also asks for a payload length after this byte; the close that follows shows that
    // streaming mode sent none.
    EXPECT_EQ(client.read(1), hex("02")) << "streaming: the type goes out once";
    EXPECT_TRUE(client.closedByServer());

    EXPECT_EQ(server.waitForResult(), c.result);
    EXPECT_EQ(read, (std::vector<Bytes>{hex("03 01 0000 0000 0040 0030"), hex("0D"), hex("0D")}));
    EXPECT_EQ(server.sessionKey(), sessionKey);
    // The plain record stops at the signature; what follows is kept in the decrypted record. That
    // one still holds the doubled type bytes, while the messages the script read have them
    // removed.
    EXPECT_EQ(server.receivedPlain(), cat({sealed, {c.selector, 0, 0, 16}, signature}));
    EXPECT_EQ(server.clientVersion(), "RFB 003.008\n");
    EXPECT_EQ(server.receivedDecrypted(), cat({text("RFB 003.008\n"),
                                               {1, 0},
                                               hex("03 03 01 0000 0000 0040 0030"),
                                               hex("0D 0D 50 50 000000 0D")}));
}

INSTANTIATE_TEST_SUITE_P(TestRfbServerTest, DsmHandshakeTest,
                         ::testing::Values(DsmCase{"aes128", 1, false, "ok"},
                                           DsmCase{"aes256", 3, false, "ok"},
                                           DsmCase{"bad_signature", 1, true, "signature invalid"}),
                         [](const ::testing::TestParamInfo<DsmCase>& row) {
                             return row.param.name;
                         });

// The product's transport as the client: its handshake and framing meet the server's.
TEST(TestRfbServerTest, ProductTransportCompletesHandshake) {
    RfbServerScript script;
    script.dsm = true;
    script.dsmSelector = 2;
    script.dsmAuthFlags = 16;
    script.clientPublicKeyDer = hex(crypto::keyToHex(clientKey(), "", true));
    Bytes keepAlive;
    script.afterInit = [&](RfbServerSession& s) {
        s.writeMessageType(2);
        keepAlive = s.readClientMessage();
    };
    TestRfbServer server(script);
    net::TcpClient sock;
    sock.setHost("127.0.0.1");
    sock.setPort(server.port());
    sock.connect();
    rfb::Transport dsm(&sock);
    dsm.clientAuthKey = hex(crypto::keyToHex(clientKey(), "", false));

    EXPECT_EQ(dsm.secureHandshake(), "RFB 003.008\n");
    // This server is the original plug-in's kind: it offers no records, so none are used.
    EXPECT_FALSE(dsm.recordLayer());
    dsm.write(text("RFB 003.008\n"), -1, true);
    EXPECT_EQ(dsm.readByte(), 1);
    EXPECT_EQ(dsm.readByte(), 1);
    dsm.write(1, -1, true);
    EXPECT_EQ(dsm.readInt(), 0);
    dsm.write(0, -1, true);
    Bytes init(kDefaultServerInit.size());
    dsm.readBytes(init.data(), init.size());
    EXPECT_EQ(init, kDefaultServerInit);
    EXPECT_EQ(dsm.readByte(), 2);
    EXPECT_EQ(dsm.readByte(), 2);
    dsm.write(13, 13, true);

    EXPECT_EQ(server.waitForResult(), "ok");
    EXPECT_EQ(keepAlive, Bytes{13});
    EXPECT_EQ(server.sessionKey().size(), 32u);
}

}  // namespace
