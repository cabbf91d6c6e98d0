// The encryption layer between the product's viewer transport and the product's server side
// (rfb::DsmServer, as the DSM helper uses it) over loopback TCP: version 2's records with a
// relay in the middle that alters the stream, and the original layer with a viewer that does
// not take the offer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/rsa.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto/Aes.h"
#include "core/crypto/Rsa.h"
#include "core/net/TcpClient.h"
#include "core/rfb/DsmServer.h"
#include "core/rfb/RecordLayer.h"
#include "core/rfb/Transport.h"
#include "core/util/Errors.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kTimeoutMs = 10000;
constexpr size_t kGreetingSize = 270 + 4 + 12;  // key blob, parameters, version block
constexpr size_t kReplySize = 256 + 4;          // sealed key, parameters (no signature here)

Bytes pattern(size_t n, uint32_t seed) {
    Bytes out(n);
    for (uint8_t& b : out) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<uint8_t>(seed >> 16);
    }
    return out;
}

// A listening socket on 127.0.0.1 on a port the system picks.
class Listener {
public:
    Listener() : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(m_fd, 1) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw std::runtime_error("cannot listen on loopback");
        }
        m_port = ntohs(addr.sin_port);
    }
    ~Listener() { ::close(m_fd); }
    int port() const { return m_port; }
    // The next connection, or -1 when none came within the time-out.
    int accept() const {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, kTimeoutMs) <= 0) return -1;
        return ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    }

private:
    int m_fd;
    int m_port = 0;
};

// The server side with rfb::DsmServer on a thread of its own: the greeting, the viewer's reply,
// then the script. The result is "ok" or what ended the script.
class DsmPeer {
public:
    explicit DsmPeer(std::function<void(DsmPeer&)> script)
        : m_thread([this, script = std::move(script)] {
              std::string result = "ok";
              try {
                  const int fd = m_listener.accept();
                  if (fd < 0) throw std::runtime_error("no connection");
                  sock.adopt(fd);
                  sock.setReadTimeoutMs(kTimeoutMs);
                  sock.write(dsm.greeting("RFB 003.008\n"));
                  dsm.acceptReply(sock.readBytes(dsm.replySize()));
                  script(*this);
              } catch (const std::exception& e) {
                  result = e.what();
              }
              std::scoped_lock lock(m_lock);
              m_result = result;
          }) {}
    ~DsmPeer() {
        sock.close();
        if (m_thread.joinable()) m_thread.join();
    }

    int port() const { return m_listener.port(); }
    void send(const Bytes& plain) {
        Bytes wire;
        dsm.encryptor()->seal(plain.data(), plain.size(), wire);
        sock.write(wire);
    }
    Bytes receive(size_t n) {
        while (m_in.size() < n) {
            if (!sock.waitForData(kTimeoutMs)) throw std::runtime_error("timed out");
            const Bytes wire = sock.readBytes(sock.available());
            dsm.decryptor()->open(wire.data(), wire.size(), m_in);
        }
        Bytes out(m_in.begin(), m_in.begin() + static_cast<long>(n));
        m_in.erase(m_in.begin(), m_in.begin() + static_cast<long>(n));
        return out;
    }
    std::string result() {
        if (m_thread.joinable()) m_thread.join();
        std::scoped_lock lock(m_lock);
        return m_result;
    }

    rfb::DsmServer dsm{{}};
    net::TcpClient sock;

private:
    Listener m_listener;
    Bytes m_in;
    std::mutex m_lock;
    std::string m_result;
    std::jthread m_thread;  // last: started once the members above exist
};

// Passes one connection on to the peer and keeps what crossed it. From the first record after
// the greeting on, every record towards the viewer goes through alter, which writes what the
// viewer gets instead; when it answers false the relay closes both sides after sending that.
class Relay {
public:
    using Alter = std::function<bool(size_t index, const Bytes& record, Bytes& out)>;

    Relay(int peerPort, Alter alter)
        : m_alter(std::move(alter)), m_thread([this, peerPort] { run(peerPort); }) {}
    ~Relay() { m_thread.join(); }
    int port() const { return m_listener.port(); }
    // Everything the viewer sent and everything the peer sent, as it was on the wire.
    Bytes fromViewer() {
        std::scoped_lock lock(m_lock);
        return m_up;
    }
    Bytes fromPeer() {
        std::scoped_lock lock(m_lock);
        return m_down;
    }

private:
    static void sendAll(int fd, const Bytes& b) {
        for (size_t at = 0; at < b.size();) {
            const ssize_t n = ::send(fd, b.data() + at, b.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return;
            at += static_cast<size_t>(n);
        }
    }

    void run(int peerPort) {
        const int viewer = m_listener.accept();
        const int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(peerPort));
        if (viewer >= 0 && ::connect(peer, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            pass(viewer, peer);
        }
        if (viewer >= 0) ::close(viewer);
        ::close(peer);
    }

    void pass(int viewer, int peer) {
        Bytes pending;  // from the peer, not yet passed on
        size_t passed = 0, records = 0;
        uint8_t buf[65536];
        for (;;) {
            pollfd p[2] = {{viewer, POLLIN, 0}, {peer, POLLIN, 0}};
            if (::poll(p, 2, kTimeoutMs) <= 0) return;
            if (p[0].revents != 0) {
                const ssize_t n = ::recv(viewer, buf, sizeof buf, 0);
                if (n <= 0) return;
                {
                    std::scoped_lock lock(m_lock);
                    m_up.insert(m_up.end(), buf, buf + n);
                }
                sendAll(peer, Bytes(buf, buf + n));
            }
            if (p[1].revents == 0) continue;
            const ssize_t n = ::recv(peer, buf, sizeof buf, 0);
            if (n <= 0) return;
            {
                std::scoped_lock lock(m_lock);
                m_down.insert(m_down.end(), buf, buf + n);
            }
            pending.insert(pending.end(), buf, buf + n);
            if (passed < kGreetingSize) {
                const size_t part = std::min(kGreetingSize - passed, pending.size());
                sendAll(viewer, Bytes(pending.begin(), pending.begin() + static_cast<long>(part)));
                pending.erase(pending.begin(), pending.begin() + static_cast<long>(part));
                passed += part;
            }
            while (pending.size() >= 4) {
                const size_t whole = 4 + (size_t{pending[0]} << 24 | size_t{pending[1]} << 16 |
                                          size_t{pending[2]} << 8 | pending[3]);
                if (pending.size() < whole) break;
                const Bytes record(pending.begin(), pending.begin() + static_cast<long>(whole));
                pending.erase(pending.begin(), pending.begin() + static_cast<long>(whole));
                Bytes out;
                const bool goOn = m_alter(records++, record, out);
                sendAll(viewer, out);
                if (!goOn) return;
            }
        }
    }

    Alter m_alter;
    Listener m_listener;
    std::mutex m_lock;
    Bytes m_up;
    Bytes m_down;
    std::jthread m_thread;  // last
};

// The viewer's end: the product's transport through the relay, after the layer's handshake.
struct Viewer {
    explicit Viewer(int port) {
        sock.setHost("127.0.0.1");
        sock.setPort(port);
        sock.setReadTimeoutMs(kTimeoutMs);
        sock.connect();
        version = transport.secureHandshake();
    }
    net::TcpClient sock;
    rfb::Transport transport{&sock};
    std::string version;
};

Bytes readFrom(rfb::Transport& t, size_t n) {
    Bytes out(n);
    t.readBytes(out.data(), n);
    return out;
}

// Version 2 end to end: writes of every size pass both ways, in order, and the same plaintext
// looks different on the wire in the two directions.
TEST(DsmLayerTest, RecordsCarryASessionBothWaysUnderKeysOfTheirOwn) {
    const Bytes same = pattern(1000, 1);
    const std::vector<Bytes> writes = {same, pattern(1, 2), pattern(3 * 1024 * 1024 + 7, 3),
                                       pattern(70000, 4)};
    std::vector<Bytes> atPeer;
    DsmPeer peer([&](DsmPeer& p) {
        for (const Bytes& w : writes) p.send(w);
        for (const Bytes& w : writes) atPeer.push_back(p.receive(w.size()));
    });
    Relay relay(peer.port(), [](size_t, const Bytes& record, Bytes& out) {
        out = record;
        return true;
    });
    {
        Viewer viewer(relay.port());
        EXPECT_EQ(viewer.version, "RFB 003.008\n");
        EXPECT_TRUE(viewer.transport.recordLayer());
        // Written while reading, so that neither side waits for the other to read.
        std::jthread writer([&] {
            for (const Bytes& w : writes) viewer.transport.write(w, -1, true);
        });
        for (const Bytes& w : writes) EXPECT_TRUE(readFrom(viewer.transport, w.size()) == w);
        writer.join();
        EXPECT_EQ(peer.result(), "ok");
    }
    EXPECT_TRUE(peer.dsm.recordLayer());
    EXPECT_TRUE(atPeer == writes);

    // The first record each way holds the same 1000 bytes.
    const Bytes up = relay.fromViewer(), down = relay.fromPeer();
    ASSERT_GT(up.size(), kReplySize + 1020);
    ASSERT_GT(down.size(), kGreetingSize + 1020);
    const Bytes upRecord(up.begin() + kReplySize, up.begin() + kReplySize + 1020);
    const Bytes downRecord(down.begin() + kGreetingSize, down.begin() + kGreetingSize + 1020);
    EXPECT_EQ(Bytes(upRecord.begin(), upRecord.begin() + 4), (Bytes{0, 0, 0x03, 0xF8}));
    EXPECT_EQ(Bytes(downRecord.begin(), downRecord.begin() + 4), (Bytes{0, 0, 0x03, 0xF8}));
    size_t equal = 0;
    for (size_t i = 4; i < upRecord.size(); ++i) equal += upRecord[i] == downRecord[i];
    EXPECT_LT(equal, 30u) << "of 1016 ciphertext and tag bytes";
    EXPECT_EQ(std::search(down.begin(), down.end(), same.begin(), same.begin() + 16), down.end());
}

// A relay that changes the partner's records: the viewer reads what came before the changed
// record and then ends with the user's text, never with a byte of the changed record.
TEST(DsmLayerTest, AChangedStreamEndsTheSessionWithItsText) {
    struct Case {
        const char* name;
        Relay::Alter alter;
        size_t recordsRead;
    };
    auto held = std::make_shared<Bytes>();
    const Case cases[] = {
        {"byte flipped",
         [](size_t i, const Bytes& r, Bytes& out) {
             out = r;
             if (i == 1) out[10] ^= 0x04;
             return true;
         },
         1},
        {"record replayed",
         [](size_t i, const Bytes& r, Bytes& out) {
             out = r;
             if (i == 1) out.insert(out.end(), r.begin(), r.end());
             return true;
         },
         2},
        {"two records swapped",
         [held](size_t i, const Bytes& r, Bytes& out) {
             if (i == 1) {
                 *held = r;
                 return true;
             }
             out = r;
             if (i == 2) out.insert(out.end(), held->begin(), held->end());
             return true;
         },
         1},
        {"record cut short",
         [](size_t i, const Bytes& r, Bytes& out) {
             out = i == 1 ? Bytes(r.begin(), r.begin() + 50) : r;
             return i != 1;
         },
         1},
    };
    const std::vector<Bytes> sent = {pattern(100, 1), pattern(100, 2), pattern(100, 3),
                                     pattern(100, 4)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DsmPeer peer([&](DsmPeer& p) {
            for (const Bytes& s : sent) p.send(s);
            p.receive(1);  // until the viewer has gone
        });
        Relay relay(peer.port(), c.alter);
        Viewer viewer(relay.port());
        ASSERT_TRUE(viewer.transport.recordLayer());
        size_t read = 0;
        try {
            for (; read < sent.size(); ++read) {
                EXPECT_TRUE(readFrom(viewer.transport, 100) == sent[read]);
            }
            ADD_FAILURE() << "the whole stream was read";
        } catch (const util::Error& e) {
            EXPECT_EQ(e.kind(), util::ErrorKind::ProtocolViolation);
            EXPECT_STREQ(e.what(),
                         "The encrypted connection to the partner was changed on the way; the "
                         "session was ended to keep it safe.");
        }
        EXPECT_EQ(read, c.recordsRead);
        EXPECT_EQ(viewer.transport.receivedBytes, c.recordsRead * 100);
        viewer.sock.close();
    }
}

// A viewer of the original plug-in ignores the offer and answers 0: the server keeps AES-OFB
// from the session key and a zero vector both ways.
TEST(DsmLayerTest, ServerKeepsTheOriginalLayerForAViewerThatAnswersZero) {
    const Bytes toViewer = pattern(5000, 5), toServer = pattern(3000, 6);
    Bytes atPeer;
    DsmPeer peer([&](DsmPeer& p) {
        p.send(toViewer);
        atPeer = p.receive(toServer.size());
    });
    net::TcpClient sock;
    sock.setHost("127.0.0.1");
    sock.setPort(peer.port());
    sock.setReadTimeoutMs(kTimeoutMs);
    sock.connect();
    const Bytes blob = sock.readBytes(270);
    const Bytes params = sock.readBytes(4);
    EXPECT_EQ(params, (Bytes{rfb::kDsmSelectorAes256, rfb::kDsmRecordOffer, 0, 0}));
    sock.readBytes(12);
    const Bytes key = pattern(32, 7);
    crypto::Rsa server;
    crypto::loadPublicKeyDer(server, blob);
    Bytes reply;
    ASSERT_EQ(server.encrypt(key, reply, RSA_PKCS1_PADDING), 256);
    reply.insert(reply.end(), {params[0], 0, 0, 0});
    sock.write(reply);

    crypto::AesOfb in(key, Bytes(16, 0)), out(key, Bytes(16, 0));
    EXPECT_TRUE(in.decrypt(sock.readBytes(toViewer.size())) == toViewer);
    sock.write(out.encrypt(toServer));
    EXPECT_EQ(peer.result(), "ok");
    EXPECT_FALSE(peer.dsm.recordLayer());
    EXPECT_TRUE(atPeer == toServer);
}

}  // namespace
