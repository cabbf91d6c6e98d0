// The broker link against the development broker over loopback: key exchange, both editions'
// connect requests, the repeater poll, partner pairing, reports, host selection and bad input.
#include "core/broker/BrokerLink.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include "core/BuildConfig.h"

#include "Broker.h"
#include "SessionFaultFixture.h"
#include "core/broker/Scrambler.h"
#include "core/util/DateTime.h"
#include "core/util/Errors.h"
#include "support/TestSupport.h"

namespace {

using testing_support::FakeClock;

class FakeResolver : public net::Resolver {
public:
    std::map<std::pair<std::string, bool>, std::string> answers;
    std::vector<std::string> asked;
    std::string resolveHost(const std::string& name, bool ipv6) override {
        asked.push_back(name);
        auto it = answers.find({name, ipv6});
        return it == answers.end() ? "0" : it->second;
    }
};

struct RecordingEvents : broker::BrokerEvents {
    std::string userId, adminRepeater, assignedRepeater, assignedKey, partnerVersion;
    int idBad = 0, closeRequests = 0, buttonEnabled = 0;
    std::vector<std::string> messages, toasts;
    std::optional<broker::ReportTable> report;
    bool active = false;

    void onUserConnectOk(const std::string& id) override { userId = id; }
    void onAdminConnectOk(const std::string& repeater) override { adminRepeater = repeater; }
    void onRepeaterAssigned(const std::string& r, const std::string& k) override {
        assignedRepeater = r;
        assignedKey = k;
    }
    void onIdOk(const std::string& version) override { partnerVersion = version; }
    void onIdBad() override { ++idBad; }
    void onReport(broker::ReportTable table) override { report = std::move(table); }
    void showMessage(const std::string& text) override { messages.push_back(text); }
    void showToast(const std::string& text, int) override { toasts.push_back(text); }
    bool mainWindowActive() override { return active; }
    void requestClose() override { ++closeRequests; }
    void enableConnectButton() override { ++buttonEnabled; }
    bool reportUseLocalTime() override { return false; }
};

// A broker stand-in that accepts connections and never says a word.
class SilentBroker {
public:
    SilentBroker() {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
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
    // Waits for the next connection; false after timeoutMs.
    bool accept(int timeoutMs) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1) return false;
        m_accepted.push_back(::accept(m_fd, nullptr, nullptr));
        return m_accepted.back() >= 0;
    }
    // The last accepted connection is still open at the client's end.
    bool lastStillOpen() const {
        char c;
        const ssize_t n = ::recv(m_accepted.back(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

private:
    int m_fd = -1;
    int m_port = 0;
    std::vector<int> m_accepted;
};

// Polls until cond holds; network replies take a moment to arrive.
bool eventually(const std::function<bool()>& cond, int timeoutMs = 8000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

int closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

class BrokerLinkTest : public ::testing::Test {
protected:
    void startBroker(const std::string& minVersion = "1.0") {
        servers::BrokerOptions o;
        o.repeater = "repeater.example.test";
        o.minVersion = minVersion;
        broker = std::make_unique<servers::Broker>(o);
    }

    std::unique_ptr<broker::BrokerLink> makeLink(
        bool userVersion, RecordingEvents& events,
        std::function<void(broker::BrokerLinkSetup&)> tweak = {}) {
        broker::BrokerLinkSetup s;
        s.supportedEdition = userVersion;
        s.configuredHost = "127.0.0.1";
        s.defaultPort = broker->port();
        s.brokerKeyPem = broker->publicKeyPem();
        s.platformTag = "M0601";
        s.computerName = "tester";
        s.macAddress = "00:1A:2B:3C:4D:5E";
        s.connectTimeoutMs = 2000;
        s.readTimeoutMs = 2000;
        s.programStart = clock.nowDateTime();
        if (tweak) tweak(s);
        return std::make_unique<broker::BrokerLink>(s, resolver, clock, dispatcher, events);
    }

    // Runs the receive step until cond holds.
    bool pump(broker::BrokerLink& link, const std::function<bool()>& cond) {
        return eventually([&] {
            link.receiveStep();
            return cond();
        });
    }

    FakeClock clock{util::SystemClock().nowDateTime()};
    FakeResolver resolver;
    util::ImmediateDispatcher dispatcher;
    std::unique_ptr<servers::Broker> broker;
};

TEST_F(BrokerLinkTest, PairsSupporterWithSupportedPerson) {
    startBroker();
    RecordingEvents userEvents, adminEvents;
    auto user = makeLink(true, userEvents);
    user->startBrokerSession();
    user->waitForStartup();
    ASSERT_TRUE(pump(*user, [&] { return !userEvents.userId.empty(); }));
    EXPECT_EQ(userEvents.userId.size(), 9u);
    EXPECT_EQ(user->connectionId(), userEvents.userId);
    // "SESSION_KEY;" travels under the default key; the broker read it and then the connect
    // request under the new key.
    ASSERT_EQ(broker->sessionKeys().size(), 1u);
    EXPECT_EQ(broker->sessionKeys()[0].size(), 32u);

    auto admin = makeLink(false, adminEvents);
    admin->startBrokerSession();
    admin->waitForStartup();
    ASSERT_TRUE(pump(*admin, [&] { return !adminEvents.adminRepeater.empty(); }));
    EXPECT_EQ(admin->defaultRepeater(), "repeater.example.test");
    // The broker's clock runs in Central European time; the measured shift is the local
    // offset minus that zone's offset now.
    const double utc = util::utcNowDateTime();
    EXPECT_NEAR(admin->serverTimeOffset(),
                util::utcOffsetHours() / 24.0 - (util::centralEuropeanFromUtc(utc) - utc),
                30.0 / 86400);
    // A 2048-bit client-authentication key pair: 270 bytes of public DER as hexadecimal.
    EXPECT_EQ(admin->clientAuthPublicKey().size(), 540u);
    EXPECT_FALSE(admin->clientAuthPrivateKey().empty());

    ASSERT_TRUE(admin->requestPartnerAtRepeater(userEvents.userId, "repeater.example.test", ""));
    ASSERT_TRUE(pump(*admin, [&] { return !adminEvents.partnerVersion.empty(); }));
    EXPECT_EQ(broker->lastCommand("LUMORA_ADMIN_REPEATER_SET"),
              "LUMORA_ADMIN_REPEATER_SET;" + userEvents.userId +
                  ";repeater.example.test;;00:1A:2B:3C:4D:5E;M0601;" +
                  admin->clientAuthPublicKey() + ";;tester");
    EXPECT_EQ(adminEvents.partnerVersion, "2.5");
    EXPECT_FALSE(admin->connectToBroker(false)) << "the link closes after ID_OK";

    // The supported person hears of the repeater without polling, since its link is up.
    ASSERT_TRUE(pump(*user, [&] { return !userEvents.assignedRepeater.empty(); }));
    EXPECT_EQ(userEvents.assignedRepeater, "repeater.example.test");
    EXPECT_EQ(userEvents.assignedKey, admin->clientAuthPublicKey());
    EXPECT_TRUE(user->pollRepeaterStep());

    // An unknown ID: the link reopens with a fresh session key.
    admin->requestPartnerAtRepeater("000000000", "repeater.example.test", "KEY");
    ASSERT_TRUE(pump(*admin, [&] { return adminEvents.idBad == 1; }));
    EXPECT_EQ(
        broker->lastCommand("LUMORA_ADMIN_REPEATER_SET"),
        "LUMORA_ADMIN_REPEATER_SET;000000000;repeater.example.test;;00:1A:2B:3C:4D:5E;M0601;" +
            admin->clientAuthPublicKey() + ";KEY;tester");
    EXPECT_EQ(adminEvents.messages,
              std::vector<std::string>{"Sorry, this connection ID is invalid."});
    const auto keys = broker->sessionKeys();
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_NE(keys[2], keys[1]);

    admin->deleteConnectionId(userEvents.userId);
    admin->requestReport("lumora_conn_log");
    ASSERT_TRUE(pump(*admin, [&] { return adminEvents.report.has_value(); }));
    EXPECT_EQ(broker->lastCommand("LUMORA_ID_DEL"), "LUMORA_ID_DEL;" + userEvents.userId);
    EXPECT_EQ(broker->lastCommand("GET_REPORT"), "GET_REPORT;0;0;lumora_conn_log;");
    const broker::ReportTable& t = *adminEvents.report;
    ASSERT_EQ(t.rows.size(), 1u);
    EXPECT_EQ(
        broker::ReportTable::text(t.rows[0][static_cast<size_t>(t.columnIndex("Partner_ID"))]),
        userEvents.userId);
    EXPECT_EQ(t.rows[0][static_cast<size_t>(t.columnIndex("Sessions"))],
              broker::ReportValue(int32_t{1}));
    EXPECT_EQ(t.rows[0][static_cast<size_t>(t.columnIndex("Ended"))], broker::ReportValue(true));
    EXPECT_EQ(t.rows[0][static_cast<size_t>(t.columnIndex("Share"))], broker::ReportValue(1.0));
}

// The broker goes away under a running program and comes back on the same port with the same
// key: the failure is reported once at most, the next command reaches the new broker with a
// fresh session key, and nothing of the old link is left (threads, descriptors).
TEST_F(BrokerLinkTest, BrokerRestartUnderARunningProgram) {
    const fault_fixture::Holdings before = fault_fixture::holdings("");
    {
        testing_support::TempDir keys;
        servers::BrokerOptions o;
        o.repeater = "repeater.example.test";
        o.keyFile = (keys.path() / "broker.key").string();
        broker = std::make_unique<servers::Broker>(o);
        RecordingEvents events;
        auto admin = makeLink(false, events);
        admin->startBrokerSession();
        admin->waitForStartup();
        ASSERT_TRUE(pump(*admin, [&] { return !events.adminRepeater.empty(); }));

        o.port = broker->port();
        broker.reset();
        broker = std::make_unique<servers::Broker>(o);

        admin->requestReport("lumora_conn_log");
        ASSERT_TRUE(pump(*admin, [&] {
            return events.report || !events.messages.empty() || !events.toasts.empty();
        }));
        if (!events.report) {
            // The old connection's end was found by this command: said once, clearly.
            EXPECT_EQ(events.messages.size() + events.toasts.size(), 1u);
            admin->requestReport("lumora_conn_log");
            ASSERT_TRUE(pump(*admin, [&] { return events.report.has_value(); }));
        }
        EXPECT_EQ(broker->sessionKeys().size(), 1u) << "the new broker got a new session key";
        // Either the read noticed the closed link ("recv: …") or the reconnect failed.
        for (const std::string& m : events.messages) {
            EXPECT_TRUE(m.rfind("Network error", 0) == 0 || m.rfind("recv: ", 0) == 0) << m;
        }
        admin.reset();
        broker.reset();
    }
    const fault_fixture::Holdings after = fault_fixture::holdings("");
    EXPECT_EQ(after.threads, before.threads);
    EXPECT_EQ(after.descriptors, before.descriptors);
}

TEST_F(BrokerLinkTest, RepeaterPollFollowsItsTickSchedule) {
    startBroker();
    RecordingEvents events;
    auto user = makeLink(true, events);
    user->startBrokerSession();
    user->waitForStartup();
    ASSERT_TRUE(pump(*user, [&] { return !events.userId.empty(); }));

    auto polls = [&] { return broker->commandCount("LUMORA_USER_REPEATER_REQ"); };
    // Polls at ticks 20, 40, ..., 180; then at 481, after which the count restarts at 180 so
    // the next comes 301 ticks later (782).
    const std::map<int, int> expectedAfterTick = {{19, 0},  {20, 1},  {180, 9},
                                                  {480, 9}, {481, 10}, {781, 10}, {782, 11}};
    int tick = 0;
    for (const auto& [untilTick, expected] : expectedAfterTick) {
        for (; tick < untilTick; ++tick) EXPECT_FALSE(user->pollRepeaterStep());
        ASSERT_TRUE(eventually([&] { return polls() >= expected; })) << "tick " << untilTick;
        EXPECT_EQ(polls(), expected) << "tick " << untilTick;
    }
    EXPECT_EQ(user->repeaterPollCount(), 180);
}

TEST_F(BrokerLinkTest, OldVersionClosesTheProgramAfterTheMessage) {
    startBroker("3.0");
    for (bool userVersion : {true, false}) {
        RecordingEvents events;
        auto link = makeLink(userVersion, events);
        link->startBrokerSession();
        link->waitForStartup();
        ASSERT_TRUE(pump(*link, [&] { return events.closeRequests > 0; }));
        EXPECT_EQ(events.messages,
                  std::vector<std::string>{
                      "Sorry, your version is old. Please download a newer version."});
    }
}

TEST_F(BrokerLinkTest, OneDayOfRunningClosesAndTheButtonReturnsAfterEightSeconds) {
    startBroker();
    RecordingEvents events;
    auto link = makeLink(true, events);
    link->noteConnectButtonDisabled();
    clock.advance(7000);
    link->receiveStep();
    EXPECT_EQ(events.buttonEnabled, 0);
    clock.advance(1500);
    link->receiveStep();
    EXPECT_EQ(events.buttonEnabled, 1);
    EXPECT_EQ(events.closeRequests, 0);
    clock.advance(24LL * 3600 * 1000);
    link->receiveStep();
    EXPECT_EQ(events.closeRequests, 1);
}

TEST_F(BrokerLinkTest, UnreachableBrokerReportsANetworkErrorWithoutHanging) {
    startBroker();
    RecordingEvents events;
    {
        auto link = makeLink(false, events,
                             [&](broker::BrokerLinkSetup& s) { s.defaultPort = closedPort(); });
        link->startBrokerSession();
        link->waitForStartup();  // returns although the failed connect reports from the task
    }  // the destructor joins the error task: its message is complete now
    ASSERT_FALSE(events.messages.empty());
    EXPECT_EQ(events.messages[0].rfind("Network error:\n", 0), 0u) << events.messages[0];
    EXPECT_NE(events.messages[0].find("\n\nNothing answers at 127.0.0.1 port "), std::string::npos)
        << events.messages[0];
}

// The advice fits where the broker is: the internet for a broker elsewhere, the broker itself
// for one on this computer.
TEST(BrokerLinkMessagesTest, NetworkErrorAdviceFollowsWhereTheBrokerIs) {
    struct Case {
        std::string host;
        std::string advice;
    };
    const Case cases[] = {
        {"broker.example.org", "Please check the internet "},
        {"192.0.2.7", "Please check the internet "},
        {"127.0.0.1",
         "Nothing answers at 127.0.0.1 port 5555 on this computer: please check that the broker "
         "is running."},
        {"::1",
         "Nothing answers at ::1 port 5555 on this computer: please check that the broker is "
         "running."},
        {"localhost",
         "Nothing answers at localhost port 5555 on this computer: please check that the broker "
         "is running."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(broker::networkErrorMessage("Connection refused", c.host, 5555),
                  "Network error:\nConnection refused\n\n" + c.advice);
    }
}

TEST_F(BrokerLinkTest, HostSelectionWithConfiguredHostProbesOnlyThatHost) {
    startBroker();
    RecordingEvents events;
    auto link = makeLink(false, events);
    link->chooseBrokerHost();
    EXPECT_EQ(link->brokerHost(), "127.0.0.1");
    EXPECT_TRUE(resolver.asked.empty());
    EXPECT_EQ(broker->connectionsAccepted(), 1);
    // The probe left the link greeted: the connect only exchanges the key.
    EXPECT_TRUE(link->connectToBroker(true));
    ASSERT_TRUE(eventually([&] { return broker->sessionKeys().size() == 1; }));
    EXPECT_EQ(broker->connectionsAccepted(), 1);
}

TEST_F(BrokerLinkTest, HostSelectionFallsBackToTheSecondNameAndPort443) {
    startBroker();
    broker::BrokerEndpoints ep;
    ep.primary = "primary.test";
    ep.fallback = "fallback.test";
    ep.lastResort = "last.test";
    ep.ipv4 = "127.0.0.1";
    ep.ipv6 = "::1";
    ep.fallbackPort = broker->port();  // stands in for 443: only the fallback port listens
    resolver.answers[{"fallback.test", false}] = "127.0.0.1";
    const int closed = closedPort();

    RecordingEvents events;
    auto link = makeLink(false, events, [&](broker::BrokerLinkSetup& s) {
        s.configuredHost.clear();
        s.defaultPort = closed;
        s.endpoints = ep;
    });
    link->chooseBrokerHost();
    EXPECT_EQ(link->brokerHost(), "fallback.test");
    EXPECT_EQ(link->linkPort(), broker->port());
    EXPECT_EQ(link->defaultPort(), closed) << "the configured port is restored";
    EXPECT_TRUE(link->connectToBroker(true));
    ASSERT_TRUE(eventually([&] { return broker->sessionKeys().size() == 1; }));
}

TEST_F(BrokerLinkTest, HostSelectionUsesTheLiteralWhenNoNameResolves) {
    startBroker();
    RecordingEvents events;
    auto link = makeLink(false, events, [&](broker::BrokerLinkSetup& s) {
        s.configuredHost.clear();
        s.endpoints.primary = "primary.test";
        s.endpoints.fallback = "fallback.test";
        s.endpoints.lastResort = "last.test";
        s.endpoints.ipv4 = "127.0.0.1";
    });
    link->chooseBrokerHost();
    EXPECT_EQ(link->brokerHost(), "127.0.0.1");
    EXPECT_EQ(broker->connectionsAccepted(), 1);
    EXPECT_EQ(std::count(resolver.asked.begin(), resolver.asked.end(), "last.test"), 0);
}

// A broker key that is not this broker's: the broker refuses the session key, and the link
// says so, naming the key it used, instead of waiting for replies that never come.
TEST_F(BrokerLinkTest, RefusedSessionKeyIsReportedWithTheKeyUsed) {
    startBroker();
    struct Case {
        const char* name;
        bool supportedEdition;
        std::string keyFile;
        std::string message;
    };
    const Case cases[] = {
        {"supporter, key file", false, "/keys/other-broker.pem",
         "The broker refused the session key: it was sealed with the broker key file "
         "/keys/other-broker.pem, which does not belong to this broker."},
        {"supported person, built-in key", true, "",
         "The broker refused the session key: it was sealed with the program's built-in broker "
         "key, which does not belong to this broker."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingEvents events;
        auto link = makeLink(c.supportedEdition, events, [&](broker::BrokerLinkSetup& s) {
            s.brokerKeyPem = build_config::kBrokerPublicKeyPem;
            s.brokerKeyFile = c.keyFile;
        });
        link->startBrokerSession();
        link->waitForStartup();
        // The status is set after the message is reported, under the link's lock.
        ASSERT_TRUE(
            eventually([&] { return link->linkStatus().state == broker::LinkState::Failed; }));
        link->waitForJobs();
        ASSERT_EQ(events.messages.size(), 1u);
        EXPECT_EQ(events.messages[0], c.message);
        EXPECT_TRUE(link->sessionKeyRefused());
        EXPECT_TRUE(events.userId.empty() && events.adminRepeater.empty());
    }
}

// A broker key that cannot be loaded is named with what it holds, in words a user follows,
// not the key wrapper's internal text.
TEST_F(BrokerLinkTest, UnusableBrokerKeyIsNamedWithWhatItHolds) {
    startBroker();
    struct Case {
        const char* name;
        std::string pem;
        std::string keyFile;
        std::string message;
    };
    const Case cases[] = {
        {"private key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
         "/keys/broker-key.pem",
         "The broker key file /keys/broker-key.pem cannot be used: it holds a PRIVATE KEY where "
         "the broker's public key (RSA PUBLIC KEY) belongs."},
        {"no PEM at all", "hello", "/keys/notes.txt",
         "The broker key file /keys/notes.txt cannot be used: it holds no key in PEM form."},
        {"damaged public key",
         "-----BEGIN RSA PUBLIC KEY-----\nAAAA\n-----END RSA PUBLIC KEY-----\n", "",
         "The program's built-in broker key cannot be used: it is not an RSA public key in PEM "
         "form."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingEvents events;
        try {
            makeLink(false, events, [&](broker::BrokerLinkSetup& s) {
                s.brokerKeyPem = c.pem;
                s.brokerKeyFile = c.keyFile;
            });
            ADD_FAILURE() << "the key was taken";
        } catch (const util::Error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

class BrokerLinkBadInputTest : public BrokerLinkTest {
protected:
    void SetUp() override {
        startBroker();
        link = makeLink(true, events);
        link->startBrokerSession();
        link->waitForStartup();
        ASSERT_TRUE(pump(*link, [&] { return !events.userId.empty(); }));
    }
    // A clear reply scrambled as the broker would, with the session key of this link.
    void pushScrambledWith(const std::string& key, const std::string& clear) {
        broker->pushRaw(broker::scrambleText("E", key, clear, false, true) + "\r\n");
    }
    RecordingEvents events;
    std::unique_ptr<broker::BrokerLink> link;
};

TEST_F(BrokerLinkBadInputTest, DropsRepliesThatDoNotUnscramble) {
    broker->pushRaw("not a scrambled line\r\n");
    pushScrambledWith("another key entirely", "LUMORA_USER_CONNECT_REQ;OK;111222333");
    // A reply that arrives after the bad ones proves they were read and dropped.
    broker->pushReply("LUMORA_USER_REPEATER_REQ;repeater.after;;KEY");
    ASSERT_TRUE(pump(*link, [&] { return !events.assignedRepeater.empty(); }));
    EXPECT_NE(link->connectionId(), "111222333");
    EXPECT_TRUE(events.messages.empty());
    EXPECT_TRUE(link->connectToBroker(false));
}

TEST_F(BrokerLinkBadInputTest, JoinsStarContinuedLines) {
    const std::string reason(3000, 'r');
    broker->pushReply("GET_REPORT;NO;" + reason);
    ASSERT_TRUE(pump(*link, [&] { return !events.messages.empty(); }));
    EXPECT_EQ(events.messages[0], "Report error: " + reason);
}

TEST_F(BrokerLinkBadInputTest, ReceiveErrorsCloseTheLinkAndTheNextCommandReopensIt) {
    struct Case {
        const char* name;
        std::function<void()> push;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"line over the limit", [&] { broker->pushRaw(std::string(10485760 + 10, 'A') + "\r\n"); },
         "recv: Max line length exceeded."},
        {"payload not base64", [&] { broker->pushReply("GET_REPORT;OK;***"); },
         "recv: Report data is not valid base64"},
        {"unknown column type",
         [&] {
             broker->pushReply("GET_REPORT;OK;" + broker::buildReportPayload({"A;a;X;1"}, {"x"}));
         },
         "recv: Unknown report column type: X"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        events.messages.clear();
        c.push();
        ASSERT_TRUE(pump(*link, [&] { return !events.messages.empty(); }));
        EXPECT_EQ(events.messages[0], c.message);
        EXPECT_FALSE(link->connectToBroker(false));
        const size_t keysBefore = broker->sessionKeys().size();
        link->requestAssignedRepeater();
        ASSERT_TRUE(eventually([&] { return broker->sessionKeys().size() == keysBefore + 1; }));
    }
}

// A broker that accepts and never greets keeps the start-up's probe waiting for its read
// time-out. Everything a window calls meanwhile returns without waiting for that probe: the
// probe's connection is still open, unanswered, when they have all returned.
TEST_F(BrokerLinkTest, CallersNeverWaitForAProbeOnTheNetwork) {
    startBroker();  // for its public key; the link talks to the silent one
    SilentBroker silent;
    RecordingEvents events;
    auto link = makeLink(false, events, [&](broker::BrokerLinkSetup& s) {
        s.defaultPort = silent.port();
        s.readTimeoutMs = 60000;
    });
    link->startBrokerSession();
    ASSERT_TRUE(silent.accept(20000));  // the probe (after the key pair) is waiting
    ASSERT_TRUE(silent.lastStillOpen());

    link->receiveStep();
    EXPECT_FALSE(link->connectToBroker(false));
    link->deleteConnectionId("123456789");
    link->requestPartnerAtRepeater("123456789", "repeater.test", "");
    link->requestReport("lumora_conn_log");
    link->disconnectBroker();
    EXPECT_EQ(link->linkStatus().state, broker::LinkState::Connecting);
    EXPECT_TRUE(silent.lastStillOpen()) << "a call waited for the probe";

    link.reset();  // ends the probe's wait at once
    EXPECT_FALSE(silent.lastStillOpen());
}

// Every failure of the link is reported, also while an earlier one is still being handled;
// the window decides how to show them (one box, see the main window).
TEST_F(BrokerLinkTest, ReportsEveryFailure) {
    startBroker();  // for its public key; the link tries a closed port
    RecordingEvents events;
    auto link = makeLink(false, events, [&](broker::BrokerLinkSetup& s) {
        s.defaultPort = closedPort();
    });
    link->startBrokerSession();
    link->waitForJobs();
    // Link failures reach showMessage by default; waitForJobs orders the task's writes.
    ASSERT_EQ(events.messages.size(), 1u);
    EXPECT_EQ(link->linkStatus().state, broker::LinkState::Failed);
    EXPECT_GT(link->linkStatus().retryAtMs, clock.nowMs());
    link->requestReport("lumora_conn_log");
    link->deleteConnectionId("123456789");
    link->waitForJobs();
    ASSERT_EQ(events.messages.size(), 3u);
    EXPECT_TRUE(events.messages[2].starts_with("Network error:\n"));
    EXPECT_TRUE(events.messages[2].ends_with("please check that the broker is running."));
}

TEST(BrokerLinkMaskTest, MasksTheRepeaterKeyAndPrivateKeys) {
    EXPECT_EQ(broker::BrokerLink::maskSecrets(
                  "LUMORA_ADMIN_REPEATER_SET;123456789;rep;acct;mac;M0601;PUB;s3cret;pc"),
              "LUMORA_ADMIN_REPEATER_SET;123456789;rep;acct;mac;M0601;PUB;***;pc");
    EXPECT_EQ(broker::BrokerLink::maskSecrets("LUMORA_ADMIN_REPEATER_SET;1;rep;;;;PUB;;pc"),
              "LUMORA_ADMIN_REPEATER_SET;1;rep;;;;PUB;;pc");
    EXPECT_EQ(broker::BrokerLink::maskSecrets("X;-----BEGIN RSA PRIVATE KEY-----abc"), "X;***");
}

}  // namespace
