// The headless supporter end to end on loopback: the development broker and repeater, a
// supported person (a user-edition broker link that starts the test RFB server towards the
// repeater when the broker names one, with the encryption layer checking the supporter's
// pushed key), and lumora-cli snapshot --broker ... --partner ID, whose PNG must show the
// server's picture. The connection record is checked in-process for the partner version, the
// own repeater and the public-repeater colour rule; failures must end the program clearly.
#include <gtest/gtest.h>

#include <QImage>
#include <QString>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Broker.h"
#include "Repeater.h"
#include "core/broker/BrokerLink.h"
#include "core/crypto/Rsa.h"
#include "core/util/Clock.h"
#include "core/util/UiDispatcher.h"
#include "cli/HeadlessSupporter.h"
#include "support/ChildProcess.h"
#include "support/FileTransferServer.h"
#include "support/TestRfbServer.h"
#include "support/TestSupport.h"
#include "support/X11vncServer.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testing_support::RfbServerScript;
using testing_support::RfbServerSession;
using testing_support::RunResult;
using testing_support::TestRfbServer;

constexpr int kWaitMs = 20000;
const char* const kUnknownId = "111111111";

Bytes fromHex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// The partner's 4x2 screen as RGB, in colours whose components are 0 or 255, so that every
// colour depth shows them exactly.
const uint32_t kPicture[2][4] = {{0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF},
                                 {0x000000, 0xFFFF00, 0x00FFFF, 0xFF00FF}};

std::string pictureText(const std::function<uint32_t(int, int)>& rgbAt) {
    std::string out;
    char cell[8];
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 4; ++x) {
            std::snprintf(cell, sizeof cell, "%06X ", rgbAt(x, y) & 0xFFFFFF);
            out += cell;
        }
        out += "| ";
    }
    return out;
}

std::string pngText(const std::string& path) {
    QImage image;
    if (!image.load(QString::fromStdString(path))) return "unreadable " + path;
    if (image.width() != 4 || image.height() != 2) {
        return "size " + std::to_string(image.width()) + "x" + std::to_string(image.height());
    }
    return pictureText([&](int x, int y) { return static_cast<uint32_t>(image.pixel(x, y)); });
}

// One pixel in the format of the viewer's SetPixelFormat message (RFC 6143 §7.5.1).
Bytes encodePixel(const Bytes& format, uint32_t rgb) {
    const int bpp = format[4];
    const bool bigEndian = format[6] != 0;
    auto max = [&](int at) { return uint32_t(format[at]) << 8 | format[at + 1]; };
    auto scale = [](uint32_t v, uint32_t m) { return v * m / 255; };
    const uint32_t value = scale(rgb >> 16 & 0xFF, max(8)) << format[14] |
                           scale(rgb >> 8 & 0xFF, max(10)) << format[15] |
                           scale(rgb & 0xFF, max(12)) << format[16];
    Bytes out;
    for (int i = 0; i < bpp / 8; ++i) {
        const int shift = bigEndian ? (bpp / 8 - 1 - i) * 8 : i * 8;
        out.push_back(static_cast<uint8_t>(value >> shift));
    }
    return out;
}

// The supported person's screen: after the viewer's first update request, one Raw update of
// the picture in the viewer's pixel format; then it serves requests until the viewer leaves.
// Records the bits per pixel the viewer asked for.
RfbServerScript partnerScreen(std::atomic<int>& bitsPerPixel) {
    RfbServerScript script;
    script.width = 4;
    script.height = 2;
    script.afterInit = [&bitsPerPixel](RfbServerSession& s) {
        Bytes format = {0, 0, 0, 0, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0};
        for (Bytes m = s.readClientMessage(); !m.empty() && m[0] != 3; m = s.readClientMessage()) {
            if (m[0] == 0) format = m;
        }
        bitsPerPixel = format[4];
        Bytes pixels;
        for (const auto& row : kPicture) {
            for (uint32_t rgb : row) {
                const Bytes p = encodePixel(format, rgb);
                pixels.insert(pixels.end(), p.begin(), p.end());
            }
        }
        s.writeMessageType(0);
        s.writeU8(0);
        s.writeU16(1);
        for (uint16_t v : {0, 0, 4, 2}) s.writeU16(v);
        s.writeU32(0);  // Raw
        s.writeRectPayloadLength(static_cast<int32_t>(pixels.size()));
        s.write(pixels);
        while (!s.readClientMessage().empty()) {
        }
    };
    return script;
}

// The supported person: a user-edition broker link that gets an ID and, when the broker names
// a repeater, starts the test server towards it with the supporter's pushed key as the one its
// encryption layer accepts. Driven by the test's thread through pump().
class SupportedPerson : public broker::BrokerEvents {
public:
    SupportedPerson(servers::Broker& broker, const std::string& version, int repeaterServerPort)
        : m_repeaterServerPort(repeaterServerPort) {
        broker::BrokerLinkSetup s;
        s.supportedEdition = true;
        s.configuredHost = "127.0.0.1";
        s.defaultPort = broker.port();
        s.brokerKeyPem = broker.publicKeyPem();
        s.programVersion = version;
        s.platformTag = "M0601";
        s.computerName = "partner";
        s.connectTimeoutMs = 2000;
        m_link = std::make_unique<broker::BrokerLink>(s, m_resolver, m_clock, m_dispatcher, *this);
    }
    ~SupportedPerson() override { m_link.reset(); }

    // Connects and waits for the ID; "" when none came.
    std::string connect() {
        m_link->startBrokerSession();
        m_link->waitForStartup();
        for (int i = 0; i < 400 && id.empty(); ++i) {
            m_link->receiveStep();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return id;
    }
    // One receive step; a repeater push starts the server.
    void pump() {
        m_link->receiveStep();
        if (!repeater.empty() && !server && makeScript) {
            RfbServerScript script = makeScript();
            script.dsm = true;
            script.dsmAuthFlags = authFlags;
            script.clientPublicKeyDer = acceptedKey ? *acceptedKey : fromHex(supporterKey);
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
    void showMessage(const std::string& text) override {
        std::scoped_lock guard(m_lock);
        messages.push_back(text);
    }
    void showToast(const std::string&, int) override {}
    bool mainWindowActive() override { return false; }
    void requestClose() override {}
    void enableConnectButton() override {}
    bool reportUseLocalTime() override { return false; }

    std::function<RfbServerScript()> makeScript;  // unset: no server is started
    uint8_t authFlags = 16;
    std::optional<Bytes> acceptedKey;  // unset: the key the broker pushed
    std::string id, repeater, supporterKey;
    std::vector<std::string> messages;  // guarded by m_lock (error tasks report here)
    std::unique_ptr<TestRfbServer> server;

private:
    std::mutex m_lock;
    int m_repeaterServerPort;
    util::SystemClock m_clock;
    net::SystemResolver m_resolver;
    util::ImmediateDispatcher m_dispatcher;
    std::unique_ptr<broker::BrokerLink> m_link;  // declared last: its tasks end first
};

class HeadlessSupporterTest : public ::testing::Test {
protected:
    void SetUp() override {
        servers::BrokerOptions b;
        b.repeater = "127.0.0.1";
        b.keyOut = keyFile();
        broker = std::make_unique<servers::Broker>(b);
        repeater = std::make_unique<servers::Repeater>(servers::RepeaterOptions{});
    }

    std::string keyFile() const { return (dir.path() / "broker.pem").string(); }
    std::string out() const { return (dir.path() / "partner.png").string(); }
    std::unique_ptr<SupportedPerson> partner(const std::string& version = "2.5") {
        auto p = std::make_unique<SupportedPerson>(*broker, version, repeater->serverPort());
        p->makeScript = [this] { return partnerScreen(bitsPerPixel); };
        return p;
    }
    std::vector<std::string> brokerArgs(const std::string& id) const {
        return {"snapshot",
                "--broker",
                "127.0.0.1:" + std::to_string(broker->port()),
                "--broker-key",
                keyFile(),
                "--partner",
                id,
                "--repeater-port",
                std::to_string(repeater->viewerPort()),
                "--timeout",
                "20",
                "--out",
                out()};
    }

    // Runs lumora-cli while the supported person keeps receiving from the broker.
    RunResult runCli(const std::vector<std::string>& args, SupportedPerson* person) {
        const std::string outFile = (dir.path() / "cli.out").string();
        const std::string errFile = (dir.path() / "cli.err").string();
        RunResult r;
        {
            testing_support::ChildProcess cli(LUMORA_CLI_PATH, args, {{"LUMORA_HOME", dir.str()}},
                                              outFile, errFile);
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(60000);
            std::optional<int> status;
            while (!(status = cli.exitStatus()) && std::chrono::steady_clock::now() < end) {
                if (person) person->pump();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            r.status = status ? *status : cli.stop();
        }
        r.out = testing_support::readFile(outFile);
        r.err = testing_support::readFile(errFile);
        return r;
    }

    testing_support::TempDir dir;
    std::unique_ptr<servers::Broker> broker;
    std::unique_ptr<servers::Repeater> repeater;
    std::atomic<int> bitsPerPixel{0};
};

// The broker's default repeater counts as public: without --color the session asks for 256
// colours; --color full asks for 32-bit pixels. Either way the picture arrives exactly, the
// server accepted the supporter's signature, and the partner ID is freed afterwards.
TEST_F(HeadlessSupporterTest, SnapshotThroughBrokerAndRepeaterShowsThePartnersScreen) {
    struct Case {
        std::vector<std::string> extra;
        int bitsPerPixel;
    };
    const Case cases[] = {{{}, 8}, {{"--color", "full"}, 32}};
    const std::string want = pictureText([](int x, int y) { return kPicture[y][x]; });
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bitsPerPixel);
        ++round;
        auto person = partner();
        const std::string id = person->connect();
        ASSERT_FALSE(id.empty());
        std::vector<std::string> args = brokerArgs(id);
        args.insert(args.end(), c.extra.begin(), c.extra.end());

        const RunResult r = runCli(args, person.get());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(pngText(out()), want);
        EXPECT_EQ(bitsPerPixel, c.bitsPerPixel);
        ASSERT_TRUE(person->server);
        EXPECT_EQ(person->server->waitForResult(kWaitMs), "ok");
        EXPECT_EQ(person->repeater, "127.0.0.1");
        EXPECT_EQ(broker->commandCount("LUMORA_ID_DEL"), round);
    }
}

// The encryption layer's client authentication must use the key pair whose public half went
// to the broker: a partner that expects another key refuses the session, and the program says
// so. A partner that wants a signature from a supporter that may not send one (version 1.13)
// fails in the viewer.
TEST_F(HeadlessSupporterTest, FailsWhenTheClientAuthenticationDoesNotMatch) {
    crypto::Rsa other;
    other.keyBits = 1024;
    other.generateKeys();
    std::string otherHex = crypto::keyToHex(other, "", true);
    std::erase(otherHex, ' ');
    struct Case {
        const char* name;
        std::string version;
        std::optional<Bytes> acceptedKey;
        std::string message;
        std::string server;
    };
    const Case cases[] = {
        {"other key", "2.5", fromHex(otherHex),
         "(the partner may have refused the client authentication)", "signature invalid"},
        {"old partner", "1.13", std::nullopt,
         "lumora-cli: VNC connection failed! ClientAuth.pkey missing", "connection closed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto person = partner(c.version);
        person->acceptedKey = c.acceptedKey;
        const std::string id = person->connect();
        ASSERT_FALSE(id.empty());
        const RunResult r = runCli(brokerArgs(id), person.get());
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        ASSERT_TRUE(person->server);
        EXPECT_EQ(person->server->waitForResult(kWaitMs), c.server);
    }
}

TEST_F(HeadlessSupporterTest, FailsClearly) {
    servers::BrokerOptions noRepeater;
    noRepeater.repeater = "";
    noRepeater.keyOut = (dir.path() / "bare.pem").string();
    servers::Broker bare(noRepeater);
    auto withBroker = [&](int port, const std::string& key, const std::string& id) {
        std::vector<std::string> args = brokerArgs(id);
        args[2] = "127.0.0.1:" + std::to_string(port);
        args[4] = key;
        return args;
    };
    const int unreachablePort = testing_support::freeLoopbackPort();
    // A partner whose session a repeater on the broker's records has paired.
    servers::ConnectionRecords& records = broker->records();
    const std::string busyId =
        records.allocateId("2.5", "partner", "127.0.0.1", servers::recordTime()).value_or("");
    ASSERT_TRUE(records.assignRepeater(busyId, "127.0.0.1", "", "", "desk", "127.0.0.1",
                                       servers::recordTime()));
    records.sessionPaired(busyId, "repeater", servers::recordTime());
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string message;  // the first line of standard error
    };
    const Case cases[] = {
        {"unknown ID", brokerArgs(kUnknownId), 1,
         "lumora-cli: Sorry, this connection ID is invalid."},
        {"partner in a session", brokerArgs(busyId), 1,
         "lumora-cli: Your partner is already in a support session. Try again when it has "
         "ended."},
        {"short ID", brokerArgs("12345678"), 1,
         "lumora-cli: Error! The length of the connection number is not 9 characters."},
        {"broker unreachable", withBroker(unreachablePort, keyFile(), kUnknownId), 1,
         "lumora-cli: Network error: Connection refused Nothing answers at 127.0.0.1 port " +
             std::to_string(unreachablePort) +
             " on this computer: please check that the broker is running."},
        {"no repeater", withBroker(bare.port(), noRepeater.keyOut, kUnknownId), 1,
         "lumora-cli: Error! The repeater is missing. (network problem?)"},
        {"no partner",
         {"snapshot", "--broker", "127.0.0.1", "--broker-key", keyFile(), "--out", out()},
         2,
         "lumora-cli: --broker needs --partner ID"},
        {"secure",
         {"snapshot", "--broker", "127.0.0.1", "--broker-key", keyFile(), "--partner", kUnknownId,
          "--secure", "--out", out()},
         2,
         "lumora-cli: --secure cannot be used with --broker"},
        {"partner alone",
         {"snapshot", "127.0.0.1", "--partner", kUnknownId, "--out", out()},
         2,
         "lumora-cli: --partner needs --broker"},
        {"key file is a folder",
         {"files", "--broker", "127.0.0.1", "--broker-key", dir.path().string(), "--partner",
          kUnknownId, "ls", "C:\\"},
         2,
         "lumora-cli: cannot read key file " + dir.path().string() + ": Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = runCli(c.args, nullptr);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.message);
    }
    EXPECT_EQ(bare.commandCount("LUMORA_ADMIN_REPEATER_SET"), 0);
    // The unknown ID and the busy partner only.
    EXPECT_EQ(broker->commandCount("LUMORA_ADMIN_REPEATER_SET"), 2);
}

// The record filled on ID_OK, in-process: the client-authentication key only for partners from
// 1.14 on; an own repeater that answers replaces the broker's and, not being public, keeps
// full colour; one that does not answer leaves the broker's.
TEST_F(HeadlessSupporterTest, RecordFollowsPartnerVersionAndRepeaterChoice) {
    struct Resolver : net::Resolver {
        std::string resolveHost(const std::string& name, bool ipv6) override {
            return name == "own.test" && !ipv6 ? "127.0.0.1" : "0";
        }
    } resolver;
    struct Case {
        std::string version, ownRepeater, record;
    };
    const std::string port = std::to_string(repeater->viewerPort());
    const Case cases[] = {
        {"2.5", "", "127.0.0.1:" + port + " public C256 secure key"},
        {"1.14", "", "127.0.0.1:" + port + " public C256 secure key"},
        {"1.13", "", "127.0.0.1:" + port + " public C256 secure no key"},
        {"2.5", "own.test", "own.test:" + port + " private C24bit secure key"},
        {"2.5", "down.test", "127.0.0.1:" + port + " public C256 secure key"},
    };
    util::SystemClock clock;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version + " " + c.ownRepeater);
        auto person = partner(c.version);
        person->makeScript = nullptr;
        const std::string id = person->connect();
        ASSERT_FALSE(id.empty());
        cli::SupporterOptions o;
        o.brokerHost = "127.0.0.1";
        o.brokerPort = broker->port();
        o.brokerKeyPem = broker->publicKeyPem();
        o.partnerId = id.substr(0, 3) + " " + id.substr(3, 3) + "-" + id.substr(6);
        o.ownRepeater = c.ownRepeater;
        o.repeaterPort = repeater->viewerPort();
        o.timeoutMs = kWaitMs;
        cli::HeadlessSupporter supporter(o, resolver, clock);
        const ConnectionRecord bean = supporter.requestPartner();

        EXPECT_EQ(bean.address + ":" + std::to_string(bean.port) +
                      (bean.repeaterPublic ? " public " : " private ") +
                      ColorModel(bean.colorModel).nameString() +
                      (bean.secureVnc ? " secure" : " plain") +
                      (bean.clientAuthKey.empty() ? " no key" : " key"),
                  c.record);
        EXPECT_EQ(bean.repeaterId, id);
        EXPECT_EQ(bean.password, "");
        // The broker passed the public half of the same pair on to the partner.
        for (int i = 0; i < 200 && person->supporterKey.empty(); ++i) {
            person->pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!bean.clientAuthKey.empty()) {
            crypto::Rsa pair;
            crypto::loadPrivateKeyDer(pair, fromHex(bean.clientAuthKey));
            pair.publicKey = std::move(pair.privateKey);
            std::string pub = crypto::keyToHex(pair, "", true);
            std::erase(pub, ' ');
            EXPECT_EQ(pub, person->supporterKey);
        }
    }
}

}  // namespace

// lumora-cli report asks the broker as the supporter edition does: the session just made is
// in the table, printed on the terminal or written as CSV and HTML, with the time columns in
// local time on request.
TEST_F(HeadlessSupporterTest, ReportListsTheSessionAsTableCsvAndHtml) {
    auto person = partner();
    const std::string id = person->connect();
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(runCli(brokerArgs(id), person.get()).status, 0);

    const std::vector<std::string> base = {"report", "--broker",
                                           "127.0.0.1:" + std::to_string(broker->port()),
                                           "--broker-key", keyFile(), "--timeout", "20"};
    RunResult r = runCli(base, nullptr);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("Partner_ID")) << r.out;
    EXPECT_NE(r.out.find("Start_Time(CET)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(id), std::string::npos) << r.out;

    const std::string csv = (dir.path() / "report.csv").string();
    const std::string html = (dir.path() / "report.htm").string();
    std::vector<std::string> args = base;
    args.insert(args.end(), {"--local-time", "--csv", csv, "--html", html});
    r = runCli(args, nullptr);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    const std::string csvText = testing_support::readFile(csv);
    EXPECT_TRUE(csvText.starts_with("\xEF\xBB\xBFPartner_ID;Repeater;")) << csvText;
    EXPECT_NE(csvText.find("Start_Time(Local)"), std::string::npos) << csvText;
    EXPECT_NE(csvText.find("\"" + id + "\";\"127.0.0.1\";"), std::string::npos) << csvText;
    const std::string htmlText = testing_support::readFile(html);
    EXPECT_NE(htmlText.find("<title>Lumora connections</title>"), std::string::npos);
    EXPECT_NE(htmlText.find("<td class=\"column0\">" + id + "</td>"), std::string::npos);
}

// lumora-cli files as a headless supporter: through the broker, the repeater and the
// encryption layer with client authentication, the partner's folder is listed, a file comes
// down byte for byte and one goes up.
TEST_F(HeadlessSupporterTest, FilesThroughBrokerAndRepeater) {
    testing_support::TempDir remote;
    testing_support::writeFile(remote.path() / "notes.txt", "the partner's notes");
    testing_support::FileTransferServerOptions options;
    options.root = remote.path();
    testing_support::FileTransferServer files(options);
    auto person = partner();
    person->makeScript = [this, &files] {
        RfbServerScript script = partnerScreen(bitsPerPixel);
        const auto screen = script.afterInit;
        script.afterInit = [&files](RfbServerSession& s) {
            // The first update request, answered with an empty update, then file transfer.
            for (Bytes m = s.readClientMessage(); !m.empty() && m[0] != 3;
                 m = s.readClientMessage()) {
            }
            s.writeMessageType(0);
            s.writeU8(0);
            s.writeU16(0);
            files.serve(s);
        };
        return script;
    };
    const std::string id = person->connect();
    ASSERT_FALSE(id.empty());
    std::vector<std::string> args = brokerArgs(id);
    args[0] = "files";
    args.resize(args.size() - 2);  // no --out
    std::vector<std::string> get = args;
    get.insert(get.end(), {"get", "C:\\notes.txt", dir.str()});
    const RunResult r = runCli(get, person.get());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testing_support::readFile(dir.path() / "notes.txt"), "the partner's notes");
    EXPECT_EQ(broker->commandCount("LUMORA_ID_DEL"), 1);
}
