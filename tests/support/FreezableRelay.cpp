/*
 * Joins one accepted loopback connection to a target port and copies bytes both ways on a single
 * thread built around poll. Each direction holds one chunk and reads more once that chunk has gone
 * out, so a slow receiver holds back the sender through TCP itself. Callers change flags under the
 * lock and then write to a pipe, which makes the thread leave poll and look at them again. A
 * freeze waits until the thread acknowledges it between two rounds, and the end of either
 * connection ends both.
 */
#include "support/FreezableRelay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace testing_support {

namespace {

constexpr size_t kChunk = 64 * 1024;

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
}

// Bytes read from one side and not yet written to the other.
struct Direction {
    int from;
    int to;
    // Replaced whole by the next read, which is allowed once offset has reached its size. If send
    // took 20000 of 65536 bytes, offset would be 20000 and the source would stay unread.
    std::vector<uint8_t> pending;
    size_t offset = 0;
    bool empty() const { return offset == pending.size(); }
};

}  // namespace

FreezableRelay::FreezableRelay(int targetPort) : m_targetPort(targetPort) {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    if (m_listener < 0 ||
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_listener, 1) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        // Taken before close, which may change errno.
        const std::string reason = std::strerror(errno);
        if (m_listener >= 0) ::close(m_listener);
        throw std::runtime_error("relay: cannot listen: " + reason);
    }
    m_port = ntohs(addr.sin_port);
    // Started last, because the thread uses the listener and the pipe at once.
    m_thread = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

FreezableRelay::~FreezableRelay() {
    // The stop is requested before the wake-up so that the woken thread finds it set. The
    // descriptors are closed after the join because the thread may be polling them until then.
    m_thread.request_stop();
    wake();
    m_thread.join();
    for (int fd : {m_listener, m_wake[0], m_wake[1]}) ::close(fd);
}

void FreezableRelay::wake() {
    const char b = 1;
    // The pipe does not block. When it is full this byte is lost, but those already in it wake
    // poll just as well.
    [[maybe_unused]] const ssize_t n = ::write(m_wake[1], &b, 1);
}

void FreezableRelay::freeze() {
    std::unique_lock lock(m_lock);
    m_frozen = true;
    // Cleared under the same lock that sets m_frozen, so the acknowledgement of an earlier freeze
    // cannot satisfy the wait below.
    m_frozenSeen = false;
    lock.unlock();
    wake();
    lock.lock();
    // m_ended releases the caller too, since a finished thread can no longer acknowledge anything.
    m_changed.wait(lock, [this] { return m_frozenSeen || m_ended; });
}

void FreezableRelay::thaw() {
    {
        std::scoped_lock lock(m_lock);
        m_frozen = false;
    }
    wake();
}

void FreezableRelay::run(std::stop_token stop) {
    // Whether to forward now; a freeze is acknowledged here, between two rounds of forwarding.
    const auto frozen = [this] {
        std::scoped_lock lock(m_lock);
        if (m_frozen && !m_frozenSeen) {
            m_frozenSeen = true;
            m_changed.notify_all();
        }
        return m_frozen;
    };
    const auto drainWake = [this] {
        char buf[64];
        // Empties the pipe until read fails for lack of data; a leftover byte would make the next
        // poll return at once.
        while (::read(m_wake[0], buf, sizeof buf) > 0) {
        }
    };

    int client = -1;
    while (client < 0 && !stop.stop_requested()) {
        // Called for its acknowledgement alone, so that a freeze before the client has connected
        // returns as well.
        frozen();
        pollfd p[2] = {{m_listener, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
        drainWake();
        if (p[0].revents & POLLIN) client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
    int server = -1;
    if (client >= 0) {
        server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in target = loopback(m_targetPort);
        if (server >= 0 &&
            ::connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
            ::close(server);
            server = -1;
        }
    }

    Direction up{client, server, {}, 0};
    Direction down{server, client, {}, 0};
    std::vector<uint8_t> chunk(kChunk);
    bool open = client >= 0 && server >= 0;
    while (open && !stop.stop_requested()) {
        // Taken once per round: a freeze set after this point is acknowledged at the start of the
        // next round, when this round's copying is over.
        const bool still = frozen();
        const auto events = [](const Direction& in, const Direction& out) {
            short e = 0;
            if (in.empty()) e |= POLLIN;
            if (!out.empty()) e |= POLLOUT;
            return e;
        };
        // Frozen, neither socket is watched: their bytes wait in the system's buffers.
        pollfd p[3] = {{m_wake[0], POLLIN, 0},
                       {still ? -1 : client, events(up, down), 0},
                       {still ? -1 : server, events(down, up), 0}};
        if (::poll(p, 3, -1) < 0 && errno != EINTR) break;
        drainWake();
        if (still) continue;
        for (auto [fd, in, out] : {std::tuple{1, &up, &down}, std::tuple{2, &down, &up}}) {
            const short r = p[fd].revents;
            // Hang-ups and errors also go to read, whose result of 0 or less then ends the relay.
            if ((p[fd].events & POLLIN) && (r & (POLLIN | POLLHUP | POLLERR))) {
                const ssize_t got = ::read(in->from, chunk.data(), chunk.size());
                if (got <= 0) {
                    open = false;
                    break;
                }
                in->pending.assign(chunk.begin(), chunk.begin() + got);
                in->offset = 0;
            }
            // Checking the requested events keeps bytes read in this same pass for the next round,
            // where poll tells whether their receiver has room.
            if ((p[fd].events & POLLOUT) && (r & (POLLOUT | POLLERR))) {
                const ssize_t put = ::send(out->to, out->pending.data() + out->offset,
                                           out->pending.size() - out->offset, MSG_NOSIGNAL);
                if (put < 0) {
                    open = false;
                    break;
                }
                out->offset += static_cast<size_t>(put);
            }
        }
    }
    for (int fd : {client, server}) {
        if (fd >= 0) ::close(fd);
    }
    std::scoped_lock lock(m_lock);
    m_ended = true;
    m_changed.notify_all();
}

}  // namespace testing_support
