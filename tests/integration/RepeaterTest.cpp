// The development repeater over loopback: the viewer's greeting, pairing by ID, relaying in both
// directions, the end of a stream, refused and rejected connections, time-outs and bounds, and
// with the broker's records only the IDs assigned to it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>

#include "ConnectionRecords.h"
#include "Repeater.h"
#include "support/TestSupport.h"

namespace {

using servers::Repeater;
using servers::RepeaterOptions;

// The time-outs in ClosesConnectionsThatStayUnpaired are chosen around this value: 200 ms lies
// well below it, 10000 and 60000 ms above it. Changing it means checking those cases too.
constexpr int kWaitMs = 5000;
const std::string kGreeting = "RFB 000.000\n";

// Polls until cond holds; the repeater acts on its own thread.
bool eventually(const std::function<bool()>& cond, int timeoutMs = 8000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look after the deadline, so a condition that came true during the final sleep still
    // counts.
    return cond();
}

// Builds the fixed 250-byte block: "ID:77" is 5 characters, followed by 245 zero bytes. An ID of
// more than 247 characters would be cut by the resize.
std::string idBlock(const std::string& id) {
    std::string block = "ID:" + id;
    block.resize(250, '\0');
    return block;
}

// The same seed gives the same bytes, so a failing transfer can be repeated; different seeds keep
// the two directions distinguishable.
std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(n, '\0');
    for (char& c : bytes) c = static_cast<char>(generator());
    return bytes;
}

// A loopback client standing in for a viewer or a server. Reads wait at most kWaitMs for each
// next piece; one thread may send while another receives.
class Peer {
public:
    explicit Peer(int port) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        const timeval sendLimit{10, 0};  // a stuck relay fails the test instead of hanging it
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
        // Success means the kernel has completed the connection, not that the repeater has
        // accepted it yet, which is why tests wait with eventually() or read the greeting first. A
        // failure is recorded without throwing, so the object still exists and its later sends
        // fail.
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            ADD_FAILURE() << "cannot connect to port " << port;
    }
    ~Peer() { close(); }
    // Peer owns its descriptor; a copy would close the same number twice. Tests therefore pass
    // peers by reference or unique_ptr.
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Sends all bytes; false when the connection fails.
    bool trySend(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            // The kernel may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a
            // write to a closed connection into an error return; without it SIGPIPE would end the
            // whole test process.
            const ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            // Also covers the send time-out set in the constructor, which returns -1. For an empty
            // string the loop body does not run and the result is true, which the "nothing"
            // time-out case relies on.
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    void send(const std::string& bytes) { EXPECT_TRUE(trySend(bytes)) << "send failed"; }

    // What arrives until n bytes are in, the stream ends or nothing comes for kWaitMs.
    std::string receive(size_t n) {
        std::string got(n, '\0');
        size_t have = 0;
        while (have < n) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, kWaitMs) <= 0) break;
            // Asks for no more than the missing bytes, so whatever follows stays in the socket for
            // the next receive() or ending().
            const ssize_t r = ::recv(m_fd, got.data() + have, n - have, 0);
            if (r <= 0) break;
            have += static_cast<size_t>(r);
        }
        // Trimming to what arrived makes a short read show up as a shorter string in the caller's
        // comparison.
        got.resize(have);
        return got;
    }

    // How the incoming stream goes on: "closed" when it ends (or is reset) with no more bytes,
    // "bytes" when something arrives, "open" when nothing happens for kWaitMs.
    std::string ending() {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, kWaitMs) <= 0) return "open";
        char byte;
        // The answer "bytes" consumes one byte of the stream, so a receive() after it would start
        // one byte late.
        const ssize_t r = ::recv(m_fd, &byte, 1, 0);
        // A TCP socket closed while it still holds unread input sends a reset instead of an
        // orderly end. Both mean here that the repeater dropped the connection.
        if (r == 0 || (r < 0 && errno == ECONNRESET)) return "closed";
        return r > 0 ? "bytes" : "error";
    }

    // Ends the outgoing direction alone; receive() and ending() keep working on this socket.
    void shutdownWrite() { ::shutdown(m_fd, SHUT_WR); }
    void close() {
        // The exchange marks the descriptor as gone, so an explicit close() in a test followed by
        // the destructor closes it once.
        if (m_fd >= 0) ::close(std::exchange(m_fd, -1));
    }

private:
    int m_fd;
};

// Each test must call start() before it uses the helpers, since repeater is null until then. Peers
// are locals of the test bodies and so are destroyed before the repeater.
class RepeaterTest : public testing::Test {
protected:
    void start(RepeaterOptions options = {}) {
        // Without this, the new repeater would be constructed while the old one was still alive,
        // because the assignment destroys the old one last.
        repeater.reset();
        repeater = std::make_unique<Repeater>(std::move(options));
    }
    // A viewer that has read its greeting and sent its ID block.
    std::unique_ptr<Peer> viewer(const std::string& id) {
        // Returns once the block is sent, not once it is processed, so tests that depend on the
        // state follow up with eventually(). Reading the greeting here keeps it out of later
        // receives.
        auto peer = std::make_unique<Peer>(repeater->viewerPort());
        EXPECT_EQ(peer->receive(kGreeting.size()), kGreeting);
        peer->send(idBlock(id));
        return peer;
    }
    std::unique_ptr<Peer> server(const std::string& id) {
        auto peer = std::make_unique<Peer>(repeater->serverPort());
        peer->send(idBlock(id));
        return peer;
    }
    // Sends and reads nothing. On the viewer side the caller has to read the greeting itself, or
    // ending() would report "bytes".
    std::unique_ptr<Peer> connect(bool asViewer) {
        return std::make_unique<Peer>(asViewer ? repeater->viewerPort() : repeater->serverPort());
    }
    // Checks that bytes cross a pair both ways.
    static void expectRelayed(Peer& v, Peer& s, const std::string& tag) {
        // Both prefixes are 10 characters long, so the tag "4711" makes 14 bytes. Earlier bytes
        // must have been read already, since leftovers would shift the comparison.
        v.send("to server " + tag);
        EXPECT_EQ(s.receive(10 + tag.size()), "to server " + tag);
        s.send("to viewer " + tag);
        EXPECT_EQ(v.receive(10 + tag.size()), "to viewer " + tag);
    }

    std::unique_ptr<Repeater> repeater;
};

TEST_F(RepeaterTest, GreetsTheViewerFirstAndPairsEqualIdsInEitherOrder) {
    start();
    for (const bool serverFirst : {true, false}) {
        SCOPED_TRACE(serverFirst ? "server first" : "viewer first");
        const std::string id = serverFirst ? "4711" : "0815";
        // The count runs on over both passes of the loop, so it is compared with its value at the
        // start of the pass.
        const int pairsBefore = repeater->pairsMade();

        // The viewer has its greeting before it sends anything.
        Peer v(repeater->viewerPort());
        EXPECT_EQ(v.receive(kGreeting.size()), kGreeting);

        // The server speaks its protocol version right behind its block, before any partner.
        Peer s(repeater->serverPort());
        if (serverFirst) {
            // Block and version go out as one piece of 262 bytes, so the repeater may read them
            // together and has to keep the last 12 for the partner.
            s.send(idBlock(id) + "RFB 003.008\n");
            // Fixes the order of arrival; without this wait the viewer's block might be handled
            // first and the pass would not test what it names.
            ASSERT_TRUE(eventually([&] { return repeater->waitingConnections() == 1; }));
            v.send(idBlock(id));
        } else {
            v.send(idBlock(id));
            ASSERT_TRUE(eventually([&] { return repeater->waitingConnections() == 1; }));
            s.send(idBlock(id) + "RFB 003.008\n");
        }
        // Nothing but the greeting came before the server's bytes, and the server got nothing
        // before the viewer's.
        EXPECT_EQ(v.receive(12), "RFB 003.008\n");
        v.send("RFB 003.008\n");
        EXPECT_EQ(s.receive(12), "RFB 003.008\n");
        expectRelayed(v, s, id);
        EXPECT_EQ(repeater->pairsMade(), pairsBefore + 1);
        EXPECT_EQ(repeater->activeSessions(), 1);
        EXPECT_EQ(repeater->waitingConnections(), 0);
        v.close();
        s.close();
        // The next pass expects exactly one active session, so this one must be gone first.
        ASSERT_TRUE(eventually([&] { return repeater->activeSessions() == 0; }));
    }
}

TEST_F(RepeaterTest, RelaysFourMebibytesEachWayIntact) {
    start();
    auto v = viewer("99");
    auto s = server("99");
    ASSERT_TRUE(eventually([&] { return repeater->activeSessions() == 1; }));

    const size_t size = 4 * 1024 * 1024;
    const std::string up = randomBytes(size, 1);
    const std::string down = randomBytes(size, 2);
    std::string atServer, atViewer;
    {
        // Sending needs its own threads: 4 MiB can exceed what the socket buffers hold, so a send
        // without a reader would block. The main thread drains the server side first, and the
        // other direction may back up meanwhile. The jthreads join at the closing brace, before
        // the comparisons.
        std::jthread viewerWriter([&] { v->send(up); });
        std::jthread serverWriter([&] { s->send(down); });
        atServer = s->receive(size);
        atViewer = v->receive(size);
    }
    ASSERT_EQ(atServer.size(), size);
    ASSERT_EQ(atViewer.size(), size);
    // Compared with == inside EXPECT_TRUE so that a mismatch does not print megabytes of random
    // data.
    EXPECT_TRUE(atServer == up) << "viewer to server bytes differ";
    EXPECT_TRUE(atViewer == down) << "server to viewer bytes differ";
}

TEST_F(RepeaterTest, PairsOnlyEqualIds) {
    start();
    auto v12 = viewer("12");
    auto s13 = server("13");
    // Both blocks have been handled by now, so the zero below means the IDs did not match, not
    // that the check came too early.
    ASSERT_TRUE(eventually([&] { return repeater->waitingConnections() == 2; }));
    EXPECT_EQ(repeater->pairsMade(), 0);

    auto s12 = server("12");
    ASSERT_TRUE(eventually([&] { return repeater->pairsMade() == 1; }));
    EXPECT_EQ(repeater->waitingConnections(), 1);  // the server with 13
    expectRelayed(*v12, *s12, "12");
}

TEST_F(RepeaterTest, RejectsBlocksThatAreNotIdAndDigits) {
    start();
    // Seven characters and 243 spaces give the full 250 bytes, so the padding is at fault and not
    // the length.
    std::string spacePadded = "ID:1234";
    spacePadded.resize(250, ' ');
    struct Case {
        const char* name;
        std::string bytes;
    };
    // Apart from the first, each entry is a complete 250-byte block with a single fault. Replacing
    // "ID" by "id", for example, swaps two characters for two and keeps the length.
    const Case cases[] = {
        // Rejected at once, not after the block time-out: a plain client sends no more.
        {"a protocol version instead", "RFB 003.008\n"},
        {"lower-case prefix", idBlock("123").replace(0, 2, "id")},
        {"no digits", idBlock("")},
        {"a letter among the digits", idBlock("12a4")},
        {"padded with spaces", spacePadded},
    };
    for (const Case& c : cases) {
        for (const bool asViewer : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (asViewer ? ", viewer" : ", server"));
            auto peer = connect(asViewer);
            if (asViewer) {
                EXPECT_EQ(peer->receive(kGreeting.size()), kGreeting);
            }
            peer->send(c.bytes);
            EXPECT_EQ(peer->ending(), "closed");
        }
    }
    EXPECT_EQ(repeater->waitingConnections(), 0);
    EXPECT_EQ(repeater->pairsMade(), 0);
}

TEST_F(RepeaterTest, RefusesASecondConnectionForAWaitingId) {
    start();
    for (const bool viewersCompete : {true, false}) {
        SCOPED_TRACE(viewersCompete ? "two viewers" : "two servers");
        const std::string id = viewersCompete ? "5" : "6";
        auto first = viewersCompete ? viewer(id) : server(id);
        ASSERT_TRUE(eventually([&] { return repeater->waitingConnections() == 1; }));
        // A refused viewer still gets its greeting, which viewer() checks, because its ID is known
        // only after its block.
        auto second = viewersCompete ? viewer(id) : server(id);
        EXPECT_EQ(second->ending(), "closed");

        // The first keeps its place and pairs.
        auto partner = viewersCompete ? server(id) : viewer(id);
        ASSERT_TRUE(eventually([&] { return repeater->waitingConnections() == 0; }));
        // expectRelayed() takes the viewer first, and which variable holds the viewer depends on
        // the pass.
        if (viewersCompete)
            expectRelayed(*first, *partner, id);
        else
            expectRelayed(*partner, *first, id);
    }
    EXPECT_EQ(repeater->pairsMade(), 2);
}

// A second supporter reaching a partner already in a session is closed at once, not held
// until the pair time-out; so is a second server. The live pair goes on, and once it has
// ended the ID pairs again.
TEST_F(RepeaterTest, RefusesASecondViewerOrServerForALivePair) {
    start();
    for (const bool secondIsViewer : {true, false}) {
        SCOPED_TRACE(secondIsViewer ? "second viewer" : "second server");
        const std::string id = secondIsViewer ? "123456789" : "987654321";
        auto v = viewer(id);
        auto s = server(id);
        ASSERT_TRUE(eventually([&] { return repeater->activeSessions() == 1; }));

        auto second = secondIsViewer ? viewer(id) : server(id);
        EXPECT_EQ(second->ending(), "closed");
        EXPECT_EQ(repeater->waitingConnections(), 0);
        expectRelayed(*v, *s, id);

        v->close();
        s->close();
        ASSERT_TRUE(eventually([&] { return repeater->activeSessions() == 0; }));
        auto nextViewer = viewer(id);
        auto nextServer = server(id);
        ASSERT_TRUE(eventually([&] { return repeater->activeSessions() == 1; }));
        expectRelayed(*nextViewer, *nextServer, id + " again");
        nextViewer->close();
        nextServer->close();
        ASSERT_TRUE(eventually([&] { return repeater->activeSessions() == 0; }));
    }
    EXPECT_EQ(repeater->pairsMade(), 4);
}

TEST_F(RepeaterTest, ClosesConnectionsThatStayUnpaired) {
    struct Case {
        const char* name;
        int pairTimeoutMs;
        int blockTimeoutMs;
        std::string sent;
    };
    // Each time-out is the only one short enough to close the connection within kWaitMs.
    const Case cases[] = {
        {"a valid ID and no partner", 200, 10000, idBlock("77")},
        {"half a block", 60000, 200, "ID:77"},
        {"nothing", 60000, 200, ""},
    };
    for (const Case& c : cases) {
        RepeaterOptions options;
        options.pairTimeoutMs = c.pairTimeoutMs;
        options.blockTimeoutMs = c.blockTimeoutMs;
        // A fresh repeater for each case, as the time-outs are given at construction.
        start(options);
        for (const bool asViewer : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (asViewer ? ", viewer" : ", server"));
            auto peer = connect(asViewer);
            if (asViewer) {
                EXPECT_EQ(peer->receive(kGreeting.size()), kGreeting);
            }
            peer->send(c.sent);
            EXPECT_EQ(peer->ending(), "closed");
            EXPECT_TRUE(eventually([&] { return repeater->waitingConnections() == 0; }));
        }
    }
}

TEST_F(RepeaterTest, PassesTheEndOfAStreamToTheOtherSide) {
    start();
    for (const bool viewerEnds : {true, false}) {
        SCOPED_TRACE(viewerEnds ? "viewer ends" : "server ends");
        auto v = viewer("31");
        auto s = server("31");
        ASSERT_TRUE(eventually([&] { return repeater->activeSessions() == 1; }));
        Peer& ender = viewerEnds ? *v : *s;
        Peer& other = viewerEnds ? *s : *v;

        // The last bytes arrive before the end; the other direction stays open.
        ender.send("last words");
        ender.shutdownWrite();
        EXPECT_EQ(other.receive(10), "last words");
        // Here "closed" means the end of the incoming stream; this peer can still send, as the
        // reply shows.
        EXPECT_EQ(other.ending(), "closed");
        other.send("a reply");
        EXPECT_EQ(ender.receive(7), "a reply");
        // One finished direction is not enough to end a session; it counts until the second one
        // ends as well.
        EXPECT_EQ(repeater->activeSessions(), 1);

        other.close();
        EXPECT_EQ(ender.ending(), "closed");
        EXPECT_TRUE(eventually([&] { return repeater->activeSessions() == 0; }));
    }
}

TEST_F(RepeaterTest, ClosingOneSideClosesTheOther) {
    start();
    for (const bool viewerCloses : {true, false}) {
        SCOPED_TRACE(viewerCloses ? "viewer closes" : "server closes");
        auto v = viewer("32");
        auto s = server("32");
        ASSERT_TRUE(eventually([&] { return repeater->activeSessions() == 1; }));
        Peer& closer = viewerCloses ? *v : *s;
        Peer& other = viewerCloses ? *s : *v;

        closer.close();
        EXPECT_EQ(other.ending(), "closed");
        // The other side carrying on writing does not keep the session alive: the closed
        // socket fails the relay's next write.
        EXPECT_TRUE(eventually([&] {
            // Uses trySend() and ignores its result, since failing is expected once the relay has
            // closed; send() would record a test failure. Each poll writes again until the session
            // is gone.
            other.trySend("still there?");
            return repeater->activeSessions() == 0;
        }));
    }
}

TEST_F(RepeaterTest, RespectsTheSessionBound) {
    RepeaterOptions options;
    options.maxSessions = 1;
    start(options);
    auto v1 = viewer("1");
    auto s1 = server("1");
    ASSERT_TRUE(eventually([&] { return repeater->activeSessions() == 1; }));

    auto v2 = viewer("2");
    // The viewer must be waiting first, so that the server is the one whose arrival would make a
    // second session and is refused.
    ASSERT_TRUE(eventually([&] { return repeater->waitingConnections() == 1; }));
    auto refused = server("2");
    EXPECT_EQ(refused->ending(), "closed");
    EXPECT_EQ(repeater->activeSessions(), 1);
    EXPECT_EQ(repeater->waitingConnections(), 1);  // the viewer keeps waiting

    v1->close();
    s1->close();
    // The slot has to be free before the next server arrives, or it would be refused like the last
    // one.
    ASSERT_TRUE(eventually([&] { return repeater->activeSessions() == 0; }));
    auto s2 = server("2");
    ASSERT_TRUE(eventually([&] { return repeater->activeSessions() == 1; }));
    expectRelayed(*v2, *s2, "2");
}

TEST_F(RepeaterTest, RespectsTheBoundOnUnpairedConnections) {
    RepeaterOptions options;
    options.maxWaiting = 2;
    start(options);
    auto waiting = viewer("1");
    auto silent = connect(true);  // counts while its block is still missing
    EXPECT_EQ(silent->receive(kGreeting.size()), kGreeting);
    // One and not two: the silent connection has sent no ID and is missing from this count, yet it
    // takes one of the two places under maxWaiting.
    ASSERT_TRUE(eventually([&] { return repeater->waitingConnections() == 1; }));

    Peer turnedAway(repeater->viewerPort());
    EXPECT_EQ(turnedAway.ending(), "closed");  // closed without a greeting

    waiting->close();
    // The repeater has to notice the close before a place is free. The silent connection still
    // holds the other, so the next viewer is the second of two.
    ASSERT_TRUE(eventually([&] { return repeater->waitingConnections() == 0; }));
    Peer admitted(repeater->viewerPort());
    EXPECT_EQ(admitted.receive(kGreeting.size()), kGreeting);
}

TEST_F(RepeaterTest, StopClosesEveryConnection) {
    start();
    auto v = viewer("8");
    auto s = server("8");
    auto waiting = server("9");
    auto handshaking = connect(true);
    // Having the greeting proves that the repeater has accepted this connection, so stop() meets
    // one in each state: paired, waiting and still without a block.
    EXPECT_EQ(handshaking->receive(kGreeting.size()), kGreeting);
    ASSERT_TRUE(eventually([&] { return repeater->activeSessions() == 1; }));
    ASSERT_TRUE(eventually([&] { return repeater->waitingConnections() == 1; }));

    repeater->stop();
    EXPECT_EQ(v->ending(), "closed");
    EXPECT_EQ(s->ending(), "closed");
    EXPECT_EQ(waiting->ending(), "closed");
    EXPECT_EQ(handshaking->ending(), "closed");
}

// With the broker's records the repeater pairs an ID only when a supporter was given it for
// one of this repeater's names, and each such assignment once: every stranger is closed at
// once, on either side, the assigned pair goes through, and only a new assignment (a supporter
// who asked again) pairs the ID again.
TEST_F(RepeaterTest, WithRecordsPairsOnlyIdsAssignedToItAndEachAssignmentOnce) {
    testing_support::TempDir dir;
    RepeaterOptions options;
    options.database = (dir.path() / "records.db").string();
    options.names = {"192.0.2.7", "repeater.example.test"};
    servers::ConnectionRecords records(options.database);
    // An ID handed out to a supported person, and given to a supporter for `repeaterName`.
    auto handOut = [&](const std::string& repeaterName) {
        const std::string id =
            records.allocateId("2.5", "pc", "127.0.0.1", servers::recordTime()).value_or("");
        if (!repeaterName.empty()) {
            EXPECT_TRUE(records.assignRepeater(id, repeaterName, "", "", "desk", "127.0.0.1",
                                               servers::recordTime()));
        }
        return id;
    };
    const std::string assigned = handOut("Repeater.Example.TEST");
    const std::string deleted = handOut("repeater.example.test");
    records.deleteId(deleted, "closed by the supporter", "127.0.0.1", servers::recordTime());
    start(options);

    struct Case {
        const char* name;
        std::string id;
    };
    const Case strangers[] = {
        {"never handed out", "123456789"},
        {"no supporter asked", handOut("")},
        {"assigned to another repeater", handOut("other.example.test")},
        {"deleted", deleted},
    };
    for (const Case& c : strangers) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(viewer(c.id)->ending(), "closed");
        EXPECT_EQ(server(c.id)->ending(), "closed");
    }
    EXPECT_EQ(repeater->waitingConnections(), 0);

    auto v = viewer(assigned);
    auto s = server(assigned);
    ASSERT_TRUE(eventually([&] { return repeater->activeSessions() == 1; }));
    expectRelayed(*v, *s, "assigned");
    v->close();
    s->close();
    ASSERT_TRUE(eventually([&] { return repeater->activeSessions() == 0; }));

    // Used once: a viewer that waits with the ID afterwards, and the partner's server coming
    // back with it, are closed instead of joined.
    EXPECT_EQ(viewer(assigned)->ending(), "closed");
    EXPECT_EQ(server(assigned)->ending(), "closed");
    EXPECT_EQ(repeater->pairsMade(), 1);
    EXPECT_EQ(repeater->refusedConnections(), 10);

    // The repeater's end record is written before the next request begins a session.
    ASSERT_TRUE(eventually([&] {
        for (const servers::SessionRecord& s : records.sessions(10))
            if (s.partnerId == assigned && s.ended) return true;
        return false;
    }));
    ASSERT_TRUE(records.assignRepeater(assigned, "repeater.example.test", "", "", "desk",
                                       "127.0.0.1", servers::recordTime()));
    auto v2 = viewer(assigned);
    auto s2 = server(assigned);
    ASSERT_TRUE(eventually([&] { return repeater->activeSessions() == 1; }));
    expectRelayed(*v2, *s2, "asked again");
    EXPECT_EQ(repeater->pairsMade(), 2);
}

TEST_F(RepeaterTest, ReportsAddressesItCannotListenOn) {
    start();
    RepeaterOptions taken;
    taken.serverPort = repeater->serverPort();
    RepeaterOptions invalid;
    // The last part exceeds 255, so this is no IPv4 address and fails before any port matters.
    invalid.bindAddress = "127.0.0.300";
    EXPECT_EQ(testing_support::thrownMessage([&] { Repeater second(taken); }),
              "Cannot listen on 127.0.0.1 port " + std::to_string(repeater->serverPort()));
    EXPECT_EQ(testing_support::thrownMessage([&] { Repeater bad(invalid); }),
              "Invalid bind address 127.0.0.300");
}

}  // namespace
