#include "core/net/TcpClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>

#include "core/platform/SystemError.h"

namespace net {
namespace {

constexpr size_t kChunk = 64 * 1024;
// available() and connected() stop pulling when this much input waits unread.
constexpr size_t kMaxPulled = 1024 * 1024;
// A buffer this large is given back once it is empty (after a long report line, say).
constexpr size_t kKeptCapacity = 4 * kChunk;
// Limits each single wait for room in the send buffer, not the whole write: any progress starts a
// fresh 60 seconds.
constexpr int kWriteStallMs = 60000;

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;             // SO_NOSIGPIPE is set on the socket instead
#endif

#ifdef SOCK_CLOEXEC
// Set at creation, so that a fork and exec in another thread cannot inherit the descriptor before
// prepareSocket() runs.
constexpr int kSocketType = SOCK_STREAM | SOCK_CLOEXEC;
#else
constexpr int kSocketType = SOCK_STREAM;  // prepareSocket() sets FD_CLOEXEC
#endif

const char* const kNotConnected = "Not connected.";

void prepareSocket(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    int on = 1;
    // Fails harmlessly on sockets that are not TCP.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
#ifdef SO_NOSIGPIPE
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
}

// Waits for events on fd until the deadline; returns the events seen, 0 on time-out.
template <class Deadline>
short waitFor(int fd, short events, const Deadline& deadline) {
    for (;;) {
        pollfd entry{fd, events, 0};
        // remainingMs() is asked anew each round, so a poll() cut short by a signal continues with
        // only the time left.
        int rc = ::poll(&entry, 1, deadline.remainingMs());
        if (rc > 0) return entry.revents;
        if (rc == 0) return 0;
        // Any non-zero answer sends the caller back to the socket for the real error instead of
        // reporting a time-out.
        if (errno != EINTR) return POLLERR;
    }
}

std::string addressText(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text,
                    sizeof text);
    } else if (address.ss_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text,
                    sizeof text);
    }
    return text;
}

}  // namespace

// A point in time after which waiting ends; "no limit" or "now" as special cases.
class TcpClient::Deadline {
public:
    // ms < 0: no limit; 0: do not wait.
    static Deadline after(int ms) {
        Deadline d;
        d.m_unlimited = ms < 0;
        d.m_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(ms, 0));
        return d;
    }
    // Milliseconds left for poll(): -1 without limit, 0 when passed.
    int remainingMs() const {
        if (m_unlimited) return -1;
        // Rounds up: 0.4 ms left gives 1, because 0 would count as passed and end the wait too
        // early.
        auto left =
            std::chrono::ceil<std::chrono::milliseconds>(m_at - std::chrono::steady_clock::now());
        return static_cast<int>(
            std::clamp<int64_t>(left.count(), 0, std::numeric_limits<int>::max()));
    }

private:
    bool m_unlimited = false;
    std::chrono::steady_clock::time_point m_at;
};

// Registers one operation on the open socket so that close() from another thread defers
// releasing the descriptor until the operation has seen the shutdown.
class TcpClient::SocketUse {
public:
    explicit SocketUse(TcpClient& client) : m_client(client) {
        // Reading the descriptor and counting the use under one lock leaves close() no moment to
        // release it in between.
        std::scoped_lock lock(client.m_useLock);
        m_fd = client.m_fd.load();
        if (m_fd < 0) throw SocketError(kNotConnected);
        ++client.m_uses;
    }
    ~SocketUse() { m_client.release(); }
    SocketUse(const SocketUse&) = delete;
    SocketUse& operator=(const SocketUse&) = delete;
    int fd() const { return m_fd; }
    // True when close() has run since this use began.
    bool aborted() const { return m_client.m_fd.load() != m_fd; }

private:
    TcpClient& m_client;
    // The descriptor stays open while this use lasts, so a socket opened meanwhile gets another
    // number and aborted() can tell the two apart by comparing.
    int m_fd;
};

TcpClient::TcpClient() = default;

TcpClient::~TcpClient() {
    close();
    // Does not wait for running operations, so other threads must be done with the object before
    // it is destroyed.
    std::scoped_lock lock(m_useLock);
    for (int fd : m_closedWhileUsed) ::close(fd);
}

// Overwrites the stored descriptor without closing it, so callers close the old socket first.
void TcpClient::install(int fd) {
    std::scoped_lock lock(m_useLock);
    m_fd = fd;
}

void TcpClient::release() {
    std::vector<int> toClose;
    {
        std::scoped_lock lock(m_useLock);
        // m_uses counts uses of all sockets together, so an old descriptor may also wait for a use
        // of a newer socket. The list is swapped out to close the descriptors outside the lock.
        if (--m_uses == 0) toClose.swap(m_closedWhileUsed);
    }
    for (int fd : toClose) ::close(fd);
}

void TcpClient::close() {
    int fd = -1;
    {
        std::scoped_lock lock(m_useLock);
        // Stored before the shutdown, so that an operation woken by it already finds aborted()
        // true.
        fd = m_fd.exchange(-1);
        m_discardInput = true;
        if (fd < 0) return;
        // Wakes a poll() on this socket in another thread; the descriptor itself stays valid
        // until that thread is done with it.
        ::shutdown(fd, SHUT_RDWR);
        if (m_uses > 0) {
            m_closedWhileUsed.push_back(fd);
            return;
        }
    }
    ::close(fd);
}

void TcpClient::resetInput() {
    // The close() at the start of connect() and adopt() has set this flag; left standing, it would
    // make the next read throw away the first bytes of the new connection.
    m_discardInput = false;
    m_peerClosed = false;
    m_readError.clear();
    m_inPos = m_inEnd = m_lineScanned = 0;
    if (m_in.size() > kKeptCapacity) std::vector<uint8_t>().swap(m_in);
}

void TcpClient::dropInputIfClosed() {
    if (m_discardInput.exchange(false)) resetInput();
}

// Unlike resetInput(), keeps m_peerClosed and m_readError, because the connection is still the
// same one.
void TcpClient::clearInput() {
    m_inPos = m_inEnd = m_lineScanned = 0;
    if (m_in.size() > kKeptCapacity) std::vector<uint8_t>().swap(m_in);
}

void TcpClient::consume(size_t n) {
    m_inPos += n;
    // Counted from m_inPos, so it shrinks as that advances: with 100 bytes scanned, consuming 30
    // leaves 70 and consuming 150 leaves 0.
    m_lineScanned = m_lineScanned > n ? m_lineScanned - n : 0;
    if (m_inPos == m_inEnd) clearInput();
}

void TcpClient::connect() {
    close();
    resetInput();
    if (m_host.empty()) throw SocketError("Host name is empty.");
    if (m_port <= 0 || m_port > 65535) throw SocketError("Invalid port number.");

    addrinfo hints{};
    hints.ai_family = m_ipVersion == IpVersion::V6 ? AF_INET6 : AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(m_host.c_str(), std::to_string(m_port).c_str(), &hints, &found);
    if (rc != 0) {
        throw SocketError(rc == EAI_SYSTEM ? platform::errorText(errno) : ::gai_strerror(rc));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);

    // Starts after name resolution, whose time is therefore not counted, and is shared by all
    // addresses. A setting of 0 is turned into -1, since after(0) would mean not waiting at all.
    const Deadline deadline = Deadline::after(m_connectTimeoutMs > 0 ? m_connectTimeoutMs : -1);
    std::string failure = "Connect timed out.";
    for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
        int fd = ::socket(address->ai_family, kSocketType, 0);
        if (fd < 0) {
            failure = platform::errorText(errno);
            continue;
        }
        prepareSocket(fd);
        // Published before connecting, so that close() from another thread can abort the wait.
        install(fd);
        // Still alive when close() runs below for a failed address, so that descriptor is released
        // at the end of this pass, by the destructor.
        SocketUse use(*this);
        int err = 0;
        if (::connect(fd, address->ai_addr, address->ai_addrlen) != 0) err = errno;
        // An interrupted connect() carries on in the background, so it is awaited like one in
        // progress, not called again.
        if (err == EINPROGRESS || err == EINTR) {
            short events = waitFor(fd, POLLOUT, deadline);
            // Asked before the socket's own error, since the shutdown in close() also ends the
            // wait.
            if (use.aborted()) throw SocketError(kNotConnected);
            socklen_t size = sizeof err;
            if (events == 0) {
                err = ETIMEDOUT;
            } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size) != 0) {
                err = errno;
            }
        }
        if (err == 0) return;
        failure = err == ETIMEDOUT ? "Connect timed out." : platform::errorText(err);
        close();
        if (deadline.remainingMs() == 0) break;
    }
    throw SocketError(failure);
}

void TcpClient::adopt(int fd) {
    close();
    resetInput();
    prepareSocket(fd);
    install(fd);
}

bool TcpClient::connected() {
    dropInputIfClosed();
    if (m_fd.load() < 0) return false;
    try {
        // Called for its side effect: pulling is what notices a close by the peer and sets
        // m_peerClosed.
        available();
    } catch (const SocketError&) {
        // A failed connection is not connected; the next read reports why.
    }
    return m_fd.load() >= 0 && (!m_peerClosed || buffered() > 0);
}

size_t TcpClient::available() {
    dropInputIfClosed();
    if (m_fd.load() < 0) return 0;
    SocketUse use(*this);
    const Deadline now = Deadline::after(0);
    while (buffered() < kMaxPulled) {
        // With 1,000,000 bytes buffered, only 48,576 more are asked for, which ends exactly at the
        // 1 MiB limit.
        Pull result = pull(use.fd(), now, std::min(kChunk, kMaxPulled - buffered()));
        if (result == Pull::Aborted) return 0;
        if (result != Pull::Data) break;
    }
    // A failure is reported only after the bytes received before it have been read; an orderly
    // close just gives 0.
    if (m_peerClosed && !m_readError.empty() && buffered() == 0) throwClosed();
    return buffered();
}

bool TcpClient::waitForData(int ms) {
    dropInputIfClosed();
    if (buffered() > 0) return true;
    SocketUse use(*this);
    switch (pull(use.fd(), Deadline::after(ms), kChunk)) {
        case Pull::Data:
            return true;
        case Pull::TimedOut:
            return false;
        case Pull::Closed:
            throwClosed();
        case Pull::Aborted:
            break;
    }
    throw SocketError(kNotConnected);
}

bool TcpClient::waitForMoreData(int ms) {
    dropInputIfClosed();
    if (m_fd.load() < 0 || m_peerClosed) return false;
    try {
        SocketUse use(*this);
        // This first pull ignores the 256 KiB bound, so even a buffer already that full can grow,
        // by up to 64 KiB.
        if (pull(use.fd(), Deadline::after(ms), kChunk) != Pull::Data) return false;
        // Whatever else has arrived meanwhile comes along without waiting, up to the capacity
        // the buffer keeps: a larger one would be given back and zeroed anew on every refill.
        const Deadline now = Deadline::after(0);
        while (buffered() < kKeptCapacity &&
               pull(use.fd(), now, std::min(kChunk, kKeptCapacity - buffered())) == Pull::Data) {
        }
        return true;
    } catch (const SocketError&) {
        return false;  // closed by another thread since the check above
    }
}

void TcpClient::readExact(uint8_t* dst, size_t n) {
    dropInputIfClosed();
    size_t done = std::min(n, buffered());
    if (done > 0) std::memcpy(dst, m_in.data() + m_inPos, done);
    consume(done);
    if (done == n) return;

    SocketUse use(*this);
    while (done < n) {
        const size_t missing = n - done;
        Pull result;
        // The buffer is empty whenever bytes are still missing, so reading past it keeps the
        // order. For 200,000 bytes with 3,000 buffered, the other 197,000 are read directly until
        // fewer than 65,536 are missing; the rest comes through the buffer, which keeps any
        // surplus for the next read.
        if (missing >= kChunk) {
            // Large reads go straight to the caller's memory.
            size_t received = 0;
            result = receive(use.fd(), readDeadline(), dst + done, missing, received);
            done += received;
        } else {
            result = pull(use.fd(), readDeadline(), kChunk);
            size_t part = std::min(missing, buffered());
            std::memcpy(dst + done, m_in.data() + m_inPos, part);
            consume(part);
            done += part;
        }
        if (result == Pull::TimedOut) throw SocketError("Read timed out.");
        if (result == Pull::Closed) throwClosed();
        if (result == Pull::Aborted) throw SocketError(kNotConnected);
    }
}

std::vector<uint8_t> TcpClient::readBytes(size_t n) {
    std::vector<uint8_t> bytes(n);
    readExact(bytes.data(), n);
    return bytes;
}

std::optional<std::string> TcpClient::readLine(int timeoutMs) {
    dropInputIfClosed();
    const Deadline deadline = timeoutMs < 0 ? readDeadline() : Deadline::after(timeoutMs);
    // A complete line is at most the limit plus CR LF.
    const size_t limit = std::min(m_maxLineLength, std::numeric_limits<size_t>::max() - 2);
    std::optional<SocketUse> use;
    for (;;) {
        // Fetched again on each pass, because pull() may move the unread bytes or reallocate m_in.
        const uint8_t* begin = m_in.data() + m_inPos;
        const size_t unread = buffered();
        const void* lf = unread > m_lineScanned
                             ? std::memchr(begin + m_lineScanned, '\n', unread - m_lineScanned)
                             : nullptr;
        if (lf != nullptr) {
            size_t end = static_cast<const uint8_t*>(lf) - begin;
            size_t length = (end > 0 && begin[end - 1] == '\r') ? end - 1 : end;
            if (length > limit) throw util::Error("Max line length exceeded.");
            // Copied before consume(), which may give the buffer's memory back.
            std::string line(reinterpret_cast<const char*>(begin), length);
            consume(end + 1);
            m_lineScanned = 0;
            return line;
        }
        m_lineScanned = unread;
        // Without its LF, a trailing CR may still belong to the line end.
        size_t lengthSoFar = (unread > 0 && begin[unread - 1] == '\r') ? unread - 1 : unread;
        if (lengthSoFar > limit) throw util::Error("Max line length exceeded.");

        if (!use) use.emplace(*this);
        // At least 1 here: the checks above let unread reach limit + 1 only when it ends in CR.
        // With a limit of 16,384 and 16,385 bytes unread, just the LF is still asked for.
        const size_t room = limit + 2 - unread;
        switch (pull(use->fd(), deadline, std::min(kChunk, room))) {
            case Pull::Data:
                break;
            case Pull::TimedOut:
                // m_lineScanned stays too, so the next call searches only bytes that arrive after
                // this.
                return std::nullopt;
            case Pull::Closed:
                throwClosed();
            case Pull::Aborted:
                throw SocketError(kNotConnected);
        }
    }
}

void TcpClient::write(const void* data, size_t n) {
    SocketUse use(*this);
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    size_t sent = 0;
    while (sent < n) {
        ssize_t count = ::send(use.fd(), bytes + sent, n - sent, kSendFlags);
        if (count > 0) {
            sent += static_cast<size_t>(count);
            m_bytesSent += static_cast<uint64_t>(count);
            continue;
        }
        const int err = count < 0 ? errno : EPIPE;
        // Asked before err is judged, since the shutdown in close() makes send() fail with a
        // broken pipe.
        if (use.aborted()) throw SocketError(kNotConnected);
        if (err == EINTR) continue;
        if (err != EAGAIN && err != EWOULDBLOCK) throw SocketError(platform::errorText(err));
        short events = waitFor(use.fd(), POLLOUT, Deadline::after(kWriteStallMs));
        if (use.aborted()) throw SocketError(kNotConnected);
        if (events == 0) throw SocketError("Write timed out.");
    }
}

// Joined first, because with Nagle off a separate CR LF could travel as its own packet.
void TcpClient::writeLine(const std::string& s) { write(s + "\r\n"); }

std::string TcpClient::peerAddress() const {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    int fd = m_fd.load();
    if (fd < 0 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return "";
    return addressText(address);
}

std::string TcpClient::localAddress() const {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    int fd = m_fd.load();
    if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return "";
    return addressText(address);
}

TcpClient::Deadline TcpClient::readDeadline() const {
    // Each call starts a new limit, so readExact() can run longer than one time-out while bytes
    // keep coming.
    return Deadline::after(m_readTimeoutMs > 0 ? m_readTimeoutMs : -1);
}

std::string TcpClient::peerCloseReason() const {
    if (!m_peerClosed || m_discardInput) return "";
    return m_readError.empty() ? "Connection Closed Gracefully." : m_readError;
}

void TcpClient::throwClosed() const {
    throw SocketError(m_readError.empty() ? "Connection Closed Gracefully." : m_readError);
}

// Takes up to max bytes that have arrived, waiting for some until the deadline.
TcpClient::Pull TcpClient::receive(int fd, const Deadline& deadline, uint8_t* dst, size_t max,
                                   size_t& received) {
    received = 0;
    // Once the end was seen the socket is not asked again, so the first recorded reason stands.
    if (m_peerClosed) return Pull::Closed;
    if (max == 0) return Pull::Data;  // recv() of nothing would look like a close
    for (;;) {
        ssize_t count = ::recv(fd, dst, max, 0);
        if (count > 0) {
            received = static_cast<size_t>(count);
            m_bytesReceived += static_cast<uint64_t>(count);
            return Pull::Data;
        }
        const int err = count == 0 ? 0 : errno;
        // A shutdown by close() in another thread looks like an orderly close: ask first.
        if (m_fd.load() != fd) return Pull::Aborted;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            if (deadline.remainingMs() == 0) return Pull::TimedOut;
            if (waitFor(fd, POLLIN, deadline) == 0) return Pull::TimedOut;
            continue;
        }
        m_peerClosed = true;
        if (err != 0) m_readError = platform::errorText(err);
        return Pull::Closed;
    }
}

// Appends up to max bytes to the input buffer.
TcpClient::Pull TcpClient::pull(int fd, const Deadline& deadline, size_t max) {
    // Moves unread bytes to the front before growing. With size 65,536, unread bytes at 60,000 to
    // 65,000 and max 65,536, the move leaves 60,536 free, still too few, so the buffer grows to
    // 70,536. m_lineScanned counts from m_inPos and needs no change.
    if (m_in.size() - m_inEnd < max) {
        if (m_inPos > 0) {
            std::memmove(m_in.data(), m_in.data() + m_inPos, buffered());
            m_inEnd -= m_inPos;
            m_inPos = 0;
        }
        if (m_in.size() - m_inEnd < max) m_in.resize(m_inEnd + max);
    }
    size_t received = 0;
    Pull result = receive(fd, deadline, m_in.data() + m_inEnd, max, received);
    m_inEnd += received;
    return result;
}

}  // namespace net
