/*
 * Runs net::TcpClient over real loopback connections, so buffering, time-outs and closing are
 * checked against the kernel's own behaviour. A Listener supplies a port; the fixture connects one
 * client to it, accepts the other end and hands that to a second TcpClient, so what one side
 * writes the other must read. The tests outside the fixture set up their own connection or make
 * connect fail. Errors are compared as text through thrownMessage, which makes the exact wording
 * part of the contract. Since TCP may deliver a write in pieces, tests that need a certain number
 * of buffered bytes wait in a loop.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/net/TcpClient.h"
#include "support/TestSupport.h"

namespace {

using testing_support::thrownMessage;

// A listening socket on a loopback address and a port the system picks.
class Listener {
public:
    // A failing step does not throw: it returns with m_port still 0, and ok() then reports false.
    // Check ok() before relying on port().
    explicit Listener(int family = AF_INET, int backlog = 8) {
        m_fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage address{};
        socklen_t size = 0;
        // The port field stays 0 from the value-initialised storage, which asks the kernel to
        // choose a free port at bind. Tests running side by side therefore do not compete for a
        // fixed number.
        if (family == AF_INET6) {
            auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
            in6.sin6_family = AF_INET6;
            in6.sin6_addr = in6addr_loopback;
            size = sizeof in6;
        } else {
            auto& in4 = reinterpret_cast<sockaddr_in&>(address);
            in4.sin_family = AF_INET;
            in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            size = sizeof in4;
        }
        // The order matters: getsockname can only report the chosen port after bind. It also
        // overwrites both address and size, which bind has used by then.
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(m_fd, backlog) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            return;
        }
        m_port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                                          : reinterpret_cast<sockaddr_in&>(address).sin_port);
    }
    ~Listener() { close(); }
    // Resetting m_fd makes a second call harmless, so the destructor may follow an explicit close.
    // m_port is kept, so port() and ok() still answer as before.
    void close() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }
    bool ok() const { return m_port != 0; }
    int port() const { return m_port; }
    // The next connection, or -1 after 5 s.
    int accept() {
        // The poll bounds the wait, as accept4 on this blocking socket could hang the test run.
        // After close() the descriptor is -1, which poll ignores, so the call waits the full 5 s
        // and returns -1.
        pollfd entry{m_fd, POLLIN, 0};
        if (::poll(&entry, 1, 5000) != 1) return -1;
        return ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    }

private:
    int m_fd = -1;
    int m_port = 0;
};

// A connected client and the server end of its connection, also as a TcpClient.
class TcpClientTest : public ::testing::Test {
protected:
    // One thread is enough here: the kernel completes the handshake for a listening socket, so
    // connect() returns before accept() is called. If an ASSERT in this method fails, GoogleTest
    // does not run the test body.
    void SetUp() override {
        ASSERT_TRUE(m_listener.ok());
        client.setHost("127.0.0.1");
        client.setPort(m_listener.port());
        client.setReadTimeoutMs(5000);
        client.connect();
        int fd = m_listener.accept();
        ASSERT_GE(fd, 0);
        server.adopt(fd);
    }

    Listener m_listener;
    net::TcpClient client;
    net::TcpClient server;
};

// Turns the byte vectors of readBytes into strings, so they can be compared with literals.
std::string text(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

TEST(TcpClientConnectTest, RefusedConnectionHasAReadableMessage) {
    Listener listener;
    ASSERT_TRUE(listener.ok());
    const int port = listener.port();
    listener.close();  // nothing listens on the port any more

    net::TcpClient client;
    client.setHost("127.0.0.1");
    client.setPort(port);
    // After the failed connect the client must count as unconnected, and a write reports that
    // state instead of repeating the refusal.
    EXPECT_EQ(thrownMessage([&] { client.connect(); }), "Connection refused");
    EXPECT_FALSE(client.connected());
    EXPECT_EQ(thrownMessage([&] { client.write("x"); }), "Not connected.");
}

TEST(TcpClientConnectTest, ConnectTimesOutWhenTheListenerTakesNoMore) {
    // With a backlog of 0 the kernel queues one connection and then drops further attempts.
    Listener listener(AF_INET, 0);
    ASSERT_TRUE(listener.ok());
    std::vector<std::unique_ptr<net::TcpClient>> clients;
    std::string failure;
    // How many attempts succeed before the queue is full is left open; the loop stops at the first
    // failure. thrownMessage gives "<no exception>" on success, which is cleared to keep the loop
    // going. If all eight connect, failure stays empty and the final check fails.
    for (int i = 0; i < 8 && failure.empty(); ++i) {
        auto client = std::make_unique<net::TcpClient>();
        client->setHost("127.0.0.1");
        client->setPort(listener.port());
        client->setConnectTimeoutMs(150);
        failure = thrownMessage([&] { client->connect(); });
        if (failure == "<no exception>") failure.clear();
        // The clients are kept alive until the end of the test, because destroying one could end
        // its connection while the queue is meant to stay full.
        clients.push_back(std::move(client));
    }
    EXPECT_EQ(failure, "Connect timed out.");
}

TEST(TcpClientConnectTest, WrongFamilyForALiteralIsANameError) {
    net::TcpClient client;
    client.setHost("127.0.0.1");
    client.setPort(1);
    client.setIpVersion(net::IpVersion::V6);
    // The mismatch is found when the literal is looked up, so nothing has to listen on port 1.
    EXPECT_EQ(thrownMessage([&] { client.connect(); }),
              "Address family for hostname not supported");
}

TEST(TcpClientConnectTest, ConnectsOverIpv6Loopback) {
    Listener listener(AF_INET6);
    // A machine without IPv6 loopback cannot bind the address, which says nothing about the
    // client, so the test is skipped and not failed.
    if (!listener.ok()) GTEST_SKIP() << "no IPv6 loopback";
    net::TcpClient client;
    client.setHost("::1");
    client.setPort(listener.port());
    client.setIpVersion(net::IpVersion::V6);
    client.connect();
    net::TcpClient server;
    server.adopt(listener.accept());

    EXPECT_EQ(client.peerAddress(), "::1");
    server.writeLine("Welcome");
    EXPECT_EQ(client.readLine(), "Welcome");
}

TEST_F(TcpClientTest, ReadExactJoinsBufferedAndLaterBytes) {
    server.write("abc");
    ASSERT_TRUE(client.waitForData(5000));
    EXPECT_EQ(text(client.readBytes(2)), "ab");  // "c" may stay buffered
    server.write("defg");
    server.write("hi");
    // The seven bytes are the "c" left by the first read, four from "defg" and two from "hi".
    // readBytes has to wait until all are there and keep their order across the three writes.
    EXPECT_EQ(text(client.readBytes(7)), "cdefghi");
    EXPECT_EQ(client.available(), 0u);
}

TEST_F(TcpClientTest, ReadExactOfALargeBlockWrittenInPieces) {
    std::vector<uint8_t> sent(3 * 1024 * 1024 + 17);
    // The i / 251 term stops the pattern from repeating every 256 bytes: byte 0 is 0, but byte 256
    // is 1792 + 1, which is 1 after the cast. A lost block of 256 bytes would therefore show.
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 7 + i / 251);
    // Writing needs its own thread, since a block this large can fill the socket buffers and block
    // until the client reads. The last of the 32 pieces has 45745 bytes, hence the std::min. The
    // jthread is declared after sent and so joins before sent is destroyed.
    std::jthread writer([&] {
        for (size_t at = 0; at < sent.size(); at += 100000) {
            server.write(sent.data() + at, std::min<size_t>(100000, sent.size() - at));
        }
    });
    std::vector<uint8_t> head = client.readBytes(5);  // leaves the rest partly buffered
    std::vector<uint8_t> rest = client.readBytes(sent.size() - 5);
    head.insert(head.end(), rest.begin(), rest.end());
    EXPECT_TRUE(head == sent);
}

TEST_F(TcpClientTest, ReadExactTimesOut) {
    client.setReadTimeoutMs(50);
    server.write("ab");
    // Two of the three bytes do arrive, so this shows that a partial block ends in the time-out
    // error and is not returned short.
    EXPECT_EQ(thrownMessage([&] { client.readBytes(3); }), "Read timed out.");
}

TEST_F(TcpClientTest, PeerCloseIsSeenAfterTheBufferedBytes) {
    server.write("xy");
    server.close();
    ASSERT_TRUE(client.waitForData(5000));
    EXPECT_TRUE(client.connected());  // "xy" still to be read
    EXPECT_EQ(text(client.readBytes(2)), "xy");
    EXPECT_FALSE(client.connected());
    // Once the buffer is empty, all three ways of reading report the close, and none of them
    // returns as if it had merely timed out.
    EXPECT_EQ(thrownMessage([&] { client.readBytes(1); }), "Connection Closed Gracefully.");
    EXPECT_EQ(thrownMessage([&] { client.waitForData(10); }), "Connection Closed Gracefully.");
    EXPECT_EQ(thrownMessage([&] { client.readLine(10); }), "Connection Closed Gracefully.");
}

TEST_F(TcpClientTest, WaitForDataReportsArrival) {
    // Running out of time is an ordinary false here, not an exception as with readBytes. A time of
    // 0 only looks and does not wait.
    EXPECT_FALSE(client.waitForData(0));
    EXPECT_FALSE(client.waitForData(20));
    EXPECT_EQ(client.available(), 0u);
    server.write("12345");
    EXPECT_TRUE(client.waitForData(5000));
    while (client.available() < 5) ASSERT_TRUE(client.waitForData(5000));
    EXPECT_EQ(client.available(), 5u);
    EXPECT_TRUE(client.waitForData(0));  // bytes are buffered
}

TEST_F(TcpClientTest, WaitForMoreDataLooksPastBufferedBytes) {
    server.write("ab");
    ASSERT_TRUE(client.waitForMoreData(5000));
    while (client.pending() < 2) ASSERT_TRUE(client.waitForMoreData(5000));
    // Unlike waitForData, buffered bytes do not count: only new ones end the wait.
    EXPECT_FALSE(client.waitForMoreData(20));
    server.write("cde");
    EXPECT_TRUE(client.waitForMoreData(5000));
    while (client.pending() < 5) ASSERT_TRUE(client.waitForMoreData(5000));
    EXPECT_EQ(text(client.readBytes(5)), "abcde");
    EXPECT_EQ(client.pending(), 0u);

    // A peer that has gone ends the wait at once, without an exception.
    server.write("f");
    server.close();
    // The "f" and the close may be noticed in one wait or in two, so the loop accepts either. The
    // limit of 60 s is far longer than the test should take, so a missed close would stand out.
    while (client.waitForMoreData(60000)) {
    }
    EXPECT_EQ(client.pending(), 1u);
    EXPECT_TRUE(client.connected());  // "f" still to be read
    EXPECT_EQ(text(client.readBytes(1)), "f");
    EXPECT_FALSE(client.waitForMoreData(60000));
    EXPECT_FALSE(client.connected());
    client.close();
    // After the client's own close the answer is still false, whereas readBytes throws "Not
    // connected." in that state.
    EXPECT_FALSE(client.waitForMoreData(60000));
}

TEST_F(TcpClientTest, ReadLineSplitsAtLineFeedsAndKeepsPartialLines) {
    // The first line loses its CR as well as its LF, the second LF gives an empty line, and "wor"
    // has no end yet. The time-outs below return nullopt and must leave "wor" buffered for the
    // next call.
    server.write("hello\r\n\nwor");
    EXPECT_EQ(client.readLine(), "hello");
    EXPECT_EQ(client.readLine(), "");
    EXPECT_EQ(client.readLine(30), std::nullopt);
    EXPECT_EQ(client.readLine(0), std::nullopt);
    server.write("ld\r");
    EXPECT_EQ(client.readLine(30), std::nullopt);  // a CR alone ends nothing
    server.write("\nnext\n");
    // The line was put together from "wor", "ld\r" and "\n", so the CR is dropped even though its
    // LF came in a later write.
    EXPECT_EQ(client.readLine(), "world");
    EXPECT_EQ(client.readLine(), "next");

    client.writeLine("answer");
    EXPECT_EQ(server.readLine(), "answer");
}

TEST_F(TcpClientTest, ReadLineMixesWithExactReads) {
    server.write("AB12\nrest");
    // Both kinds of read draw on the same buffer: each must start at the byte where the one before
    // it stopped, or "12" or "rest" would lose characters.
    EXPECT_EQ(text(client.readBytes(2)), "AB");
    EXPECT_EQ(client.readLine(), "12");
    EXPECT_EQ(text(client.readBytes(4)), "rest");
}

TEST_F(TcpClientTest, LongLinesAreRefused) {
    // The limit counts the text without its line end: eight characters pass with CR LF, ten bytes
    // in all, as well as with a bare LF. Nine characters are one too many.
    client.setMaxLineLength(8);
    server.write("12345678\r\n12345678\n");
    EXPECT_EQ(client.readLine(), "12345678");
    EXPECT_EQ(client.readLine(), "12345678");

    server.write("123456789\r\n");
    EXPECT_EQ(thrownMessage([&] { client.readLine(); }), "Max line length exceeded.");
}

TEST_F(TcpClientTest, ALineWithoutEndFailsOnceLongerThanTheLimit) {
    // The error comes as soon as the limit is passed, not after the time-out with the whole
    // stream buffered.
    client.setMaxLineLength(1000);
    const std::string endless(200000, 'x');
    std::jthread writer([&] { server.write(endless); });
    const auto started = std::chrono::steady_clock::now();
    // The 60 s allowed here are twice the 30 s checked below, so an error raised only when the
    // time runs out would fail the test.
    EXPECT_EQ(thrownMessage([&] { client.readLine(60000); }), "Max line length exceeded.");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    client.close();  // lets the writer finish
}

TEST_F(TcpClientTest, CloseFromAnotherThreadEndsABlockedRead) {
    // The read time-out is longer than the 10 s allowed below, so a read that ended by timing out
    // could not pass.
    client.setReadTimeoutMs(20000);
    std::atomic<bool> reading{false};
    std::string message;
    std::jthread reader([&] {
        reading = true;
        message = thrownMessage([&] { client.readBytes(1); });
    });
    while (!reading) std::this_thread::yield();
    // Give the reader time to block in the read; the outcome is the same if it has not yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto started = std::chrono::steady_clock::now();
    client.close();
    // message is a plain string written by the reader thread; it may only be read after the join.
    reader.join();
    EXPECT_EQ(message, "Not connected.");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_FALSE(client.connected());
    EXPECT_EQ(client.available(), 0u);
}

// Unlike a close by the peer, which leaves received bytes readable, the client's own close drops
// them at once.
TEST_F(TcpClientTest, CloseDiscardsBufferedInput) {
    server.write("abc");
    ASSERT_TRUE(client.waitForData(5000));
    client.close();
    EXPECT_EQ(client.available(), 0u);
    EXPECT_EQ(thrownMessage([&] { client.readBytes(1); }), "Not connected.");
}

TEST_F(TcpClientTest, WriteToAClosedPeerFailsWithoutASignal) {
    server.close();
    std::string message = "<no exception>";
    // The first writes may still be accepted; the reset shows up on a later one.
    for (int i = 0; i < 100 && message == "<no exception>"; ++i) {
        message = thrownMessage([&] { client.write(std::string(1000, 'z')); });
    }
    // Which of the two errors appears depends on when the reset arrives relative to the write.
    // Reaching this line is part of the check too, because an unhandled SIGPIPE would end the
    // whole test process.
    EXPECT_TRUE(message == "Broken pipe" || message == "Connection reset by peer") << message;
}

}  // namespace
