// The hostile-client suite: strangers on the network who send bad session keys from many
// connections at once, invent command keywords, never give a key, hoard IDs, or simply wait
// for the records to grow. The broker stays up, keeps its tables bounded and forgets what it
// no longer needs.
#include <gtest/gtest.h>

#include <latch>
#include <random>
#include <set>
#include <thread>

#include "Broker.h"
#include "BrokerTestClient.h"
#include "core/util/Strings.h"
#include "support/TestSupport.h"

namespace {

using broker_test::eventually;
using broker_test::RawClient;

const std::string kBadKeyRefusal =
    "LUMORA_REFUSED;BAD_SESSION_KEY;The session key does not open with this broker's key.";

std::string adminConnect() { return "LUMORA_ADMIN_CONNECT_REQ;2.5;;00:1A:2B:3C:4D:5E;M0601"; }

// Replies until one starts with prefix (later refusals under another key read as empty);
// empty when none comes.
std::string replyStartingWith(RawClient& c, const std::string& prefix) {
    for (int i = 0; i < 50; ++i) {
        const std::string r = c.reply();
        if (r.starts_with(prefix)) return r;
        if (r.empty() && !c.client.connected()) return {};
    }
    return {};
}

class HostileBrokerTest : public testing::Test {
protected:
    servers::BrokerOptions options() {
        servers::BrokerOptions o;
        o.database = (dir.path() / "records.db").string();
        // The floods here are the point; the line limits are tested elsewhere.
        o.limits.linesPerSecondPerAddress = 100000;
        o.limits.linesPerSecond = 100000;
        return o;
    }
    testing_support::TempDir dir;
};

// Every connection thread opens its session key with the one broker key; failures on many of
// them at once must not share any state (they once wrote one error text and crashed the
// broker). Each connection is answered, and accepted afterwards with a good key.
TEST_F(HostileBrokerTest, BadSessionKeysFromManyConnectionsAtOnceLeaveTheBrokerServing) {
    servers::BrokerOptions o = options();
    o.firstCommandTimeoutMs = 0;  // a slow (sanitized) build may take long over the flood
    servers::Broker b(o);
    const std::string pem = b.publicKeyPem();
    crypto::Rsa brokerKey, otherKey;
    brokerKey.loadPublicKeyPem(std::vector<uint8_t>(pem.begin(), pem.end()));
    otherKey.keyBits = 1024;
    otherKey.generateKeys();
    std::mt19937 random(7);
    std::string noise(128, '\0');
    for (char& ch : noise) ch = static_cast<char>(random());
    const std::string sealed = brokerKey.encryptString("abcdefghijABCDEFGHIJ0123456789xy");
    const std::vector<std::string> badKeys = {
        util::base64Encode(noise),                                   // random bytes, not sealed
        otherKey.encryptString("abcdefghijABCDEFGHIJ0123456789xy"),  // sealed for another key
        sealed.substr(0, sealed.size() / 2),                         // truncated
        "%%% not base64 %%%",                                        // garbage
        brokerKey.encryptString("short"),                            // opens, but is no key
    };

    constexpr int kConnections = 50;
    constexpr int kLinesEach = 40;
    std::latch ready(kConnections);
    std::vector<std::string> firstReplies(kConnections), accepted(kConnections);
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < kConnections; ++i) {
            threads.emplace_back([&, i] {
                try {
                    RawClient c(b.port(), "127.0.1." + std::to_string(i + 1));
                    ready.arrive_and_wait();  // all connections flood together
                    for (int n = 0; n < kLinesEach; ++n)
                        c.send("SESSION_KEY;" + badKeys[(i + n) % badKeys.size()]);
                    firstReplies[i] = c.reply();  // still under the default key
                    c.exchangeKey(pem);
                    c.send(adminConnect());
                    accepted[i] = replyStartingWith(c, "LUMORA_ADMIN_CONNECT_REQ;");
                } catch (const std::exception& e) {
                    firstReplies[i] = e.what();
                }
            });
        }
    }
    for (int i = 0; i < kConnections; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(firstReplies[i], kBadKeyRefusal);
        EXPECT_TRUE(accepted[i].starts_with("LUMORA_ADMIN_CONNECT_REQ;OK;")) << accepted[i];
    }
    RawClient supporter(b.port());
    EXPECT_EQ(supporter.greeting, "Welcome");
    supporter.exchangeKey(pem);
    supporter.send(adminConnect());
    EXPECT_TRUE(supporter.reply().starts_with("LUMORA_ADMIN_CONNECT_REQ;OK;"));
}

// Invented keywords share one count and leave no copy of their lines; the session keys kept
// for the tests are the newest only.
TEST_F(HostileBrokerTest, PerClientTablesStayAtTheirBound) {
    servers::Broker b(options());
    RawClient c(b.port());
    c.exchangeKey(b.publicKeyPem());
    constexpr int kInvented = 300;
    for (int i = 0; i < kInvented; ++i)
        c.send("INVENTED_" + std::to_string(i) + ";" + std::string(1000, 'x'));
    c.send(adminConnect());
    ASSERT_FALSE(replyStartingWith(c, "LUMORA_ADMIN_CONNECT_REQ;OK;").empty());
    // Counts: SESSION_KEY, LUMORA_ADMIN_CONNECT_REQ and the shared one; last commands: the two.
    EXPECT_EQ(b.commandTableSize(), 5u);
    EXPECT_EQ(b.commandCount("INVENTED_7"), kInvented);
    EXPECT_EQ(b.lastCommand("INVENTED_7"), "");
    EXPECT_EQ(b.lastCommand("LUMORA_ADMIN_CONNECT_REQ"), adminConnect());

    for (size_t i = 0; i < servers::Broker::kKeptSessionKeys + 6; ++i) {
        RawClient k(b.port());
        k.exchangeKey(b.publicKeyPem());
        k.send(adminConnect());
        ASSERT_FALSE(k.reply().empty());
    }
    EXPECT_EQ(b.sessionKeys().size(), servers::Broker::kKeptSessionKeys);
}

// A connection without a valid key is closed after the short time-out, however many lines of
// garbage it sends; one with a key stays.
TEST_F(HostileBrokerTest, ConnectionWithoutASessionKeyIsClosedSoon) {
    servers::BrokerOptions o = options();
    o.firstCommandTimeoutMs = 300;
    servers::Broker b(o);
    RawClient keyed(b.port()), silent(b.port()), chatty(b.port());
    keyed.exchangeKey(b.publicKeyPem());
    std::atomic<bool> stop{false};
    std::jthread garbage([&] {
        try {
            while (!stop) {
                chatty.client.writeLine("garbage that never unscrambles");
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        } catch (const std::exception&) {
            // Closed by the broker.
        }
    });
    EXPECT_TRUE(silent.closedByBroker());
    EXPECT_TRUE(chatty.closedByBroker());
    stop = true;
    garbage.join();
    keyed.send(adminConnect());
    EXPECT_TRUE(keyed.reply().starts_with("LUMORA_ADMIN_CONNECT_REQ;OK;"));
}

std::string idFrom(const std::string& reply) {
    return reply.starts_with("LUMORA_USER_CONNECT_REQ;OK;") ? reply.substr(27) : "";
}

// An ID past its lifetime is unknown to the supporter and the partner's poll, and deleted.
TEST_F(HostileBrokerTest, ExpiredIdIsAnsweredAsUnknownAndDeleted) {
    servers::BrokerOptions o = options();
    o.idLifetimeSeconds = 3600;
    servers::Broker b(o);
    const std::string old =
        b.records()
            .allocateId("2.5", "old-pc", "127.0.0.1", servers::recordTimeBefore(7200))
            .value_or("");
    ASSERT_FALSE(old.empty());
    RawClient partner(b.port());
    partner.exchangeKey(b.publicKeyPem());
    partner.send("LUMORA_USER_CONNECT_REQ;2.5;M0601;partner-pc");
    const std::string fresh = idFrom(partner.reply());
    ASSERT_FALSE(fresh.empty());

    RawClient supporter(b.port());
    supporter.exchangeKey(b.publicKeyPem());
    supporter.send("LUMORA_ADMIN_REPEATER_SET;" + old + ";127.0.0.1;;mac;M0601;;;desk");
    EXPECT_EQ(supporter.reply(), "LUMORA_ADMIN_REPEATER_SET;ID_BAD");
    partner.send("LUMORA_USER_REPEATER_REQ;" + old);
    EXPECT_EQ(partner.reply(), "LUMORA_USER_REPEATER_REQ;");
    supporter.send("LUMORA_ADMIN_REPEATER_SET;" + fresh + ";127.0.0.1;;mac;M0601;;;desk");
    EXPECT_EQ(supporter.reply(), "LUMORA_ADMIN_REPEATER_SET;ID_OK;2.5");
    EXPECT_EQ(b.knownIds(), std::vector<std::string>{fresh});
    bool deleted = false;
    for (const auto& [kind, detail] : b.records().events(20))
        deleted = deleted || (kind == "id_delete" && detail == "expired");
    EXPECT_TRUE(deleted);
}

// Beyond the live IDs a connection or an address may hold, a request is refused; a deleted ID
// frees its place.
TEST_F(HostileBrokerTest, LiveIdsPerConnectionAndPerAddressAreBounded) {
    servers::BrokerOptions o = options();
    o.maxIdsPerConnection = 2;
    o.maxIdsPerAddress = 3;
    servers::Broker b(o);
    auto client = [&](const std::string& source) {
        auto c = std::make_unique<RawClient>(b.port(), source);
        c->exchangeKey(b.publicKeyPem());
        return c;
    };
    auto ask = [](RawClient& c) {
        c.send("LUMORA_USER_CONNECT_REQ;2.5;M0601;pc");
        return c.reply();
    };
    auto first = client("127.0.0.2"), second = client("127.0.0.2"), elsewhere = client("127.0.0.3");
    const std::string a1 = idFrom(ask(*first));
    EXPECT_FALSE(a1.empty());
    EXPECT_FALSE(idFrom(ask(*first)).empty());
    EXPECT_EQ(ask(*first),
              "LUMORA_REFUSED;TOO_MANY_IDS;This connection holds too many connection IDs; delete "
              "one first.");
    EXPECT_FALSE(idFrom(ask(*second)).empty());
    EXPECT_EQ(ask(*second),
              "LUMORA_REFUSED;TOO_MANY_IDS;Too many connection IDs from your address; try again "
              "later.");
    EXPECT_FALSE(idFrom(ask(*elsewhere)).empty());

    first->send("LUMORA_ID_DEL;" + a1);
    EXPECT_FALSE(idFrom(ask(*first)).empty()) << "the deleted ID no longer counts";
    EXPECT_EQ(b.knownIds().size(), 4u);
}

// A guesser's wrong IDs, supporter's requests and partner's polls alike, are answered later
// each time, only on its own connection, and past the bound refused without a look at the
// ID, even a right one. Another address is answered at once meanwhile, and afterwards.
TEST_F(HostileBrokerTest, WrongIdsSlowAGuesserDownAndThenRefuseItAlone) {
    servers::BrokerOptions o = options();
    o.limits.wrongIdsPerAddress = 3;
    o.limits.wrongIdDelayMs = 400;
    servers::Broker b(o);
    auto client = [&](const std::string& source) {
        auto c = std::make_unique<RawClient>(b.port(), source);
        c->exchangeKey(b.publicKeyPem());
        return c;
    };
    auto partner = client("127.0.0.1");
    partner->send("LUMORA_USER_CONNECT_REQ;2.5;M0601;partner-pc");
    const std::string id = idFrom(partner->reply());
    ASSERT_FALSE(id.empty());
    const std::string wrong = id == "999999999" ? "999999998" : "999999999";
    auto set = [](const std::string& which) {
        return "LUMORA_ADMIN_REPEATER_SET;" + which + ";127.0.0.1;;mac;M0601;;;desk";
    };
    auto guesser = client("127.0.0.2"), other = client("127.0.0.3");

    guesser->send(set(wrong));
    EXPECT_EQ(guesser->reply(), "LUMORA_ADMIN_REPEATER_SET;ID_BAD");
    guesser->send("LUMORA_USER_REPEATER_REQ;" + wrong);
    EXPECT_EQ(guesser->reply(), "LUMORA_USER_REPEATER_REQ;");
    // The third wrong answer waits four times the first; the other address is answered while
    // it does.
    guesser->send(set("12345"));
    other->send(set(id));
    EXPECT_EQ(other->reply(), "LUMORA_ADMIN_REPEATER_SET;ID_OK;2.5");
    EXPECT_EQ(guesser->client.available(), 0u) << "the guesser's answer is still held back";
    EXPECT_EQ(guesser->reply(), "LUMORA_ADMIN_REPEATER_SET;ID_BAD");

    const std::string refusal =
        "LUMORA_REFUSED;TOO_MANY_WRONG_IDS;Too many wrong connection IDs from your address; try "
        "again later.";
    guesser->send(set(id));
    EXPECT_EQ(guesser->reply(), refusal);
    EXPECT_EQ(b.records().sessions(10).size(), 1u) << "the refused request assigned nothing";
    other->send(set(wrong));
    EXPECT_EQ(other->reply(), "LUMORA_ADMIN_REPEATER_SET;ID_BAD");
}

// The clean-up, at start and then periodically, deletes expired IDs and removes sessions,
// events and deleted IDs past the retention; newer records stay.
TEST_F(HostileBrokerTest, CleanUpRemovesRecordsPastTheirTime) {
    servers::BrokerOptions o = options();
    o.idLifetimeSeconds = 86400;
    o.recordRetentionSeconds = 30 * 86400;
    o.cleanupIntervalMs = 50;
    const auto daysAgo = [](int days) { return servers::recordTimeBefore(days * 86400LL); };
    std::string expired, live;
    {
        // Written before the broker starts, as by an earlier run.
        servers::ConnectionRecords r(o.database);
        const std::string gone = r.allocateId("2.5", "pc", "127.0.0.1", daysAgo(100)).value_or("");
        ASSERT_TRUE(
            r.assignRepeater(gone, "old-repeater", "", "", "desk", "127.0.0.1", daysAgo(99)));
        r.deleteId(gone, "closed by the supporter", "127.0.0.1", daysAgo(95));
        r.event("admin_connect", "127.0.0.1", "", "old", daysAgo(40));
        expired = r.allocateId("2.5", "pc", "127.0.0.1", daysAgo(2)).value_or("");
        live = r.allocateId("2.5", "pc", "127.0.0.1", daysAgo(0)).value_or("");
        ASSERT_TRUE(
            r.assignRepeater(live, "new-repeater", "", "", "desk", "127.0.0.1", daysAgo(0)));
    }
    servers::Broker b(o);
    servers::ConnectionRecords& r = b.records();

    std::vector<std::string> ids;
    for (const servers::DbRow& row :
         servers::openDatabase(o.database)
             ->run("SELECT id, deleted IS NULL FROM partner_ids ORDER BY created")
             .rows)
        ids.push_back(row[0].value_or("") + (row[1].value_or("0") == "1" ? " live" : ""));
    EXPECT_EQ(ids, (std::vector<std::string>{expired, live + " live"}));
    const std::vector<servers::SessionRecord> sessions = r.sessions(10);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].repeater, "new-repeater");
    std::multiset<std::string> kinds;
    for (const auto& [kind, detail] : r.events(100)) kinds.insert(kind);
    // The newer IDs' connects, the assignment, and the expired ID's deletion.
    EXPECT_EQ(kinds, (std::multiset<std::string>{"user_connect", "user_connect", "repeater_set",
                                                 "id_delete"}));

    // While it runs, records that reach their time go as well.
    r.event("admin_connect", "127.0.0.1", "", "late", daysAgo(31));
    EXPECT_TRUE(eventually([&] {
        for (const auto& [kind, detail] : r.events(100))
            if (detail == "late") return false;
        return true;
    }));
}

}  // namespace
