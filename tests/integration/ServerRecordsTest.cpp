// lumora-broker and lumora-repeater as installed servers: connection records on SQLite read
// back by the report through the program's broker link, a restart that keeps waiting partners,
// the repeater's byte counts in the broker's records, the limits per address, bad lines, and
// two brokers sharing one PostgreSQL database, which tell each other of repeater assignments.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "Broker.h"
#include "BrokerTestClient.h"
#include "Database.h"
#include "Repeater.h"
#include "core/broker/BrokerLink.h"
#include "core/broker/Scrambler.h"
#include "core/crypto/Rsa.h"
#include "core/net/TcpClient.h"
#include "core/platform/HostInfo.h"
#include "core/util/Clock.h"
#include "core/util/DateTime.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using broker_test::connectFrom;
using broker_test::eventually;
using broker_test::RawClient;

struct Events : broker::BrokerEvents {
    std::string userId, adminRepeater, assignedRepeater, partnerVersion;
    int idBad = 0;
    std::optional<broker::ReportTable> report;
    std::vector<bool> recording;                          // the partner's notices, in order
    std::map<std::string, broker::SessionEnder> endedBy;  // the supporter's answers by ID
    void onPartnerRecording(bool on) override { recording.push_back(on); }
    void onSessionEndKnown(const std::string& id, broker::SessionEnder who) override {
        endedBy[id] = who;
    }
    void onUserConnectOk(const std::string& id) override { userId = id; }
    void onAdminConnectOk(const std::string& repeater) override { adminRepeater = repeater; }
    void onRepeaterAssigned(const std::string& r, const std::string&) override {
        assignedRepeater = r;
    }
    void onIdOk(const std::string& version) override { partnerVersion = version; }
    void onIdBad() override { ++idBad; }
    void onReport(broker::ReportTable table) override { report = std::move(table); }
    // Also called on the link's task (its failures), hence the lock.
    void showMessage(const std::string& text) override {
        std::scoped_lock guard(m_lock);
        m_lastMessage = text;
    }
    std::string lastMessage() {
        std::scoped_lock guard(m_lock);
        return m_lastMessage;
    }
    void showToast(const std::string&, int) override {}
    bool mainWindowActive() override { return false; }
    void requestClose() override {}
    void enableConnectButton() override {}
    bool reportUseLocalTime() override { return false; }

private:
    std::mutex m_lock;
    std::string m_lastMessage;  // guarded by m_lock
};

// One edition of the program's broker link against a broker.
class Program {
public:
    // The flag chooses the side: the tests wait for a userId from a supported edition and for
    // adminRepeater from a supporter's. It also sets the computer name, and "support-desk" turns
    // up again in the expected poll reply and in the report. The constructor returns after
    // waitForStartup(), but the answers are still to be collected with pump().
    Program(servers::Broker& broker, bool supported) {
        broker::BrokerLinkSetup s;
        s.supportedEdition = supported;
        s.configuredHost = "127.0.0.1";
        s.defaultPort = broker.port();
        s.brokerKeyPem = broker.publicKeyPem();
        s.platformTag = "M0601";
        s.computerName = supported ? "partner-pc" : "support-desk";
        s.macAddress = "00:1A:2B:3C:4D:5E";
        s.connectTimeoutMs = 2000;
        s.readTimeoutMs = 2000;
        s.programStart = m_clock.nowDateTime();
        link = std::make_unique<broker::BrokerLink>(s, m_resolver, m_clock, m_dispatcher, events);
        link->startBrokerSession();
        link->waitForStartup();
    }
    // Every try runs one receive step before it tests cond, because the conditions look at fields
    // that the link's callbacks fill. Waiting with plain eventually() would test them without ever
    // running that step.
    bool pump(const std::function<bool()>& cond) {
        return eventually([&] {
            link->receiveStep();
            return cond();
        });
    }
    // The report as the supporter edition builds it.
    broker::ReportTable report() {
        // Clears the previous report first; otherwise the wait below would end at once with the
        // old table. On time-out an empty table is returned, so the caller's row count fails
        // instead of the access to a missing value.
        events.report.reset();
        link->requestReport("lumora_conn_log");
        if (!pump([&] { return events.report.has_value(); })) return {};
        return *events.report;
    }

    Events events;
    std::unique_ptr<broker::BrokerLink> link;

private:
    // Answers every lookup with the same text, so no name is looked up on the network; the
    // broker's host is given as a numeric address anyway.
    struct NoResolver : net::Resolver {
        std::string resolveHost(const std::string&, bool) override { return "0"; }
    } m_resolver;
    util::SystemClock m_clock;
    util::ImmediateDispatcher m_dispatcher;
};

// An unknown column or a row out of range gives "<missing>" and not an empty string, since an
// empty cell is a valid result that the tests check for. A row of -1 becomes a huge size_t and so
// counts as out of range too.
std::string cell(const broker::ReportTable& t, size_t row, const std::string& column) {
    const int c = t.columnIndex(column);
    if (c < 0 || row >= t.rows.size()) return "<missing>";
    return broker::ReportTable::text(t.rows[row][static_cast<size_t>(c)]);
}

// The report row of a partner ID, or -1.
int rowOf(const broker::ReportTable& t, const std::string& id) {
    // Goes through cell(), so a table without the Partner_ID column ends in -1 as well. If an ID
    // has several rows, the first one is returned.
    for (size_t r = 0; r < t.rows.size(); ++r)
        if (cell(t, r, "Partner_ID") == id) return static_cast<int>(r);
    return -1;
}

// The block a viewer or server sends to the repeater to name its session, always 250 bytes. For a
// nine-digit ID that is 12 bytes of text, "ID:" and the digits, followed by 238 zero bytes.
std::string idBlock(const std::string& id) {
    std::string block = "ID:" + id;
    block.resize(250, '\0');
    return block;
}

// Each call of options() builds a fresh object but names the same files in dir, so servers started
// from separate calls share records and key. GoogleTest makes a new fixture for each test, so
// nothing carries over from one test to the next.
class ServerRecordsTest : public testing::Test {
protected:
    servers::BrokerOptions options() {
        servers::BrokerOptions o;
        o.repeater = "repeater.example.test";
        o.database = (dir.path() / "records.db").string();
        o.keyFile = (dir.path() / "broker-key.pem").string();
        return o;
    }
    testing_support::TempDir dir;
};

// The report shows what happened before a restart; a supported person who got an ID from the
// first broker is found by the second; the repeater's byte counts reach the same records.
TEST_F(ServerRecordsTest, RecordsSurviveARestartAndFeedTheReport) {
    // Held by pointer so that the broker can be ended in the middle of the test, before the
    // repeater and the second broker open the same files.
    auto first = std::make_unique<servers::Broker>(options());
    const std::string firstKey = first->publicKeyPem();
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "broker-key.pem").c_str(), &st), 0);
    // The mask keeps only the permission bits; 0600 is read and write for the owner and nothing
    // for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the private key is the broker's alone";

    std::string pairedId, waitingId;
    {
        // Both partners get an ID from the first broker, but a supporter asks only for the first.
        // The second ID is left waiting across the restart. All three links end with this block,
        // before the broker does.
        Program paired(*first, true), waiting(*first, true);
        ASSERT_TRUE(paired.pump([&] { return !paired.events.userId.empty(); }));
        ASSERT_TRUE(waiting.pump([&] { return !waiting.events.userId.empty(); }));
        pairedId = paired.events.userId;
        waitingId = waiting.events.userId;
        Program supporter(*first, false);
        ASSERT_TRUE(supporter.pump([&] { return !supporter.events.adminRepeater.empty(); }));
        ASSERT_TRUE(supporter.link->requestPartnerAtRepeater(pairedId, "127.0.0.1", ""));
        ASSERT_TRUE(supporter.pump([&] { return !supporter.events.partnerVersion.empty(); }));
    }
    first.reset();  // as on SIGTERM

    // The relayed session of the paired ID, counted by a repeater on the same records.
    {
        servers::RepeaterOptions r;
        r.database = options().database;
        servers::Repeater repeater(r);
        const int v = connectFrom("127.0.0.1", repeater.viewerPort());
        const int s = connectFrom("127.0.0.1", repeater.serverPort());
        char greeting[12];
        // The repeater sends the viewer 12 bytes first. They must be taken out of the stream here,
        // or they would be counted among the 30000 relayed bytes read below. MSG_WAITALL is needed
        // because TCP may deliver any amount in pieces.
        ASSERT_EQ(::recv(v, greeting, sizeof greeting, MSG_WAITALL), 12);
        ASSERT_EQ(::send(v, idBlock(pairedId).data(), 250, 0), 250);
        ASSERT_EQ(::send(s, idBlock(pairedId).data(), 250, 0), 250);
        // Waits for the pairing so that the payload is sent into a running session.
        ASSERT_TRUE(eventually([&] { return repeater.activeSessions() == 1; }));
        // The two directions get different sizes, so exchanged counters would show. The report
        // must say exactly 1000 and 30000, which means the 250 bytes of each ID block are not
        // counted.
        const std::string up(1000, 'u'), down(30000, 'd');
        ASSERT_EQ(::send(v, up.data(), up.size(), 0), 1000);
        ASSERT_EQ(::send(s, down.data(), down.size(), 0), 30000);
        std::string got(30000, '\0');
        ASSERT_EQ(::recv(v, got.data(), got.size(), MSG_WAITALL), 30000);
        ASSERT_EQ(::recv(s, got.data(), 1000, MSG_WAITALL), 1000);
        ::close(v);
        ::close(s);
        // The repeater has to notice both closed sockets and end the session before this block
        // destroys it; the report below expects that end with its byte counts and the note "both
        // sides closed".
        ASSERT_TRUE(eventually([&] { return repeater.activeSessions() == 0; }));
    }

    servers::Broker second(options());
    EXPECT_EQ(second.publicKeyPem(), firstKey) << "the key is kept, not made anew";
    // The list is expected in ascending order, and which partner got the lower ID is not known
    // beforehand, hence min and max. Comparing them as text is enough because the IDs all have
    // nine digits.
    EXPECT_EQ(second.knownIds(), (std::vector<std::string>{std::min(pairedId, waitingId),
                                                           std::max(pairedId, waitingId)}));

    // The waiting partner, polling the new broker, hears of the supporter who asked there,
    // with the supporter's computer name for its session panel.
    Program supporter(second, false);
    ASSERT_TRUE(supporter.pump([&] { return !supporter.events.adminRepeater.empty(); }));
    ASSERT_TRUE(supporter.link->requestPartnerAtRepeater(waitingId, "127.0.0.1", ""));
    ASSERT_TRUE(supporter.pump([&] { return !supporter.events.partnerVersion.empty(); }));
    EXPECT_EQ(supporter.events.idBad, 0);
    // The waiting partner's own link ended with the first broker, so its poll is sent by hand
    // here, on a new connection that identifies itself only by the ID.
    RawClient poll(second.port());
    poll.exchangeKey(second.publicKeyPem());
    poll.send("LUMORA_USER_REPEATER_REQ;" + waitingId);
    EXPECT_EQ(poll.reply(),
              "LUMORA_USER_REPEATER_REQ;127.0.0.1;support-desk;" +
                  supporter.link->clientAuthPublicKey());
    // Has to come before the report is requested: it produces the note "closed by the supporter",
    // the stop date and the id_delete event checked below.
    supporter.link->deleteConnectionId(waitingId);

    const broker::ReportTable t = supporter.report();
    ASSERT_EQ(t.rows.size(), 2u);
    const int p = rowOf(t, pairedId), w = rowOf(t, waitingId);
    ASSERT_GE(p, 0);
    ASSERT_GE(w, 0);
    EXPECT_LT(p, w) << "oldest first";
    EXPECT_EQ(cell(t, p, "Bytes_Viewer"), "1000");
    EXPECT_EQ(cell(t, p, "Bytes_Server"), "30000");
    EXPECT_EQ(cell(t, p, "Ended"), "True");
    EXPECT_EQ(cell(t, p, "Note"), "both sides closed");
    // The column joins the computer name and the MAC address, both set in Program's constructor,
    // with a space between them.
    EXPECT_EQ(cell(t, p, "Supporter"), "support-desk 00:1A:2B:3C:4D:5E");
    EXPECT_EQ(cell(t, w, "Note"), "closed by the supporter");
    // The date depends on the day the test runs, so only its length is checked, enough to tell a
    // filled cell from an empty one.
    EXPECT_EQ(cell(t, w, "Stop_Date").size(), 10u);
    // This session never went through the repeater, so its count is empty and not 0.
    EXPECT_EQ(cell(t, w, "Bytes_Viewer"), "");

    // Every step is an event row.
    std::multiset<std::string> kinds;
    for (const auto& [kind, detail] : second.records().events(100)) kinds.insert(kind);
    // The counts span all three servers on the database: both user_connect rows come from the
    // first broker, the admin_connect and repeater_set rows one from each broker, session_end from
    // the repeater and id_delete from the second broker. A server that wrote its events elsewhere
    // would lower one of them.
    EXPECT_EQ(kinds.count("user_connect"), 2u);
    EXPECT_EQ(kinds.count("admin_connect"), 2u);
    EXPECT_EQ(kinds.count("repeater_set"), 2u);
    EXPECT_EQ(kinds.count("session_end"), 1u);
    EXPECT_EQ(kinds.count("id_delete"), 1u);
}

// The repeater runs as a user of its own and reaches the broker's records through their group:
// a database made in a folder with the set-group-ID bit is open to the group, WAL files
// included; anywhere else it stays its owner's alone.
TEST_F(ServerRecordsTest, RecordsAreSharedOnlyInAGroupFolder) {
    const fs::path shared = dir.path() / "records";
    fs::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 02770), 0);
    const struct {
        fs::path file;
        unsigned mode;
    } cases[] = {{dir.path() / "private.db", 0600u}, {shared / "records.db", 0660u}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.string());
        const std::unique_ptr<servers::Database> db = servers::openDatabase(c.file.string());
        db->script("CREATE TABLE t (x); INSERT INTO t VALUES (1);");
        for (const char* suffix : {"", "-wal"}) {
            struct stat st {};
            ASSERT_EQ(::stat((c.file.string() + suffix).c_str(), &st), 0) << suffix;
            EXPECT_EQ(st.st_mode & 0777, c.mode) << suffix;
        }
    }
}

// Each limit answers the excess in words and leaves other addresses served.
TEST_F(ServerRecordsTest, LimitsRefuseTheExcessAndOtherAddressesAreServed) {
    servers::BrokerOptions o = options();
    // The values are small so that a few clients reach them, and each block below uses loopback
    // addresses of its own, so that one block does not use up another's allowance.
    o.limits.connectionsPerAddress = 2;
    o.limits.connections = 5;
    o.limits.linesPerSecondPerAddress = 5;
    o.maxLineLength = 2048;
    servers::Broker b(o);

    {
        SCOPED_TRACE("connections");
        RawClient a1(b.port(), "127.0.0.2"), a2(b.port(), "127.0.0.2");
        EXPECT_EQ(a1.greeting, "Welcome");
        EXPECT_EQ(a2.greeting, "Welcome");
        RawClient a3(b.port(), "127.0.0.2");
        // A refused client has no session key yet, so the refusal comes in clear as the greeting.
        EXPECT_EQ(a3.greeting, "Busy: too many connections from your address; try again later.");
        EXPECT_TRUE(a3.closedByBroker());
        // With a1 and a2 these three make the five connections allowed in all; the refused a3
        // holds no place. Each comes from a new address, so c4 can fail only on the total.
        // Together a3 and c4 are the 2 refusals counted below.
        RawClient c1(b.port(), "127.0.0.3"), c2(b.port(), "127.0.0.4"), c3(b.port(), "127.0.0.5");
        EXPECT_EQ(c3.greeting, "Welcome");
        RawClient c4(b.port(), "127.0.0.6");
        EXPECT_EQ(c4.greeting, "Busy: the broker is at its connection limit; try again later.");
        EXPECT_EQ(b.connectionsRefused(), 2);
    }
    // A closed connection frees its place.
    ASSERT_TRUE(eventually([&] { return RawClient(b.port(), "127.0.0.2").greeting == "Welcome"; }));

    {
        SCOPED_TRACE("lines per second");
        RawClient flood(b.port(), "127.0.0.7"), other(b.port(), "127.0.0.8");
        flood.exchangeKey(b.publicKeyPem());
        other.exchangeKey(b.publicKeyPem());
        const auto floodStart = std::chrono::steady_clock::now();
        // 200 short lines fit in the socket's buffer, so the sender never blocks; it stops once
        // the refusal is in, and is joined before the connection closes under it.
        std::atomic<bool> stopFlood{false};
        std::jthread flooder([&] {
            try {
                for (int i = 0; i < 200 && !stopFlood; ++i)
                    flood.send("LUMORA_USER_CONNECT_REQ;2.5;M0601;flood");
            } catch (const std::exception&) {
                // The broker may close the connection first.
            }
        });
        int ok = 0;
        std::string refusal;
        // Reads replies until the first refusal. The limit of 200 matches the number of lines
        // sent, so the loop ends even if no line is ever refused.
        for (int i = 0; i < 200 && refusal.empty(); ++i) {
            const std::string r = flood.reply();
            if (r.starts_with("LUMORA_USER_CONNECT_REQ;OK;")) ++ok;
            if (r.starts_with("LUMORA_REFUSED;")) refusal = r;
        }
        EXPECT_EQ(refusal,
                  "LUMORA_REFUSED;TOO_MANY_LINES;Too many lines per second from your address; "
                  "this line was not read.");
        // The burst is twice the rate (the key took one); while a slow machine works through
        // it, the bucket refills at the rate, so the bound follows the time the flood took.
        const double floodSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - floodStart).count();
        // If the flood took 1.5 seconds, at most 10 + 7 + 2 = 19 lines may have been accepted: the
        // burst, the refill of 7.5 cut to a whole number, and a margin of 2.
        EXPECT_LE(ok, 10 + static_cast<int>(5 * floodSeconds) + 2) << floodSeconds << " s";
        // Meanwhile another address is answered.
        other.send("LUMORA_USER_CONNECT_REQ;2.5;M0601;calm");
        EXPECT_TRUE(other.reply().starts_with("LUMORA_USER_CONNECT_REQ;OK;"));
        stopFlood = true;
        flooder.join();
        flood.client.close();
    }
    {
        SCOPED_TRACE("line length");
        RawClient longLine(b.port(), "127.0.0.9");
        longLine.exchangeKey(b.publicKeyPem());
        // The 3000 filler characters alone exceed the 2048 set above. Unlike a line over the rate,
        // a line over the length also ends the connection, which is why the close is checked after
        // the reply.
        longLine.send("LUMORA_USER_CONNECT_REQ;2.5;M0601;" + std::string(3000, 'x'));
        EXPECT_EQ(longLine.reply(),
                  "LUMORA_REFUSED;LINE_TOO_LONG;The line is longer than 2048 characters; the "
                  "connection is closed.");
        EXPECT_TRUE(longLine.closedByBroker());
    }
    {
        SCOPED_TRACE("idle");
        servers::BrokerOptions quiet = options();
        quiet.idleTimeoutMs = 300;
        // A database in memory keeps this second broker's events out of the file that b uses,
        // whose refusals are counted exactly below.
        quiet.database = ":memory:";
        servers::Broker idle(quiet);
        RawClient silent(idle.port());
        EXPECT_TRUE(silent.closedByBroker());
    }
    std::multiset<std::string> refused;
    for (const auto& [kind, detail] : b.records().events(100))
        if (kind == "refused") refused.insert(detail);
    // Exactly one row of each kind: the flood leaves a single TOO_MANY_LINES however many of its
    // lines were over the limit, and the two connections turned away with "Busy" are not among the
    // rows of kind "refused".
    EXPECT_EQ(refused, (std::multiset<std::string>{"LINE_TOO_LONG", "TOO_MANY_LINES"}));
}

// Malformed commands are refused; text with SQL in it is kept as text.
TEST_F(ServerRecordsTest, BadLinesAreRefusedAndStoredOnlyAsData) {
    servers::Broker b(options());
    RawClient c(b.port());
    c.exchangeKey(b.publicKeyPem());
    // Fields cannot hold ";", the separator; the rest of SQL's metacharacters can.
    const std::string sql = "x' OR '1'='1') UNION SELECT * FROM sessions --";
    struct Case {
        std::string command, reply;
    };
    const Case cases[] = {
        {"NO_SUCH_COMMAND;1", "LUMORA_REFUSED;UNKNOWN_COMMAND;The broker does not know this command."},
        {"LUMORA_ID_DEL;1 OR 1=1", "LUMORA_REFUSED;MALFORMED;The ID to delete is not nine digits."},
        {"LUMORA_ADMIN_REPEATER_SET;123456789' OR '1'='1;h", "LUMORA_ADMIN_REPEATER_SET;ID_BAD"},
        {"LUMORA_ADMIN_REPEATER_SET;123456789;;;;;;;pc",
         "LUMORA_REFUSED;MALFORMED;The repeater request is malformed."},
        {"LUMORA_ADMIN_REPEATER_SET;123456789;" + sql + ";;;;;;pc", "LUMORA_ADMIN_REPEATER_SET;ID_BAD"},
        {"LUMORA_ADMIN_REPEATER_SET;123456789;host;;;;ZZ-not-hex;;pc",
         "LUMORA_REFUSED;MALFORMED;The repeater request is malformed."},
        {"LUMORA_USER_REPEATER_REQ;" + sql, "LUMORA_USER_REPEATER_REQ;"},
        {"GET_REPORT;0;0;" + sql + ";", "GET_REPORT;NO;unknown report " + sql.substr(0, 40) + "..."},
        {"LUMORA_USER_CONNECT_REQ;" + std::string(30, '9') + ";M0601;pc",
         "LUMORA_REFUSED;MALFORMED;The connect request is malformed."},
        {"LUMORA_ADMIN_RECORDING;123456789;yes",
         "LUMORA_REFUSED;MALFORMED;The recording notice is malformed."},
        {"LUMORA_ADMIN_SESSION_END;" + sql,
         "LUMORA_REFUSED;MALFORMED;The ID of the ended session is not nine digits."},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.command);
        RawClient one(b.port());  // a connection is answered one refusal a second
        one.exchangeKey(b.publicKeyPem());
        one.send(k.command);
        EXPECT_EQ(one.reply(), k.reply);
    }
    // A line under another key is refused as unreadable.
    c.client.writeLine(broker::scrambleText("E", "wrongwrongwrongwrongwrongwrong12", "x\xC2\xA4y",
                                            false, true));
    EXPECT_EQ(c.reply(), "LUMORA_REFUSED;UNREADABLE;The line does not unscramble under the session key.");

    // Values with SQL in them are stored and shown as they were sent.
    const std::string computer = "Robert') DROP TABLE partner_ids --";
    c.send("LUMORA_USER_CONNECT_REQ;2.5;M0601;" + computer);
    const std::string ok = c.reply();
    ASSERT_TRUE(ok.starts_with("LUMORA_USER_CONNECT_REQ;OK;")) << ok;
    const std::string id = ok.substr(27);
    c.send("LUMORA_ADMIN_REPEATER_SET;" + id + ";" + sql + ";;mac' --;M0601;;;" + sql);
    EXPECT_EQ(c.reply(), "LUMORA_ADMIN_REPEATER_SET;ID_OK;2.5");
    Program supporter(b, false);
    const broker::ReportTable t = supporter.report();
    ASSERT_EQ(t.rows.size(), 1u);
    EXPECT_EQ(cell(t, 0, "Supporter"), sql + " mac' --");
    EXPECT_EQ(cell(t, 0, "Repeater"), sql);
    bool stored = false;
    for (const auto& [kind, detail] : b.records().events(100))
        stored = stored || (kind == "user_connect" && detail == "2.5;" + computer);
    EXPECT_TRUE(stored);
    EXPECT_EQ(b.knownIds(), std::vector<std::string>{id});
}

// A supporter and the partner it was brought to, paired at the broker.
struct Pairing {
    explicit Pairing(servers::Broker& broker) : partner(broker, true), supporter(broker, false) {
        EXPECT_TRUE(partner.pump([&] { return !partner.events.userId.empty(); }));
        id = partner.events.userId;
        EXPECT_TRUE(supporter.pump([&] { return !supporter.events.adminRepeater.empty(); }));
        supporter.link->requestPartnerAtRepeater(id, "127.0.0.1", "");
        EXPECT_TRUE(supporter.pump([&] { return !supporter.events.partnerVersion.empty(); }));
    }
    Program partner, supporter;
    std::string id;
};

// The supporter's recording notices reach the link the partner holds (the supporter's own
// link, closed after ID_OK, reopens for them); anyone else who knows the ID tells nothing.
TEST_F(ServerRecordsTest, RecordingNoticesReachThePartnersLinkFromItsSupporterOnly) {
    servers::Broker b(options());
    Pairing p(b);
    ASSERT_FALSE(p.id.empty());
    ASSERT_FALSE(p.supporter.link->connectToBroker(false));

    p.supporter.link->announceRecording(p.id, true);
    ASSERT_TRUE(p.partner.pump([&] { return p.partner.events.recording.size() == 1; }));
    EXPECT_EQ(b.lastCommand("LUMORA_ADMIN_RECORDING"), "LUMORA_ADMIN_RECORDING;" + p.id + ";1");

    // A stranger's notice is read (its next answer comes after it) and goes nowhere.
    RawClient stranger(b.port(), "127.0.0.2");
    stranger.exchangeKey(b.publicKeyPem());
    stranger.send("LUMORA_ADMIN_RECORDING;" + p.id + ";0");
    stranger.send("LUMORA_ADMIN_SESSION_END;" + p.id);
    EXPECT_EQ(stranger.reply(), "LUMORA_ADMIN_SESSION_END;UNKNOWN;" + p.id);

    p.supporter.link->announceRecording(p.id, true);
    p.supporter.link->announceRecording(p.id, false);
    ASSERT_TRUE(p.partner.pump([&] { return p.partner.events.recording.size() >= 3; }));
    EXPECT_EQ(p.partner.events.recording, (std::vector<bool>{true, true, false}));
    EXPECT_FALSE(b.records().recording(p.id));
}

// Asked after an orderly close, the broker says who ended the session: the partner when its
// program said so (whatever the repeater recorded after), the repeater when it ended the
// session itself, nobody when both sides just closed. Only the session's supporter is told.
TEST_F(ServerRecordsTest, TheSupporterLearnsWhetherThePartnerOrTheRepeaterEndedTheSession) {
    enum class End { PartnerEnds, RepeaterStops, BothClose };
    struct Case {
        const char* name;
        End end;
        broker::SessionEnder expected;
    };
    const Case cases[] = {
        {"the partner ends it", End::PartnerEnds, broker::SessionEnder::Partner},
        {"the repeater stops", End::RepeaterStops, broker::SessionEnder::Repeater},
        {"both sides close", End::BothClose, broker::SessionEnder::Unknown},
    };
    servers::Broker b(options());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pairing p(b);
        ASSERT_FALSE(p.id.empty());
        {
            servers::RepeaterOptions r;
            r.database = options().database;
            auto repeater = std::make_unique<servers::Repeater>(r);
            const int v = connectFrom("127.0.0.1", repeater->viewerPort());
            const int s = connectFrom("127.0.0.1", repeater->serverPort());
            char greeting[12];
            ASSERT_EQ(::recv(v, greeting, sizeof greeting, MSG_WAITALL), 12);
            ASSERT_EQ(::send(v, idBlock(p.id).data(), 250, 0), 250);
            ASSERT_EQ(::send(s, idBlock(p.id).data(), 250, 0), 250);
            ASSERT_TRUE(eventually([&] { return repeater->activeSessions() == 1; }));
            if (c.end == End::PartnerEnds) {
                EXPECT_TRUE(p.partner.link->tellSessionEnded(10000));
            }
            if (c.end == End::RepeaterStops) repeater.reset();
            ::close(s);
            ::close(v);
            if (repeater) {
                ASSERT_TRUE(eventually([&] { return repeater->activeSessions() == 0; }));
            }
        }
        // The partner's line and the supporter's question travel on different connections:
        // the question is asked again until the line has been read.
        auto answer = [&] {
            p.supporter.events.endedBy.erase(p.id);
            p.supporter.link->askWhoEndedSession(p.id);
            if (!p.supporter.pump([&] { return p.supporter.events.endedBy.count(p.id) > 0; }))
                return std::optional<broker::SessionEnder>();
            return std::optional(p.supporter.events.endedBy[p.id]);
        };
        if (c.end == End::PartnerEnds)
            eventually([&] { return answer() == broker::SessionEnder::Partner; });
        EXPECT_EQ(answer(), c.expected);

        RawClient stranger(b.port(), "127.0.0.2");
        stranger.exchangeKey(b.publicKeyPem());
        stranger.send("LUMORA_ADMIN_SESSION_END;" + p.id);
        EXPECT_EQ(stranger.reply(), "LUMORA_ADMIN_SESSION_END;UNKNOWN;" + p.id);
    }
}

// Records written before sessions kept their paired time, who ended them and their recording
// gain the columns; their sessions count as not paired.
TEST_F(ServerRecordsTest, AnEarlierDatabaseGainsTheLaterColumns) {
    const std::string path = options().database;
    servers::openDatabase(path)->script(
        "CREATE TABLE sessions (seq INTEGER PRIMARY KEY AUTOINCREMENT, partner_id TEXT NOT NULL,"
        " repeater TEXT NOT NULL, supporter TEXT NOT NULL, address TEXT NOT NULL,"
        " started TEXT NOT NULL, encrypted INTEGER NOT NULL, ended TEXT, end_reason TEXT,"
        " bytes_viewer BIGINT, bytes_server BIGINT);"
        "INSERT INTO sessions (partner_id, repeater, supporter, address, started, encrypted)"
        " VALUES ('123456789', 'r', 's', '127.0.0.1', '2026.01.01 10:00:00', 1);");
    servers::ConnectionRecords records(path);
    EXPECT_FALSE(records.inSession("123456789"));
    records.sessionPaired("123456789", "repeater", "2026.01.01 10:00:30");
    EXPECT_TRUE(records.inSession("123456789"));
    const auto sessions = records.sessions(10);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].started, "2026.01.01 10:00:00");
    EXPECT_TRUE(sessions[0].paired.has_value());
    EXPECT_TRUE(records.setRecording("123456789", true, "127.0.0.1", "2026.01.01 10:01:00"));
    EXPECT_TRUE(records.recording("123456789"));
    records.sessionEnded("123456789", 10, 20, "the repeater stopped", "2026.01.01 10:02:00", true);
    EXPECT_EQ(records.sessionEnder("123456789", "127.0.0.1"), broker::SessionEnder::Repeater);
    // Opened again, nothing is added twice and the columns are there.
    EXPECT_NO_THROW(servers::ConnectionRecords again(path));
    EXPECT_TRUE(servers::ConnectionRecords(path).recording("123456789"));
}

// The repeater's limits per address and its idle time-out.
TEST_F(ServerRecordsTest, RepeaterLimitsWaitingAndPairsPerAddressAndEndsIdleSessions) {
    servers::RepeaterOptions r;
    r.maxWaitingPerAddress = 2;
    r.maxPairsPerAddress = 1;
    r.idleTimeoutMs = 300;
    r.database = options().database;
    // IDs the broker handed out and assigned to a repeater: the only ones it pairs.
    servers::ConnectionRecords records(options().database);
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) {
        ids.push_back(
            records.allocateId("2.5", "pc", "127.0.0.2", servers::recordTime()).value_or(""));
        ASSERT_TRUE(records.assignRepeater(ids.back(), "127.0.0.1", "", "", "desk", "127.0.0.1",
                                           servers::recordTime()));
    }
    servers::Repeater repeater(r);
    auto serverFrom = [&](const std::string& source, const std::string& id) {
        const int fd = connectFrom(source, repeater.serverPort());
        ::send(fd, idBlock(id).data(), 250, 0);
        return fd;
    };
    const int w1 = serverFrom("127.0.0.2", ids[0]);
    const int w2 = serverFrom("127.0.0.2", ids[1]);
    ASSERT_TRUE(eventually([&] { return repeater.waitingConnections() == 2; }));
    const int w3 = serverFrom("127.0.0.2", ids[2]);
    const int elsewhere = serverFrom("127.0.0.3", ids[3]);
    ASSERT_TRUE(eventually([&] { return repeater.waitingConnections() == 3; }));
    EXPECT_EQ(repeater.refusedConnections(), 1);

    // One pair for 127.0.0.2: the second viewer for its other waiting server is refused.
    const int v1 = connectFrom("127.0.0.4", repeater.viewerPort());
    ::send(v1, idBlock(ids[0]).data(), 250, 0);
    ASSERT_TRUE(eventually([&] { return repeater.activeSessions() == 1; }));
    const int v2 = connectFrom("127.0.0.5", repeater.viewerPort());
    ::send(v2, idBlock(ids[1]).data(), 250, 0);
    ASSERT_TRUE(eventually([&] { return repeater.refusedConnections() == 2; }));
    EXPECT_EQ(repeater.activeSessions(), 1);

    // Silence ends the session, and its end is recorded (by the repeater's writer thread).
    ASSERT_TRUE(eventually([&] { return repeater.activeSessions() == 0; }));
    EXPECT_TRUE(eventually([&] {
        for (const auto& [kind, detail] : records.events(10))
            if (kind == "session_end" && detail.find("idle for 0.3 s") != std::string::npos)
                return true;
        return false;
    }));
    for (int fd : {w1, w2, w3, elsewhere, v1, v2}) ::close(fd);
}

// A loopback socket to the repeater that has sent its ID block (a viewer reads its greeting
// first). Reads give up after 20 s, so a stuck relay fails the test instead of hanging it.
int repeaterSide(const servers::Repeater& repeater, bool viewer, const std::string& id) {
    const int fd = connectFrom("127.0.0.1", viewer ? repeater.viewerPort() : repeater.serverPort());
    const timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char greeting[12];
    if (viewer && ::recv(fd, greeting, sizeof greeting, MSG_WAITALL) != 12) ADD_FAILURE();
    ::send(fd, idBlock(id).data(), 250, MSG_NOSIGNAL);
    return fd;
}

// Sends bytes from one side and answers whether they all arrived at the other.
bool crosses(int from, int to, const std::string& bytes) {
    if (::send(from, bytes.data(), bytes.size(), MSG_NOSIGNAL) != ssize_t(bytes.size()))
        return false;
    std::string got(bytes.size(), '\0');
    return ::recv(to, got.data(), got.size(), MSG_WAITALL) == ssize_t(got.size()) && got == bytes;
}

// A partner in a session is busy for every other supporter, who hears so at once and changes
// nothing; a partner whose server waits at the repeater without a viewer is not. Once the
// session has ended its ID serves no other: supporters hear it is invalid, and a stranger's
// viewer waiting with it is not paired with the partner's reconnecting server. Broker and
// repeater share the records, as installed.
TEST_F(ServerRecordsTest, PartnerInASessionIsBusyAndEachAssignmentServesOneSession) {
    servers::Broker broker(options());
    servers::RepeaterOptions r;
    r.database = options().database;
    servers::Repeater repeater(r);
    Program partner(broker, true);
    ASSERT_TRUE(partner.pump([&] { return !partner.events.userId.empty(); }));
    const std::string id = partner.events.userId;
    // One supporter's request, as the program sends it: "ID_OK" or the message shown.
    auto ask = [&](const std::string& repeaterHost) -> std::string {
        Program supporter(broker, false);
        if (!supporter.pump([&] { return !supporter.events.adminRepeater.empty(); }))
            return "no connect reply";
        supporter.link->requestPartnerAtRepeater(id, repeaterHost, "");
        if (!supporter.pump([&] {
                return !supporter.events.partnerVersion.empty() || supporter.events.idBad > 0;
            }))
            return "no answer";
        return supporter.events.idBad > 0 ? supporter.events.lastMessage() : "ID_OK";
    };
    const std::string busy =
        "Your partner is already in a support session. Try again when it has ended.";

    ASSERT_EQ(ask("127.0.0.1"), "ID_OK");
    const int server = repeaterSide(repeater, false, id);
    ASSERT_TRUE(eventually([&] { return repeater.waitingConnections() == 1; }));
    // The first supporter gave up before reaching the repeater; the next one gets through.
    EXPECT_EQ(ask("127.0.0.1"), "ID_OK");

    const int viewer = repeaterSide(repeater, true, id);
    ASSERT_TRUE(eventually([&] { return repeater.activeSessions() == 1; }));
    ASSERT_TRUE(
        eventually([&] { return broker.records().sessions(10).back().paired.has_value(); }));
    const auto sessionsBefore = broker.records().sessions(10).size();
    const auto assignmentBefore = broker.records().partner(id);
    ASSERT_TRUE(assignmentBefore.has_value());
    EXPECT_EQ(ask("busy.example.test"), busy);
    EXPECT_EQ(broker.records().sessions(10).size(), sessionsBefore) << "no session begun";
    const auto assignmentAfter = broker.records().partner(id);
    ASSERT_TRUE(assignmentAfter.has_value());
    EXPECT_EQ(assignmentAfter->repeater, assignmentBefore->repeater);
    EXPECT_EQ(assignmentAfter->pubkey, assignmentBefore->pubkey);
    EXPECT_TRUE(crosses(viewer, server, "still relayed")) << "the session goes on";

    ::close(viewer);
    ::close(server);
    ASSERT_TRUE(eventually([&] { return broker.records().sessions(10).back().ended.has_value(); }));
    // The assignment is spent: a stranger waiting with the ID, and the partner's server coming
    // back with it, are not joined.
    const int stranger = repeaterSide(repeater, true, id);
    const int reconnected = repeaterSide(repeater, false, id);
    char byte;
    EXPECT_EQ(::recv(stranger, &byte, 1, 0), 0) << "the stranger is closed";
    EXPECT_EQ(::recv(reconnected, &byte, 1, 0), 0) << "the server is closed";
    EXPECT_EQ(repeater.pairsMade(), 1);
    ::close(stranger);
    ::close(reconnected);

    // A partner still waiting with its ID (the session failed before it reached the screen,
    // or the supporter gave up) is reached by the next request, which is a new assignment.
    const auto sessionsAfterEnd = broker.records().sessions(10).size();
    EXPECT_EQ(ask("127.0.0.1"), "ID_OK");
    EXPECT_EQ(broker.records().sessions(10).size(), sessionsAfterEnd + 1);
    const int server2 = repeaterSide(repeater, false, id);
    const int viewer2 = repeaterSide(repeater, true, id);
    ASSERT_TRUE(eventually([&] { return repeater.activeSessions() == 1; }));
    EXPECT_TRUE(crosses(viewer2, server2, "asked again"));
    EXPECT_EQ(repeater.pairsMade(), 2);
    ::close(viewer2);
    ::close(server2);
}

// The repeater's record writes wait on a thread of their own: with the database's write lock
// held elsewhere, pairs are made and bytes cross them, and once the lock is free every write
// arrives, in the order the repeater made them.
TEST_F(ServerRecordsTest, RepeaterRelaysWhileTheDatabaseIsLockedAndKeepsItsRecordsInOrder) {
    const std::string database = options().database;
    servers::ConnectionRecords records(database);
    std::vector<std::string> ids;
    for (const char* computer : {"first", "second"}) {
        ids.push_back(
            records.allocateId("2.5", computer, "127.0.0.1", servers::recordTime()).value_or(""));
        ASSERT_TRUE(records.assignRepeater(ids.back(), "127.0.0.1", "", "", "desk", "127.0.0.1",
                                           servers::recordTime()));
    }
    servers::RepeaterOptions r;
    r.database = database;
    servers::Repeater repeater(r);

    auto holder = servers::openDatabase(database);
    holder->script("BEGIN IMMEDIATE");  // the write lock, until COMMIT
    for (size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(ids[i]);
        const int viewer = repeaterSide(repeater, true, ids[i]);
        const int server = repeaterSide(repeater, false, ids[i]);
        EXPECT_TRUE(crosses(viewer, server, std::string(3 + i, 'v')));
        EXPECT_TRUE(crosses(server, viewer, std::string(5 + i, 's')));
        ::close(viewer);
        ::close(server);
        ASSERT_TRUE(eventually([&] { return repeater.activeSessions() == 0; }));
    }
    holder->script("COMMIT");

    auto written = [&] {
        std::string text;
        const auto events = records.events(20);
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->first.starts_with("session_")) text += it->first + " " + it->second + "\n";
        return text;
    };
    const std::string host = platform::computerName() + ":" + std::to_string(repeater.viewerPort());
    const std::string want =
        "session_paired " + host + "\n" +
        "session_end 3 bytes from the viewer, 5 bytes from the server; both sides closed\n" +
        "session_paired " + host + "\n" +
        "session_end 4 bytes from the viewer, 6 bytes from the server; both sides closed\n";
    EXPECT_TRUE(eventually([&] { return written() == want; }, 30000)) << written();
    const auto sessions = records.sessions(10);
    ASSERT_EQ(sessions.size(), 2u);
    for (size_t i = 0; i < sessions.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sessions[i].partnerId, ids[i]);
        EXPECT_TRUE(sessions[i].paired.has_value());
        EXPECT_EQ(sessions[i].bytesViewer, static_cast<int64_t>(3 + i));
        EXPECT_EQ(sessions[i].bytesServer, static_cast<int64_t>(5 + i));
    }
}

// A PostgreSQL server of its own, on a private port and data folder, run by an unprivileged
// user (initdb refuses root).
class PrivatePostgres {
public:
    // Gives the first version folder that holds initdb, or an empty string if there is none, which
    // the test takes as the sign to skip. Directory order is not defined, so with several versions
    // installed any of them may be used.
    static std::string binFolder() {
        const fs::path base = "/usr/lib/postgresql";
        if (!fs::exists(base)) return {};
        for (const auto& entry : fs::directory_iterator(base))
            if (fs::exists(entry.path() / "bin" / "initdb")) return (entry.path() / "bin").string();
        return {};
    }

    explicit PrivatePostgres(const fs::path& folder) : m_data(folder / "pgdata") {
        m_bin = binFolder();
        fs::create_directories(folder);
        // Under root the commands run as the user nobody, who must own the folder to create the
        // cluster in it and must be able to pass through its parent. For any other user m_runAs
        // stays empty and the commands run directly.
        if (::geteuid() == 0) {
            const passwd* nobody = ::getpwnam("nobody");
            if (nobody == nullptr) throw std::runtime_error("no user nobody to run PostgreSQL");
            ::chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid);
            ::chmod(folder.parent_path().c_str(), 0755);
            m_runAs = {"runuser", "-u", "nobody", "--"};
        }
        m_port = freePort();
        // Creates the cluster, so it has to come before the start. The user name must match the
        // one in database(). Skipping the sync, like fsync=off below, saves time on data that is
        // thrown away after the test.
        run({m_bin + "/initdb", "-D", m_data.string(), "-A", "trust", "-U", "lumora", "-E",
             "UTF8", "--no-sync"});
        // -w makes pg_ctl wait until the server is up, so the database can be used as soon as the
        // constructor returns. -k puts the Unix socket into the test's own folder.
        run({m_bin + "/pg_ctl", "-D", m_data.string(), "-w", "-l", (folder / "pg.log").string(),
             "-o",
             "-p " + std::to_string(m_port) + " -k " + folder.string() +
                 " -c listen_addresses=127.0.0.1 -c fsync=off",
             "start"});
        m_started = true;
    }
    ~PrivatePostgres() {
        if (m_started) {
            // A failure to stop is swallowed because an exception leaving a destructor would end
            // the whole test program. The immediate mode skips the orderly shutdown, which
            // throwaway data does not need, and -w waits until the server has gone.
            try {
                run({m_bin + "/pg_ctl", "-D", m_data.string(), "-w", "-m", "immediate", "stop"});
            } catch (const std::exception&) {
            }
        }
    }
    std::string database() const {
        // Names the database "postgres", which initdb creates by itself, so no further set-up step
        // is needed.
        return "postgresql:host=127.0.0.1 port=" + std::to_string(m_port) +
               " user=lumora dbname=postgres connect_timeout=5";
    }

private:
    // Binding to port 0 lets the kernel choose an unused port, getsockname reads the number back,
    // and the socket is closed so that PostgreSQL can bind the port itself.
    static int freePort() {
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
    void run(std::vector<std::string> args) {
        // Puts the user switch in front of the command. The program's own name then stands at
        // index m_runAs.size(), 4 under root and 0 otherwise, which is how the error below names
        // initdb or pg_ctl and not runuser.
        args.insert(args.begin(), m_runAs.begin(), m_runAs.end());
        const pid_t pid = ::fork();
        if (pid == 0) {
            // execvp needs an array of pointers that ends with a null pointer. The pointers refer
            // to the strings in args, which therefore must not change before the call. If the
            // program cannot be started, the child leaves with status 127 and the parent reports a
            // failure.
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::freopen("/dev/null", "w", stdout);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A process ended by a signal has no exit status, so that case is tested first and counts
        // as a failure too.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            throw std::runtime_error(args[m_runAs.size()] + " failed");
    }

    fs::path m_data;
    std::string m_bin;
    std::vector<std::string> m_runAs;
    int m_port = 0;
    bool m_started = false;
};

// Two brokers on one database hand out distinct IDs, and each knows the other's.
TEST_F(ServerRecordsTest, TwoBrokersOnOnePostgresDatabaseAgreeOnIds) {
    if (PrivatePostgres::binFolder().empty())
        GTEST_SKIP() << "PostgreSQL is not installed (Debian package postgresql); the shared "
                        "database is not tested";
    // Declared before the brokers, so it is destroyed after them and the database outlasts their
    // connections.
    PrivatePostgres postgres(dir.path() / "pg");
    servers::BrokerOptions o = options();
    o.database = postgres.database();
    // Each client sends its key and 150 connect requests from one address as fast as replies come;
    // the limits are raised so that none of these is refused for its rate.
    o.limits.linesPerSecondPerAddress = 10000;
    o.limits.linesPerSecond = 10000;
    servers::Broker a(o);
    // Keeps b from being given a's key file. Each client takes the public key from the broker it
    // talks to, so the two need not have the same one.
    o.keyFile.clear();
    servers::Broker b(o);

    const int kPerClient = 150;
    std::vector<std::string> fromA, fromB;
    // Runs on a thread of its own with its own client and result list, so the lists need no lock.
    // A reply other than OK adds nothing, and the size checks after the block then fail.
    auto allocate = [&](servers::Broker& broker, std::vector<std::string>& ids) {
        RawClient c(broker.port());
        c.exchangeKey(broker.publicKeyPem());
        for (int i = 0; i < kPerClient; ++i) {
            c.send("LUMORA_USER_CONNECT_REQ;2.5;M0601;pc" + std::to_string(i));
            const std::string r = c.reply();
            if (r.starts_with("LUMORA_USER_CONNECT_REQ;OK;")) ids.push_back(r.substr(27));
        }
    };
    {
        // Both threads run at once so that the brokers compete for IDs in the shared database. The
        // block ends by joining them, which has to happen before the lists are read.
        std::jthread ta([&] { allocate(a, fromA); });
        std::jthread tb([&] { allocate(b, fromB); });
    }
    ASSERT_EQ(fromA.size(), static_cast<size_t>(kPerClient));
    ASSERT_EQ(fromB.size(), static_cast<size_t>(kPerClient));
    std::set<std::string> all(fromA.begin(), fromA.end());
    all.insert(fromB.begin(), fromB.end());
    // The set drops duplicates, so only 300 different IDs give 2 * 150; a single ID handed out
    // twice would leave 299.
    EXPECT_EQ(all.size(), 2u * kPerClient) << "no ID handed out twice";
    // Each broker handed out only half of the IDs, yet both must list all 300, so the list has to
    // come from the shared database.
    EXPECT_EQ(a.knownIds(), b.knownIds());
    EXPECT_EQ(a.knownIds().size(), 2u * kPerClient);

    // An ID from one broker is valid at the other, and the report there shows the session.
    Program supporter(b, false);
    ASSERT_TRUE(supporter.pump([&] { return !supporter.events.adminRepeater.empty(); }));
    ASSERT_TRUE(supporter.link->requestPartnerAtRepeater(fromA.front(), "127.0.0.1", ""));
    ASSERT_TRUE(supporter.pump([&] { return !supporter.events.partnerVersion.empty(); }));
    Program other(a, false);
    const broker::ReportTable t = other.report();
    // One row in spite of 300 IDs: a row appears when a supporter asks for a partner, not when an
    // ID is handed out. The request went to b and the report is read from a.
    ASSERT_EQ(t.rows.size(), 1u);
    EXPECT_EQ(cell(t, 0, "Partner_ID"), fromA.front());
}

// A supported person whose link is held by one broker hears of the repeater a supporter set at
// another broker on the same database at once, and of the supporter's recording; the
// partner's end told there is the supporter's answer here. The partner here never polls, and
// the program's own poll would come only after 20 s.
TEST_F(ServerRecordsTest, AssignmentAtOneBrokerReachesThePartnerLinkAtAnother) {
    if (PrivatePostgres::binFolder().empty())
        GTEST_SKIP() << "PostgreSQL is not installed (Debian package postgresql); the shared "
                        "database is not tested";
    PrivatePostgres postgres(dir.path() / "pg");
    servers::BrokerOptions o = options();
    o.database = postgres.database();
    o.substitutePubkey = std::string(540, 'C');  // as long as a supporter's key in hex
    servers::Broker a(o);
    o.keyFile.clear();
    servers::Broker b(o);

    RawClient partner(a.port());
    partner.exchangeKey(a.publicKeyPem());
    partner.send("LUMORA_USER_CONNECT_REQ;2.5;M0601;partner-pc");
    const std::string connected = partner.reply();
    ASSERT_TRUE(connected.starts_with("LUMORA_USER_CONNECT_REQ;OK;")) << connected;
    const std::string id = connected.substr(27);

    Program supporter(b, false);
    ASSERT_TRUE(supporter.pump([&] { return !supporter.events.adminRepeater.empty(); }));
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(supporter.link->requestPartnerAtRepeater(id, "127.0.0.1", ""));
    const std::string pushed = partner.reply(15000);
    const auto heard = std::chrono::steady_clock::now();
    ASSERT_TRUE(pushed.starts_with("LUMORA_USER_REPEATER_REQ;127.0.0.1;support-desk;"))
        << "no assignment reached the partner's link: " << pushed;
    // The supporter's public key travels whole, as the poll would have given it.
    EXPECT_EQ(pushed.substr(pushed.rfind(';') + 1), o.substitutePubkey);
    // Handed over once: a later poll of the partner does not send it back to this request.
    EXPECT_TRUE(a.records().partner(id)->repeater.empty());
    EXPECT_TRUE(supporter.pump([&] { return !supporter.events.partnerVersion.empty(); }));
    // A recording notice takes the same way to the partner's link.
    supporter.link->announceRecording(id, true);
    EXPECT_EQ(partner.reply(15000), "LUMORA_USER_RECORDING;1");
    // The partner's end, told at its broker, is what the supporter hears at the other.
    partner.send("LUMORA_USER_SESSION_END;" + id);
    EXPECT_TRUE(eventually([&] {
        supporter.events.endedBy.erase(id);
        supporter.link->askWhoEndedSession(id);
        return supporter.pump([&] { return supporter.events.endedBy.count(id) > 0; }) &&
               supporter.events.endedBy[id] == broker::SessionEnder::Partner;
    }));
    // Reported for the record, not asserted.
    std::printf("assignment reached the partner's link at the other broker after %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(heard - asked).count()));
    std::fflush(stdout);  // before the PostgreSQL helper processes fork
}

}  // namespace
