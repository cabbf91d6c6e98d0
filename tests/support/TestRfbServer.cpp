/*
 * Runs scripted RFB sessions for tests, each on its own thread, over connections that are either
 * accepted on a loopback port or opened towards a repeater. A session's reads and writes pass
 * through typed helpers, then the optional DSM cipher, then the raw socket loops, which apply the
 * script's cut, the trickle delay and the read timeout. What the viewer sent and how the session
 * ended are stored under one lock shared with the server object, so tests can wait for a result or
 * copy the records while sessions run. A session publishes its result first and drains its socket
 * afterwards. Destruction stops accepting, aborts the sessions and then joins their threads.
 */
#include "support/TestRfbServer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/rfb/ClientMessages.h"
#include "support/TestRfbServerSession.h"

namespace testing_support {

namespace detail {

// Most significant byte first, as RFB sends integers: 0x1234 becomes 0x12, 0x34.
void putU16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

void putU32(std::vector<uint8_t>& b, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
}

void putU64(std::vector<uint8_t>& b, uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
}

// A 32-bit byte count followed by the text without a terminator, so "cut" takes 7 bytes: 0, 0, 0,
// 3 and the three letters.
void putText(std::vector<uint8_t>& b, const std::string& text) {
    putU32(b, static_cast<uint32_t>(text.size()));
    b.insert(b.end(), text.begin(), text.end());
}

// Always 16 bytes: the code (4), the vendor (4) and the name (8). Shorter strings are padded with
// zeros and longer ones cut, which keeps a list of capabilities aligned.
void putCapability(std::vector<uint8_t>& b, const RfbServerScript::Capability& cap) {
    putU32(b, static_cast<uint32_t>(cap.code));
    std::string vendor = cap.vendor;
    std::string name = cap.name;
    vendor.resize(4, '\0');
    name.resize(8, '\0');
    b.insert(b.end(), vendor.begin(), vendor.end());
    b.insert(b.end(), name.begin(), name.end());
}

// Does no bounds check: the caller must make sure that at + 4 does not exceed the size.
uint32_t getU32(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
           static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

}  // namespace detail

namespace {

using detail::ConnectionClosed;
using detail::dsmKeyPair;
using detail::kRepeaterIdLength;
using detail::ServerError;
using detail::ServerSession;

// Applies to each wait for more bytes, not to a whole message, so a slow but steady sender does
// not run into it.
constexpr int kReadTimeoutMs = 10000;
constexpr int kDrainMs = 3000;
constexpr int kAcceptPollMs = 100;

// Tries the resolved addresses in turn until one accepts, which matters for a host name with both
// IPv6 and IPv4 addresses. The caller owns the descriptor returned.
int connectTo(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
        throw ServerError("cannot resolve " + host);
    }
    int fd = -1;
    for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            ::close(fd);
            // Back to -1 so that the loop goes on to the next address.
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    if (fd < 0) throw ServerError("cannot connect to " + host + ":" + std::to_string(port));
    return fd;
}

// Turns off Nagle's algorithm, so that small writes leave at once instead of waiting for earlier
// ones to be acknowledged.
void setNoDelay(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

namespace detail {

// Turns the outcome into text: "ok", or the message of the exception that ended the script.
// Scripts must throw types derived from std::exception, as anything else would leave this noexcept
// function and terminate the process.
void ServerSession::run() noexcept {
    std::string result;
    try {
        serve();
        result = "ok";
    } catch (const std::exception& e) {
        result = e.what();
    }
    {
        std::scoped_lock lock(m_lock);
        m_result = result;
    }
    // Waiting tests are woken before finish, which may take up to kDrainMs if the viewer does not
    // close.
    m_changed.notify_all();
    finish();
}

// Called from another thread. The flag is set before the shutdown, so that a session woken from a
// blocked socket call finds it. m_fdLock keeps closeSocket from closing the descriptor between the
// check and the shutdown, when its number could already belong to another connection.
void ServerSession::abort() {
    m_stopRequested = true;
    std::scoped_lock lock(m_fdLock);
    if (m_fd >= 0) ::shutdown(m_fd, SHUT_RDWR);
}

void ServerSession::write(const uint8_t* data, size_t n) {
    if (!m_out) {
        sendRaw(data, n);
        return;
    }
    // Encrypts into a separate buffer, since the caller's bytes are const, and in parts so that
    // this buffer stays at kCipherChunk bytes or less.
    while (n > 0) {
        const size_t part = std::min(n, kCipherChunk);
        m_outBuffer.resize(part);
        m_out->apply(data, m_outBuffer.data(), part);
        sendRaw(m_outBuffer.data(), part);
        data += part;
        n -= part;
    }
}

void ServerSession::write(const std::vector<uint8_t>& bytes) { write(bytes.data(), bytes.size()); }

// With framing on, the type byte goes out twice, the first copy being the DSM prefix: type 0 is
// sent as 0, 0. readMessageFromWire expects the same form from the viewer.
void ServerSession::writeMessageType(uint8_t type) {
    const uint8_t doubled[2] = {type, type};
    write(doubled, framingOut() ? 2 : 1);
}

// Writes nothing without framing, so scripts can call it for a rectangle whether or not DSM is in
// use.
void ServerSession::writeRectPayloadLength(int32_t length) {
    if (framingOut()) writeU32(static_cast<uint32_t>(length));
}

std::vector<uint8_t> ServerSession::read(size_t n) {
    std::vector<uint8_t> out(n);
    readInto(out.data(), n);
    return out;
}

// Hands out the messages that enterStreaming set aside before reading new ones, which keeps the
// order of arrival. An empty vector means that the connection has closed.
std::vector<uint8_t> ServerSession::readClientMessage() {
    if (!m_pending.empty()) {
        std::vector<uint8_t> message = std::move(m_pending.front());
        m_pending.pop_front();
        return message;
    }
    return readMessageFromWire();
}

// Looks without waiting. A closed connection counts as pending too, so the read that follows may
// return an empty message.
bool ServerSession::clientMessagePending() {
    if (!m_pending.empty()) return true;
    pollfd p{m_fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// Switches the two directions separately, because the viewer's messages already on their way still
// have the old framing. Output changes right after the notification, input once the viewer's own
// 80 has been read. If 3, 5 and 80 arrive, 3 and 5 are queued for readClientMessage and the 80 is
// consumed here.
void ServerSession::enterStreaming() {
    std::vector<uint8_t> notify = {80, 0, 0, 0};
    if (framingOut()) notify.insert(notify.begin(), 80);
    write(notify);
    // The viewer reads the next server message type once as soon as it has seen the 80.
    m_streamingOut = true;
    for (;;) {
        // Must read from the wire: readClientMessage would keep returning the messages queued
        // below and never reach the socket.
        std::vector<uint8_t> message = readMessageFromWire();
        if (message.empty()) throw ConnectionClosed();
        if (message[0] == 80) break;
        m_pending.push_back(std::move(message));
    }
    m_streamingIn = true;
}

void ServerSession::sendRaw(const uint8_t* data, size_t n) {
    const size_t cut = m_script.cutAfterBytes;
    const bool cutting = cut > 0 && m_socketSent + n >= cut;
    // Shortens the write so that the total stops exactly at the cut. With a cut at 100, 90 bytes
    // already sent and n = 30, 10 more go out before the connection is shut down. Reaching the cut
    // exactly counts as well.
    if (cutting) n = static_cast<size_t>(cut - std::min<uint64_t>(m_socketSent, cut));
    while (n > 0) {
        size_t part = n;
        if (m_trickleMs > 0) {
            part = 1;
            // Sleeps in slices of at most 20 ms so that abort is noticed soon: a delay of 50 ms
            // becomes 20, 20 and 10, before each single byte.
            for (int waited = 0; waited < m_trickleMs && !m_stopRequested; waited += 20) {
                std::this_thread::sleep_for(
                    std::chrono::milliseconds(std::min(20, m_trickleMs - waited)));
            }
        }
        // MSG_NOSIGNAL turns a write to a closed connection into an error, where SIGPIPE would end
        // the test process.
        const ssize_t sent = ::send(m_fd, data, part, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0 || m_stopRequested) throw ConnectionClosed();
        m_socketSent += static_cast<uint64_t>(sent);
        data += sent;
        n -= static_cast<size_t>(sent);
    }
    if (cutting) {
        ::shutdown(m_fd, SHUT_RDWR);
        throw ServerError("cut");
    }
}

void ServerSession::receiveRaw(uint8_t* dst, size_t n) {
    while (n > 0) {
        if (m_stopRequested) throw ConnectionClosed();
        pollfd p{m_fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, kReadTimeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        // nextClientMessage recognises a timeout by this exact text, so the two must stay the
        // same.
        if (ready == 0) throw ServerError("timed out");
        const ssize_t got = ::recv(m_fd, dst, n, 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) throw ConnectionClosed();
        m_socketReceived += static_cast<uint64_t>(got);
        dst += got;
        n -= static_cast<size_t>(got);
    }
}

// Reads n bytes, decrypting them once the DSM layer is up, and records them.
void ServerSession::readInto(uint8_t* dst, size_t n) {
    if (n == 0) return;
    receiveRaw(dst, n);
    if (m_in) m_in->apply(dst, dst, n);
    if (!m_script.recordClientBytes) return;
    std::scoped_lock lock(m_lock);
    // Bytes read before the cipher is set up go to one record and decrypted ones to the other. The
    // lock is needed because tests copy these records from their own threads.
    std::vector<uint8_t>& record = m_in ? m_decrypted : m_plain;
    record.insert(record.end(), dst, dst + n);
}

uint8_t ServerSession::readU8() {
    uint8_t b = 0;
    readInto(&b, 1);
    return b;
}

int32_t ServerSession::readI32() {
    const std::vector<uint8_t> b = read(4);
    return static_cast<int32_t>(getU32(b, 0));
}

void ServerSession::writeI32(int32_t v) { writeU32(static_cast<uint32_t>(v)); }

void ServerSession::writeReason() {
    std::vector<uint8_t> b;
    putText(b, m_script.failureReason);
    write(b);
}

// Returns an empty vector when the connection closes between messages. A close after the first
// byte still throws, since the try block covers that byte alone.
std::vector<uint8_t> ServerSession::readMessageFromWire() {
    uint8_t type = 0;
    try {
        readInto(&type, 1);
    } catch (const ConnectionClosed&) {
        return {};
    }
    if (framingIn()) {
        const uint8_t second = readU8();
        if (second != type) {
            throw ServerError("DSM prefix " + std::to_string(type) + " and message type " +
                              std::to_string(second) + " differ");
        }
    }
    // The parser fetches the rest through readInto, so the body is decrypted and recorded like the
    // type byte.
    return rfb::readClientMessage(type, [this](uint8_t* dst, size_t n) { readInto(dst, n); });
}

// Half-closes and waits for the viewer to close (or a short while) so that it reads
// everything sent: closing with unread input would reset the connection and could drop it.
void ServerSession::finish() {
    ::shutdown(m_fd, SHUT_WR);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDrainMs);
    uint8_t scratch[4096];
    // Input is thrown away in waits of 50 ms, so that an abort or the deadline ends the loop even
    // when the viewer stays silent.
    while (!m_stopRequested && std::chrono::steady_clock::now() < end) {
        pollfd p{m_fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, 50);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        const ssize_t got = ::recv(m_fd, scratch, sizeof scratch, 0);
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) break;
    }
    closeSocket();
}

// Setting -1 under the lock tells a later abort that there is nothing left to shut down.
void ServerSession::closeSocket() {
    std::scoped_lock lock(m_fdLock);
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

}  // namespace detail

// Skips messages until the viewer's FramebufferUpdateRequest (type 3), then sends the smallest
// useful update: one raw rectangle of 1 x 1 at 0,0.
void RfbServerSession::answerFirstUpdateRequest() {
    for (std::vector<uint8_t> m = readClientMessage(); !m.empty() && m[0] != 3;) {
        m = readClientMessage();
    }
    writeMessageType(0);
    writeU8(0);
    writeU16(1);
    for (uint16_t v : {0, 0, 1, 1}) writeU16(v);
    writeU32(0);
    // The payload is 1 x 1 pixel of 4 bytes, so the script must have the viewer on a 32-bit pixel
    // format.
    writeRectPayloadLength(4);
    write(std::vector<uint8_t>{0, 0, 0, 0});
}

void RfbServerSession::waitForViewerToLeave() {
    while (!nextClientMessage().empty()) {
    }
}

// Waits for as long as the viewer stays silent by starting over after each read timeout; other
// errors still end the session.
std::vector<uint8_t> RfbServerSession::nextClientMessage() {
    for (;;) {
        try {
            return readClientMessage();
        } catch (const std::exception& e) {
            if (std::string(e.what()) != "timed out") throw;
        }
    }
}

void RfbServerSession::writeU16(uint16_t v) {
    std::vector<uint8_t> b;
    detail::putU16(b, v);
    write(b);
}

void RfbServerSession::writeU32(uint32_t v) {
    std::vector<uint8_t> b;
    detail::putU32(b, v);
    write(b);
}

// Owns the listener, the sessions and their threads. Sessions keep using the lock and the
// condition variable declared here, so their threads must have ended before these members go.
struct TestRfbServer::Impl {
    explicit Impl(RfbServerScript s) : script(std::move(s)) {
        if (script.dsm) dsmKeyPair();  // generate before any viewer waits for it
    }

    ~Impl() {
        // The listener is joined first, so that no session can be added once the existing ones are
        // aborted.
        listener.request_stop();
        if (listenFd >= 0) ::shutdown(listenFd, SHUT_RDWR);
        if (listener.joinable()) listener.join();
        std::vector<std::jthread> toJoin;
        {
            std::scoped_lock guard(lock);
            for (const std::unique_ptr<ServerSession>& s : sessions) s->abort();
            // The threads are moved out and joined without the lock: a session takes it to store
            // its result, so joining while holding it would deadlock.
            toJoin = std::move(threads);
        }
        toJoin.clear();  // joins
        if (listenFd >= 0) ::close(listenFd);
    }

    // The port in the address stays 0, so the system picks a free one and getsockname reads it
    // back. The accept thread starts once the port is known.
    void listen() {
        listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (listenFd < 0) throw ServerError("cannot create socket");
        const int one = 1;
        ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listenFd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
            ::listen(listenFd, 8) != 0 ||
            ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            throw ServerError("cannot listen on loopback");
        }
        port = ntohs(a.sin_port);
        listener = std::jthread([this](std::stop_token stop) { acceptLoop(stop); });
    }

    void acceptLoop(const std::stop_token& stop) {
        while (!stop.stop_requested()) {
            pollfd p{listenFd, POLLIN, 0};
            if (::poll(&p, 1, kAcceptPollMs) <= 0) continue;
            const int fd = ::accept(listenFd, nullptr, nullptr);
            if (fd < 0) continue;
            // A connection accepted while the server is stopping is closed here, before it becomes
            // a session.
            if (stop.stop_requested()) {
                ::close(fd);
                break;
            }
            startSession(fd);
        }
    }

    // Takes over the descriptor. The lock covers both insertions, so a session and its thread have
    // the same index.
    void startSession(int fd) {
        setNoDelay(fd);
        std::scoped_lock guard(lock);
        sessions.push_back(std::make_unique<ServerSession>(script, fd, lock, changed));
        // The pointer stays valid when the vector grows, because the vector moves the owning
        // pointers and not the sessions.
        ServerSession* session = sessions.back().get();
        threads.emplace_back([session] { session->run(); });
    }

    // The session-th session's data, read under the lock; empty when there is none.
    template <typename T>
    T recorded(size_t session, T ServerSession::*field) const {
        // Copies the field while the lock is held, as the session's thread may still be adding to
        // it.
        std::scoped_lock guard(lock);
        if (session >= sessions.size()) return T{};
        return (*sessions[session]).*field;
    }

    const RfbServerScript script;
    int listenFd = -1;
    int port = 0;
    mutable std::mutex lock;
    std::condition_variable changed;
    // Guarded by lock: sessions in accept order and their threads.
    std::vector<std::unique_ptr<ServerSession>> sessions;
    std::vector<std::jthread> threads;
    std::jthread listener;
};

TestRfbServer::TestRfbServer(RfbServerScript script)
    : m_impl(std::make_unique<Impl>(std::move(script))) {
    // If this throws, the Impl already built is destroyed and closes the socket.
    m_impl->listen();
}

// Connects outwards and runs a single session on that connection; nothing listens, so port() stays
// 0.
TestRfbServer::TestRfbServer(RfbServerScript script, const std::string& repeaterHost,
                             int repeaterPort, const std::string& repeaterId)
    : m_impl(std::make_unique<Impl>(std::move(script))) {
    const int fd = connectTo(repeaterHost, repeaterPort);
    std::string block = "ID:" + repeaterId;
    // The repeater gets a block of fixed length, padded with zeros or cut to fit: the ID 1234
    // gives "ID:1234" and zeros. It is sent before the session exists, so it does not count
    // towards the script's cutAfterBytes.
    block.resize(kRepeaterIdLength, '\0');
    size_t done = 0;
    while (done < block.size()) {
        const ssize_t sent = ::send(fd, block.data() + done, block.size() - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) {
            ::close(fd);
            throw ServerError("cannot send the repeater ID");
        }
        done += static_cast<size_t>(sent);
    }
    m_impl->startSession(fd);
}

TestRfbServer::~TestRfbServer() = default;

int TestRfbServer::port() const { return m_impl->port; }

std::string TestRfbServer::waitForResult(int timeoutMs) {
    return waitForSessionResult(0, timeoutMs);
}

// Sessions are numbered in the order they were accepted, and one that connects during the wait is
// noticed too. At the timeout the text tells a session that has not ended ("still running") from
// one that was never started ("no connection").
std::string TestRfbServer::waitForSessionResult(size_t session, int timeoutMs) {
    std::unique_lock guard(m_impl->lock);
    const bool ended = m_impl->changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
        return session < m_impl->sessions.size() && m_impl->sessions[session]->m_result.has_value();
    });
    if (!ended) return session < m_impl->sessions.size() ? "still running" : "no connection";
    return *m_impl->sessions[session]->m_result;
}

size_t TestRfbServer::sessionCount() const {
    std::scoped_lock guard(m_impl->lock);
    return m_impl->sessions.size();
}

// A copy of what has arrived so far, so it can be taken while the session runs. It stays empty
// when the script does not record client bytes.
std::vector<uint8_t> TestRfbServer::receivedPlain(size_t session) const {
    return m_impl->recorded(session, &ServerSession::m_plain);
}

std::vector<uint8_t> TestRfbServer::receivedDecrypted(size_t session) const {
    return m_impl->recorded(session, &ServerSession::m_decrypted);
}

std::vector<uint8_t> TestRfbServer::sessionKey(size_t session) const {
    return m_impl->recorded(session, &ServerSession::m_sessionKey);
}

std::string TestRfbServer::clientVersion(size_t session) const {
    return m_impl->recorded(session, &ServerSession::m_clientVersion);
}

std::vector<uint8_t> TestRfbServer::dsmKeyBlob() const {
    return m_impl->script.dsm ? dsmKeyPair().blob : std::vector<uint8_t>{};
}

}  // namespace testing_support
