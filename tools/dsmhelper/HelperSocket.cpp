/*
 * Provides the helper's TCP plumbing: self-closing descriptors, a stream with optional encryption,
 * and functions to connect, listen on loopback and accept. A Socket is non-blocking and waits in
 * poll, which also watches the stop descriptor, so a stop request ends a waiting read or write
 * with "stopped". Reads hand out decrypted bytes held in m_plain before asking the kernel for
 * more; readWithin bypasses that and works only before setCiphers. write seals a whole message,
 * while writeSome sends its bytes as given.
 */
#include "HelperSocket.h"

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
#include <memory>
#include <utility>

#include "core/rfb/DsmServer.h"
#include "core/rfb/RecordLayer.h"
#include "core/util/Errors.h"

namespace devtools {
namespace {

std::string errnoText(int error) { return std::strerror(error); }

void setNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        throw util::Error("cannot configure socket: " + errnoText(errno));
    }
}

// Looks without waiting and reads nothing from the descriptor, so it stays readable and later
// checks see the stop too.
bool stopRequested(int stopFd) {
    if (stopFd < 0) return false;
    pollfd p{stopFd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

}  // namespace

Fd::~Fd() { reset(); }

// The source is left with -1, so just one object closes the descriptor.
Fd::Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

Fd& Fd::operator=(Fd&& other) noexcept {
    // Without this test, a move onto itself would close the descriptor and then store -1.
    if (this != &other) {
        reset();
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

void Fd::reset() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

Socket::Socket(Fd fd, std::string peerName, int stopFd)
    : m_fd(std::move(fd)), m_peerName(std::move(peerName)), m_stopFd(stopFd) {
    setNonBlocking(m_fd.get());
    // Small handshake messages go out at once instead of being held back to be merged with later
    // data.
    const int on = 1;
    ::setsockopt(m_fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Stores bare pointers, so both objects must outlive their use here; null means clear text. Call
// it exactly between the last clear byte and the first record, since everything received through
// readSome afterwards goes to the opener.
void Socket::setCiphers(rfb::DsmOpener* decrypt, rfb::DsmSealer* encrypt) {
    m_decrypt = decrypt;
    m_encrypt = encrypt;
}

void Socket::closed() const { throw util::Error(m_peerName + " closed the connection"); }

// Returns false on timeout and true on any socket event, errors and hang-up included, so that the
// next recv or send finds the cause. A stop takes precedence when both are ready. An interrupted
// poll starts again with the full timeout.
bool Socket::waitFor(short events, int timeoutMs) {
    for (;;) {
        pollfd p[2] = {{m_fd.get(), events, 0}, {m_stopFd, POLLIN, 0}};
        const int ready = ::poll(p, m_stopFd >= 0 ? 2 : 1, timeoutMs);
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw util::Error("poll failed: " + errnoText(errno));
        }
        if (ready == 0) return false;
        if (m_stopFd >= 0 && p[1].revents != 0) throw util::Error("stopped");
        if (p[0].revents != 0) return true;
    }
}

// One read may bring less than asked, hence the loop; an end of stream before n bytes throws.
void Socket::readExact(uint8_t* dst, size_t n) {
    while (n > 0) {
        const size_t got = readSome(dst, n);
        if (got == 0) closed();
        dst += got;
        n -= got;
    }
}

std::vector<uint8_t> Socket::read(size_t n) {
    std::vector<uint8_t> bytes(n);
    readExact(bytes.data(), n);
    return bytes;
}

// A result below n means that time ran out; a closed connection throws instead. The deadline is
// fixed at the start, so bytes trickling in do not extend it: with 10000 ms, data after 4000 ms
// leaves 6000 for the rest. recv comes before the clock check, so bytes already there count even
// with a timeout of 0.
size_t Socket::readWithin(uint8_t* dst, size_t n, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // The key exchange is read in the clear; the ciphers come after it.
    if (m_decrypt != nullptr) throw util::Error("readWithin reads only before the ciphers are set");
    size_t done = 0;
    while (done < n) {
        const ssize_t got = ::recv(m_fd.get(), dst + done, n - done, 0);
        if (got > 0) {
            done += static_cast<size_t>(got);
            continue;
        }
        if (got == 0) closed();
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) closed();
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || !waitFor(POLLIN, static_cast<int>(left))) break;
    }
    return done;
}

uint8_t Socket::readU8() {
    uint8_t b = 0;
    readExact(&b, 1);
    return b;
}

uint16_t Socket::readU16() {
    uint8_t b[2];
    readExact(b, 2);
    return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

uint32_t Socket::readU32() {
    uint8_t b[4];
    readExact(b, 4);
    // Network byte order. The casts matter: a plain uint8_t would be promoted to int, and 0x80
    // shifted by 24 does not fit there.
    return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

// Returns once the kernel has taken everything. The message is sealed once, before the loop, so a
// partial send resumes within the same sealed bytes.
void Socket::write(std::vector<uint8_t> bytes) {
    if (m_encrypt != nullptr) {
        std::vector<uint8_t> wire;
        m_encrypt->seal(bytes.data(), bytes.size(), wire);
        bytes.swap(wire);
    }
    size_t done = 0;
    while (done < bytes.size()) {
        const size_t sent = writeSome(bytes.data() + done, bytes.size() - done);
        // 0 means a full send buffer, not a closed peer; done stays where it is.
        if (sent == 0) waitFor(POLLOUT);
        done += sent;
    }
}

// Waits until it can return at least one byte; 0 means the stream has ended. capacity must be
// above 0, because recv with no room also returns 0. With ciphers set, dst first receives the raw
// bytes, so beyond the returned count it may hold leftover ciphertext.
size_t Socket::readSome(uint8_t* dst, size_t capacity) {
    for (;;) {
        // Leftover plaintext goes first to keep the order: 100 opened bytes read with a capacity
        // of 40 come out as 40, 40 and 20 before the next recv.
        if (m_plainAt < m_plain.size()) {
            const size_t n = std::min(capacity, m_plain.size() - m_plainAt);
            std::memcpy(dst, m_plain.data() + m_plainAt, n);
            m_plainAt += n;
            return n;
        }
        const ssize_t got = ::recv(m_fd.get(), dst, capacity, 0);
        if (got > 0) {
            if (m_decrypt == nullptr) return static_cast<size_t>(got);
            // Only checked plaintext is handed on; a record not yet whole is waited for.
            m_plain.clear();
            m_plainAt = 0;
            m_decrypt->open(dst, static_cast<size_t>(got), m_plain);
            continue;
        }
        // Between records an end is an ordinary close; inside one, data is missing and the caller
        // must not take it for a normal end.
        if (got == 0 && m_decrypt != nullptr && m_decrypt->midRecord()) {
            throw util::Error(rfb::kRecordChangedMessage, util::ErrorKind::ProtocolViolation);
        }
        if (got == 0) return 0;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return 0;  // reset: as good as closed
        waitFor(POLLIN);
    }
}

// Does no sealing, so with ciphers in use the caller passes sealed bytes. Returns 0 when the send
// buffer is full.
size_t Socket::writeSome(const uint8_t* src, size_t n) {
    for (;;) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error code instead of a
        // SIGPIPE, which by default ends the process.
        const ssize_t sent = ::send(m_fd.get(), src, n, MSG_NOSIGNAL);
        if (sent >= 0) return static_cast<size_t>(sent);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        closed();
    }
}

// Tries the resolved addresses in order, and each gets the full timeoutMs, so two silent ones take
// twice as long. The error names the last failure. The stop descriptor is not watched here.
Fd connectTcp(const std::string& host, int port, int timeoutMs) {
    const std::string where = host + ":" + std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) throw util::Error("cannot connect to " + where + ": " + ::gai_strerror(rc));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
    std::string reason = "no address";
    for (const addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
        Fd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
        if (fd.get() < 0) {
            reason = errnoText(errno);
            continue;
        }
        setNonBlocking(fd.get());
        if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0) return fd;
        // EINPROGRESS means the attempt goes on in the background; poll reports when it is
        // settled.
        if (errno != EINPROGRESS) {
            reason = errnoText(errno);
            continue;
        }
        pollfd p{fd.get(), POLLOUT, 0};
        int ready = 0;
        do {
            ready = ::poll(&p, 1, timeoutMs);
        } while (ready < 0 && errno == EINTR);
        // A refused connection makes the socket writable too, so SO_ERROR has to tell success from
        // failure.
        int error = 0;
        socklen_t len = sizeof error;
        if (ready == 0) {
            reason = "timed out";
        } else if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
            reason = errnoText(error != 0 ? error : errno);
        } else {
            return fd;
        }
    }
    throw util::Error("cannot connect to " + where + ": " + reason);
}

// Falls back to any free port when the wanted one is taken, so callers must go by boundPort, not
// port.
Fd listenLoopback(int port, int& boundPort) {
    const auto tryPort = [](int p) {
        Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd.get() < 0) throw util::Error("cannot listen on 127.0.0.1: " + errnoText(errno));
        // Lets the port be bound again while old connections on it are still in TIME_WAIT.
        const int on = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(p));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd.get(), 1) != 0) {
            // Only a port in use yields an empty Fd and so the second try; any other error throws
            // at once.
            if (errno != EADDRINUSE) {
                throw util::Error("cannot listen on 127.0.0.1: " + errnoText(errno));
            }
            fd.reset();
        }
        return fd;
    };
    Fd fd = tryPort(port);
    if (fd.get() < 0) fd = tryPort(0);
    if (fd.get() < 0) throw util::Error("cannot listen on 127.0.0.1: " + errnoText(EADDRINUSE));
    // For port 0 the kernel picks the number, which only getsockname reveals.
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw util::Error("cannot listen on 127.0.0.1: " + errnoText(errno));
    }
    boundPort = ntohs(addr.sin_port);
    return fd;
}

// Waits in slices of 100 ms, so that a stop request or a non-empty text from giveUp ends the wait
// soon, the latter becoming the error message. giveUp may be an empty function. A failed accept
// just leads to another round until the deadline.
Fd acceptWithin(const Fd& listener, int timeoutMs, int stopFd, const std::string& what,
                const std::function<std::string()>& giveUp) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (stopRequested(stopFd)) throw util::Error("stopped");
        const std::string reason = giveUp ? giveUp() : std::string();
        if (!reason.empty()) throw util::Error(reason);
        pollfd p{listener.get(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        Fd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (fd.get() >= 0) return fd;
    }
    throw util::Error(what + " did not connect within " + std::to_string(timeoutMs / 1000) + " s");
}

}  // namespace devtools
