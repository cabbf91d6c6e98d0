/*
 * Relays TCP byte streams between two connections, one from the viewer port and one from the
 * server port, that name the same numeric ID. One background thread runs a poll() loop: it accepts
 * a connection, collects its ID block, parks it in a waiting map or joins it to the partner
 * already there, and then copies bytes both ways through one buffer per link. Links are referred
 * to by raw pointer, so a finished link is only marked Closed and is freed at the start of a later
 * pass. stop() joins the thread before it touches the shared state.
 */
#include "Repeater.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "ConnectionRecords.h"
#include "RecordWriter.h"
#include "ServerLog.h"
#include "core/platform/HostInfo.h"
#include "core/util/Errors.h"

namespace servers {

namespace {

constexpr std::string_view kGreeting = "RFB 000.000\n";
constexpr std::string_view kIdPrefix = "ID:";
// The block has a fixed length and nothing is placed before all of it has arrived, so a short ID
// has to be padded. With the three prefix bytes taken off, an ID can have at most 247 digits.
constexpr size_t kIdBlockSize = 250;
constexpr size_t kBufferSize = 64 * 1024;
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr size_t kKeptSpentIds = 4096;

// Call it straight after the failing system call, since any other call in between may overwrite
// errno.
[[noreturn]] void throwSystemError() { throw util::Error(std::strerror(errno)); }

// Reads what the non-blocking socket has, up to n bytes: 0 at the end of the stream, nullopt
// when nothing has arrived. Throws util::Error with the system's text on failure.
std::optional<size_t> readSome(int fd, uint8_t* dst, size_t n) {
    // Loops only when a signal interrupted the call; every other outcome returns or throws.
    for (;;) {
        const ssize_t got = ::recv(fd, dst, n, 0);
        if (got >= 0) return static_cast<size_t>(got);
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
        if (errno != EINTR) throwSystemError();
    }
}

// Writes what the non-blocking socket takes now, up to n bytes (0 when it takes nothing).
// Throws util::Error with the system's text on failure.
size_t writeSome(int fd, const uint8_t* src, size_t n) {
    for (;;) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error, which ends one
        // session. Without it the SIGPIPE signal would by default end the whole process.
        const ssize_t put = ::send(fd, src, n, MSG_NOSIGNAL);
        if (put >= 0) return static_cast<size_t>(put);
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        if (errno != EINTR) throwSystemError();
    }
}

// Whether the bytes so far can begin an ID block: "ID:", at least one decimal digit, and then
// either the end of the block or a NUL, after which the padding is not inspected.
bool fitsIdBlock(std::span<const uint8_t> bytes) {
    // Runs on partial blocks too, so a wrong byte is caught as soon as it arrives. "ID" alone
    // still fits; "ID:" followed by NUL fails because i is 3 and not above the prefix size, while
    // "ID:7" and NUL is accepted at i = 4.
    for (size_t i = 0; i < bytes.size(); ++i) {
        const uint8_t c = bytes[i];
        if (i < kIdPrefix.size()) {
            if (c != static_cast<uint8_t>(kIdPrefix[i])) return false;
        } else if (c == 0) {
            return i > kIdPrefix.size();
        } else if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// The digits of a complete block that fitsIdBlock() accepted.
std::string idOf(std::span<const uint8_t> block) {
    std::string id;
    // Stops at the first NUL or at the end of the block, so "ID:1234" followed by NUL and padding
    // gives "1234".
    for (size_t i = kIdPrefix.size(); i < block.size() && block[i] != 0; ++i)
        id += static_cast<char>(block[i]);
    return id;
}

// The address without the port, for the limits and the records.
std::string hostOf(const std::string& name) {
    const size_t space = name.find(' ');
    const std::string text = name.substr(space + 1);
    if (text.starts_with("[")) return text.substr(1, text.find(']') - 1);
    return text.substr(0, text.rfind(':'));
}

std::string addressText(const sockaddr_storage& addr) {
    // The "?" stays in place if inet_ntop() cannot write the address.
    char text[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    if (addr.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
        ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        port = ntohs(a->sin6_port);
        return "[" + std::string(text) + "]:" + std::to_string(port);
    }
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    port = ntohs(a->sin_port);
    return std::string(text) + ":" + std::to_string(port);
}

// Creates a non-blocking socket listening on address and port; the caller owns it.
int listenOn(const std::string& address, int port) {
    // A colon occurs in numeric IPv6 addresses but never in IPv4 ones, so it picks the family.
    // Host names are not resolved: inet_pton() takes numeric addresses only, and anything else
    // ends in the "Invalid bind address" error.
    const bool v6 = address.find(':') != std::string::npos;
    sockaddr_storage addr{};
    socklen_t len = 0;
    bool valid = false;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        valid = ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr) == 1;
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&addr);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(port));
        valid = ::inet_pton(AF_INET, address.c_str(), &a->sin_addr) == 1;
        len = sizeof *a;
    }
    if (!valid) throw util::Error("Invalid bind address " + address);
    const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw util::Error("Cannot create the listening socket");
    // SO_REUSEADDR lets a restarted repeater bind its port while old connections on it are still
    // in TIME_WAIT.
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        throw util::Error("Cannot listen on " + address + " port " + std::to_string(port));
    }
    return fd;
}

// Asks the socket instead of the options, because a configured port of 0 makes the system choose
// one at bind().
int localPort(int fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                                      : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

std::string secondsText(int ms) {
    char text[32];
    // %g leaves out trailing zeros: 10000 gives "10 s" and 1500 gives "1.5 s".
    std::snprintf(text, sizeof text, "%g s", ms / 1000.0);
    return text;
}

}  // namespace

Repeater::Fd::~Fd() {
    if (m_fd >= 0) ::close(m_fd);
}

// The source is left with -1, which the destructor skips, so each descriptor is closed by one
// owner only.
Repeater::Fd::Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

Repeater::Fd& Repeater::Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

// One accepted connection, from its greeting to its close.
struct Repeater::Link {
    // A link goes from Handshake to Waiting, or straight to Paired when its partner is already
    // waiting. Closed is final: the link does no more work and is kept only until run() removes
    // it.
    enum class State { Handshake, Waiting, Paired, Closed };

    Fd fd;
    Role role;
    std::string name;     // "viewer 127.0.0.1:40112", for the log
    // The key for both per-address limits, so connections from one host count together whatever
    // their ports.
    std::string address;  // "127.0.0.1"
    Clock::time_point connectedAt;
    Clock::time_point lastActivity;  // the last byte received, once paired
    State state = State::Handshake;
    std::array<uint8_t, kIdBlockSize> block{};
    size_t blockLength = 0;
    std::string id;
    // With the records: the number of the assignment (the ID's latest session) it came for.
    int64_t assignment = 0;
    // Bytes received from this side and not yet written to the partner: buffer[head, tail).
    // Allocated once the ID is known.
    std::vector<uint8_t> buffer;
    // head <= tail <= buffer.size() holds throughout; both return to 0 when the buffer has been
    // emptied.
    size_t head = 0;
    size_t tail = 0;
    bool inputEnded = false;  // this side has ended its stream
    bool outputShut = false;  // the partner's end has been passed on to this side
    Link* partner = nullptr;  // while paired; the partner is in m_links too
    short ready = 0;          // what the last poll() reported
    // Counts only what receive() reads, so the ID block is not part of the totals in the records.
    uint64_t received = 0;

    // Members are initialised in the order of their declaration, so name must stay declared before
    // address and connectedAt before lastActivity. The parameter n has been moved from by then,
    // which is why hostOf() is given name.
    Link(Fd socket, Role r, std::string n)
        : fd(std::move(socket)),
          role(r),
          name(std::move(n)),
          address(hostOf(name)),
          connectedAt(Clock::now()),
          lastActivity(connectedAt) {}

    size_t pending() const { return tail - head; }
    bool hasRoom() const { return pending() < buffer.size(); }
    bool unpaired() const { return state == State::Handshake || state == State::Waiting; }

    // Reads what the socket has into the buffer, or notes the end of the stream.
    void receive() {
        // A full buffer must not reach recv(): a read of length 0 returns 0, which would look like
        // the end of the stream. Leaving the bytes in the socket also lets TCP slow the sender
        // down.
        if (inputEnded || !hasRoom()) return;
        // There is room, but only in front of head, so the pending bytes move to the start. With
        // head 60000 and tail 65536, the 5536 pending bytes move down, tail becomes 5536 and 60000
        // bytes are free for the read.
        if (tail == buffer.size()) {
            std::memmove(buffer.data(), buffer.data() + head, pending());
            tail = pending();
            head = 0;
        }
        const auto got = readSome(fd.get(), buffer.data() + tail, buffer.size() - tail);
        if (!got) return;
        if (*got == 0) inputEnded = true;
        else lastActivity = Clock::now();
        tail += *got;
        received += *got;
    }

    // Writes what `to` takes of the buffer. Once this side's stream has ended and every byte
    // is out, passes the end on by shutting down the sending half of `to`.
    void forwardTo(Link& to) {
        while (pending() > 0) {
            const size_t put = writeSome(to.fd.get(), buffer.data() + head, pending());
            // The receiver takes nothing more now. The rest stays in the buffer, and events() then
            // asks for POLLOUT on the receiving link.
            if (put == 0) break;
            head += put;
        }
        if (head == tail) head = tail = 0;
        // The end is passed on only after the last byte, or the receiver would lose the tail of
        // the stream. The other direction stays open, and outputShut keeps the shutdown from being
        // repeated.
        if (inputEnded && pending() == 0 && !to.outputShut) {
            if (::shutdown(to.fd.get(), SHUT_WR) != 0) throwSystemError();
            to.outputShut = true;
        }
    }

    short events() const {
        switch (state) {
            case State::Handshake:
                return POLLIN;
            case State::Waiting:
                return hasRoom() ? POLLIN : 0;
            case State::Paired:
                // A link is watched for writing when its partner holds bytes for it. This also
                // delivers what a server sent while it was waiting: those bytes are pending at
                // pairing, so the viewer's socket is polled for POLLOUT in the next pass.
                return static_cast<short>((!inputEnded && hasRoom() ? POLLIN : 0) |
                                          (partner->pending() > 0 ? POLLOUT : 0));
            case State::Closed:
                break;
        }
        return 0;
    }
};

Repeater::Repeater(RepeaterOptions options) : m_options(std::move(options)) {
    int wake[2];
    if (::pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0) throw util::Error("Cannot create a pipe");
    // Handed to Fd members at once, so that a listener that cannot be opened below does not leak
    // the pipe.
    m_wakeRead = Fd(wake[0]);
    m_wakeWrite = Fd(wake[1]);
    m_viewerListener = Fd(listenOn(m_options.bindAddress, m_options.viewerPort));
    m_serverListener = Fd(listenOn(m_options.bindAddress, m_options.serverPort));
    m_viewerPort = localPort(m_viewerListener.get());
    m_serverPort = localPort(m_serverListener.get());
    if (!m_options.database.empty()) {
        m_records =
            std::make_unique<RecordWriter>(std::make_unique<ConnectionRecords>(m_options.database));
        m_recordName = platform::computerName() + ":" + std::to_string(m_viewerPort);
        // A second ConnectionRecords, used for the lookups in assignedHere(); the first one
        // belongs to the RecordWriter, which makes the writes.
        m_reader = std::make_unique<ConnectionRecords>(m_options.database);
    }
    // Started last, because run() uses the listeners and the record objects set up above. An
    // exception that left the thread function would terminate the process, so it is logged here;
    // the relay then stands still until stop() clears up.
    m_thread = std::jthread([this] {
        try {
            run();
        } catch (const std::exception& e) {
            log(std::string("relay stopped: ") + e.what());
        }
    });
}

Repeater::~Repeater() { stop(); }

void Repeater::stop() {
    // Only the first call does the work, so the destructor may follow an explicit stop(). It must
    // not be called on the relay thread, which it joins.
    if (m_stopping.exchange(true)) return;
    const char byte = 0;
    // Wakes a poll() that may have no time limit. m_stopping is already set, so the loop ends when
    // it sees the byte.
    [[maybe_unused]] const ssize_t ignored = ::write(m_wakeWrite.get(), &byte, 1);
    if (m_thread.joinable()) m_thread.join();
    // Sessions cut by the stop still get their byte counts recorded.
    for (const auto& link : m_links)
        if (link->state == Link::State::Paired && link->role == Role::Viewer)
            endSession(*link, "the repeater stopped", true);
    // Has to come after the endSession() calls above, which queue the final byte counts.
    m_records.reset();  // makes the writes still queued
    m_waitingViewers.clear();
    m_waitingServers.clear();
    m_pairedIds.clear();
    m_links.clear();
    m_viewerListener = Fd();
    m_serverListener = Fd();
    m_waiting = 0;
    m_activeSessions = 0;
}

void Repeater::log(const std::string& text) const {
    // logEvents silences the ordinary messages only; the warnings about refused connections call
    // serverLog() directly.
    if (m_options.logEvents) serverLog(LogPriority::Info, text);
}

void Repeater::run() {
    std::vector<pollfd> fds;
    std::vector<Link*> polled;  // polled[i] belongs to fds[i + kFixed]
    constexpr size_t kFixed = 3;
    while (!m_stopping) {
        const Clock::time_point now = Clock::now();
        // Comes before the removal, so that links expired in this pass are freed at once. This is
        // the only place where the loop frees links, which keeps the pointers in polled and
        // partner valid for the rest of the pass.
        expireUnpaired(now);
        m_links.remove_if([](const auto& link) { return link->state == Link::State::Closed; });

        const bool accepting = now >= m_acceptPausedUntil;
        // While accepting is paused, the loop must wake at the end of the pause, as the listeners
        // are not being polled and cannot wake it.
        Clock::time_point wake = accepting ? Clock::time_point::max() : m_acceptPausedUntil;
        fds.clear();
        polled.clear();
        fds.push_back({m_wakeRead.get(), POLLIN, 0});
        // poll() ignores an entry with descriptor -1 and sets its revents to 0. The entry keeps
        // its place, so the fixed indexes 0 to 2 and the offset kFixed stay right.
        fds.push_back({accepting ? m_viewerListener.get() : -1, POLLIN, 0});
        fds.push_back({accepting ? m_serverListener.get() : -1, POLLIN, 0});
        for (const auto& link : m_links) {
            // A socket with nothing to wait for stays out of the set: poll() would report a
            // hang-up on it again and again.
            const short events = link->events();
            fds.push_back({events != 0 ? link->fd.get() : -1, events, 0});
            polled.push_back(link.get());
            if (link->unpaired() || (link->state == Link::State::Paired &&
                                     m_options.idleTimeoutMs > 0))
                wake = std::min(wake, deadlineOf(*link));
        }
        int timeoutMs = -1;
        if (wake != Clock::time_point::max()) {
            // Rounded up, because 0.4 ms cut down to 0 would make the loop spin until the
            // deadline. A deadline already past gives 0, and a very distant one is capped at
            // INT_MAX.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
            timeoutMs = static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
        }
        if (::poll(fds.data(), fds.size(), timeoutMs) < 0) {
            if (errno == EINTR) continue;
            throwSystemError();
        }
        if (fds[0].revents != 0) {
            char drain[16];
            // The pipe is non-blocking, so this ends with an error once it is empty.
            while (::read(m_wakeRead.get(), drain, sizeof drain) > 0) {
            }
        }
        if (m_stopping) break;

        // All results are copied before any link is handled, because service() deals with both
        // ends of a pair and clears the partner's result.
        for (size_t i = 0; i < polled.size(); ++i) polled[i]->ready = fds[i + kFixed].revents;
        for (const auto& owned : m_links) {
            Link& link = *owned;
            if (link.ready == 0) continue;
            try {
                switch (link.state) {
                    case Link::State::Handshake:
                        readIdBlock(link);
                        break;
                    case Link::State::Waiting:
                        readWhileWaiting(link);
                        break;
                    case Link::State::Paired:
                        service(link);
                        break;
                    case Link::State::Closed:
                        break;
                }
            } catch (const util::Error& e) {
                // A failure costs only the connection concerned: a paired link takes its partner
                // down with it, any other is dropped alone.
                if (link.state == Link::State::Paired)
                    endSession(link, e.what());
                else
                    drop(link, e.what());
            }
            link.ready = 0;
        }
        // New connections come after the existing links, so places freed in this pass already
        // count as free.
        if (fds[1].revents != 0) acceptAll(m_viewerListener, Role::Viewer);
        if (fds[2].revents != 0) acceptAll(m_serverListener, Role::Server);
    }
}

void Repeater::acceptAll(const Fd& listener, Role role) {
    // Takes everything in the queue, until accept4() reports that it would block. A connection
    // refused below is closed by the destructor of fd when the loop continues.
    for (;;) {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        Fd fd(::accept4(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len,
                        SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (fd.get() < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // Out of descriptors or memory: the listener would stay readable, so rest a while
            // instead of spinning on it.
            log(std::string("accept failed: ") + std::strerror(errno));
            m_acceptPausedUntil = Clock::now() + kAcceptPause;
            return;
        }
        const std::string name = (role == Role::Viewer ? "viewer " : "server ") + addressText(addr);
        // Checked before the connection becomes a link, so with a limit of 2 the third unpaired
        // connection is refused. Paired sessions do not count here.
        if (unpairedCount() >= m_options.maxWaiting) {
            ++m_refused;
            serverLog(LogPriority::Warning, name + ": refused, too many unpaired connections");
            continue;
        }
        if (unpairedFrom(hostOf(name)) >= m_options.maxWaitingPerAddress) {
            ++m_refused;
            serverLog(LogPriority::Warning,
                      name + ": refused, too many unpaired connections from its address");
            continue;
        }
        // Without TCP_NODELAY the system may hold back small writes, which would delay short
        // messages such as key presses.
        const int yes = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        if (role == Role::Viewer) {
            // A fresh socket's send buffer is empty: the greeting goes out whole at once.
            try {
                const auto* greeting = reinterpret_cast<const uint8_t*>(kGreeting.data());
                if (writeSome(fd.get(), greeting, kGreeting.size()) != kGreeting.size())
                    throw util::Error("the greeting did not go out whole");
            } catch (const util::Error& e) {
                log(name + ": " + e.what());
                continue;
            }
        }
        log(name + ": connected");
        m_links.push_back(std::make_unique<Link>(std::move(fd), role, name));
    }
}

void Repeater::readIdBlock(Link& link) {
    // Never read past the block: what follows it belongs to the partner.
    const auto got = readSome(link.fd.get(), link.block.data() + link.blockLength,
                              kIdBlockSize - link.blockLength);
    if (!got) return;
    if (*got == 0) {
        drop(link, "closed before its ID block was complete");
        return;
    }
    link.blockLength += *got;
    const std::span<const uint8_t> block(link.block.data(), link.blockLength);
    if (!fitsIdBlock(block)) {
        drop(link, "rejected, the block is not \"ID:\" and digits");
        return;
    }
    // The block may come in pieces, and the link stays in Handshake until all 250 bytes are there.
    if (link.blockLength == kIdBlockSize) place(link, idOf(block));
}

void Repeater::readWhileWaiting(Link& link) {
    // A server usually speaks first (its protocol version); keep that for the partner.
    link.receive();
    // Only an unpaired link gets here, so a link that becomes paired from Waiting has not ended
    // its input.
    if (link.inputEnded) drop(link, "closed while waiting");
}

void Repeater::place(Link& link, const std::string& id) {
    link.id = id;
    // "same" holds waiting links of this link's role, "other" those it can be paired with.
    auto& same = link.role == Role::Viewer ? m_waitingViewers : m_waitingServers;
    auto& other = link.role == Role::Viewer ? m_waitingServers : m_waitingViewers;
    if (m_pairedIds.count(id) != 0) {
        // A second supporter (or a second server) for a partner in a session: holding it
        // until the pair time-out would only make it wait for nothing.
        ++m_refused;
        serverLog(LogPriority::Warning, link.name + ": refused, ID " + id + " is in a session",
                  {{"EVENT", "refused"}, {"ID", id}});
        link.state = Link::State::Closed;
        return;
    }
    if (m_reader && !assignedHere(link)) {
        // A stranger guessing IDs, or one whose session is over: only a pair the broker
        // brokered to this repeater, once, is relayed.
        ++m_refused;
        serverLog(LogPriority::Warning,
                  link.name + ": refused, ID " + id + " is not assigned to this repeater",
                  {{"EVENT", "refused"}, {"ID", id}});
        link.state = Link::State::Closed;
        return;
    }
    if (same.count(id) != 0) {
        // The link is still in Handshake here, and that matters: dropping it as Waiting would
        // erase the map entry of the link that came first.
        drop(link, "refused, ID " + id + " already has one waiting");
        return;
    }
    const auto match = other.find(id);
    if (match != other.end()) {
        Link& partner = *match->second;
        // Only the newcomer is turned away; the partner keeps its place and can be matched again
        // until its own deadline.
        if (m_activeSessions >= m_options.maxSessions) {
            ++m_refused;
            drop(link, "refused, too many sessions");
            return;
        }
        // An address without an entry has no sessions. The lookup uses find(), as operator[] would
        // add an empty entry for each address asked about.
        auto pairsOf = [this](const std::string& address) {
            auto it = m_pairsByAddress.find(address);
            return it == m_pairsByAddress.end() ? 0 : it->second;
        };
        if (pairsOf(link.address) >= m_options.maxPairsPerAddress ||
            pairsOf(partner.address) >= m_options.maxPairsPerAddress) {
            ++m_refused;
            drop(link, "refused, too many sessions from one address");
            return;
        }
        // The partner leaves the waiting map and the count here, since pair() changes neither. The
        // reference to it stays valid because m_links owns the link.
        other.erase(match);
        --m_waiting;
        // The waiting partner already has its buffer. Without one here hasRoom() would be false
        // and this link would never be read.
        link.buffer.resize(kBufferSize);
        if (link.role == Role::Viewer)
            pair(link, partner);
        else
            pair(partner, link);
        return;
    }
    link.buffer.resize(kBufferSize);
    // The state, the map entry and m_waiting change together; drop() relies on this when it undoes
    // them for a Waiting link.
    link.state = Link::State::Waiting;
    same.emplace(id, &link);
    ++m_waiting;
    log(link.name + ": waiting with ID " + id);
}

// Every failure counts as "not assigned": no result, a number that std::stoll rejects or an error
// from the records refuses the connection.
bool Repeater::assignedHere(Link& link) {
    try {
        const std::optional<std::string> seq = m_reader->pairable(link.id, m_options.names);
        if (!seq) return false;
        link.assignment = std::stoll(*seq);
    } catch (const std::exception& e) {
        serverLog(LogPriority::Error, std::string("records: ") + e.what(), {{"ID", link.id}});
        return false;
    }
    // pair() only queues its database write, so this check in memory refuses a used assignment
    // without depending on when that write is made.
    return m_spentIds.count(spentKey(link.id, link.assignment)) == 0;
}

std::string Repeater::spentKey(const std::string& id, int64_t assignment) {
    // ID 1234 with assignment 7 gives "1234#7", so a new assignment of the same ID is not blocked
    // by the old one.
    return id + "#" + std::to_string(assignment);
}

void Repeater::markSpent(const std::string& key) {
    // m_spentIds answers the lookup and m_spentOrder remembers the age. A key already present is
    // not queued again, so both hold the same keys.
    if (!m_spentIds.insert(key).second) return;
    m_spentOrder.push_back(key);
    // Bounds the memory: the 4097th key pushes out the oldest, which this set then no longer
    // refuses.
    if (m_spentOrder.size() > kKeptSpentIds) {
        m_spentIds.erase(m_spentOrder.front());
        m_spentOrder.pop_front();
    }
}

// Both links must be out of the waiting maps, have their buffers and carry the same ID; place()
// sees to that.
void Repeater::pair(Link& viewer, Link& server) {
    viewer.state = server.state = Link::State::Paired;
    viewer.partner = &server;
    server.partner = &viewer;
    ++m_activeSessions;
    ++m_pairsMade;
    // Restarts the idle clock. Without this, the time one side spent waiting would count as idle
    // time of the session.
    viewer.lastActivity = server.lastActivity = Clock::now();
    ++m_pairsByAddress[viewer.address];
    // A pair with both ends on one address counts once for it, and endSession() takes it off once
    // in the same way.
    if (server.address != viewer.address) ++m_pairsByAddress[server.address];
    m_pairedIds.insert(viewer.id);
    log("ID " + viewer.id + ": " + viewer.name + " paired with " + server.name);
    // The two sides looked up their numbers at different times. If they got 7 and 8, the key with
    // 8 is marked, so a later lookup that returns 8 is refused.
    if (m_reader) markSpent(spentKey(viewer.id, std::max(viewer.assignment, server.assignment)));
    if (m_records) {
        // Copies, because the queued job may run after the links have been freed.
        const std::string id = viewer.id, at = recordTime(), name = m_recordName;
        m_records->queue(id, [id, name, at](ConnectionRecords& records) {
            records.sessionPaired(id, name, at);
        });
    }
}

void Repeater::service(Link& a) {
    Link& b = *a.partner;
    // Both results are cleared because this call serves both directions; otherwise the partner
    // would be served again in the same pass.
    a.ready = b.ready = 0;
    // One read per side and pass, at most a buffer's worth, so a busy session cannot keep the
    // others waiting. Both directions are tried whichever end was ready, as the sockets do not
    // block.
    a.receive();
    a.forwardTo(b);
    b.receive();
    b.forwardTo(a);
    if (a.outputShut && b.outputShut) endSession(a, "both sides closed");
}

// For unpaired links only; a paired one has to go through endSession(), which also closes its
// partner and corrects the session counts.
void Repeater::drop(Link& link, const std::string& reason) {
    if (link.state == Link::State::Waiting) {
        auto& waiting = link.role == Role::Viewer ? m_waitingViewers : m_waitingServers;
        waiting.erase(link.id);
        --m_waiting;
    }
    link.state = Link::State::Closed;
    log(link.name + ": " + reason);
}

// May be called with either end. Both are closed together, so the checks for Paired elsewhere keep
// a session from being ended twice. Bytes still in the buffers are not sent.
void Repeater::endSession(Link& a, const std::string& reason, bool byRepeater) {
    Link& b = *a.partner;
    a.state = b.state = Link::State::Closed;
    const Link& viewer = a.role == Role::Viewer ? a : b;
    const Link& server = a.role == Role::Viewer ? b : a;
    for (const std::string& address : {viewer.address, server.address}) {
        auto it = m_pairsByAddress.find(address);
        // Entries that reach 0 are erased, so the map holds only addresses with a session.
        if (it != m_pairsByAddress.end() && --it->second <= 0) m_pairsByAddress.erase(it);
        if (viewer.address == server.address) break;
    }
    if (m_options.logEvents)
        serverLog(LogPriority::Info, "ID " + a.id + ": session ended (" + reason + ")",
                  {{"EVENT", "session_end"},
                   {"ID", a.id},
                   {"BYTES_VIEWER", std::to_string(viewer.received)},
                   {"BYTES_SERVER", std::to_string(server.received)}});
    // Frees the ID for place(). With records in use, the key marked in pair() still refuses a
    // second session for the same assignment.
    m_pairedIds.erase(a.id);
    if (m_records) {
        const std::string id = a.id, at = recordTime();
        const auto fromViewer = static_cast<int64_t>(viewer.received);
        const auto fromServer = static_cast<int64_t>(server.received);
        m_records->queue(id, [=](ConnectionRecords& records) {
            records.sessionEnded(id, fromViewer, fromServer, reason, at, byRepeater);
        });
    }
    --m_activeSessions;
}

Repeater::Clock::time_point Repeater::deadlineOf(const Link& link) const {
    // The later activity of the two sides counts, so traffic in one direction keeps the session
    // open. With a 60 s limit and last bytes at 10 s and 50 s, the deadline is 110 s.
    if (link.state == Link::State::Paired)
        return std::max(link.lastActivity, link.partner->lastActivity) +
               std::chrono::milliseconds(m_options.idleTimeoutMs);
    int ms = m_options.pairTimeoutMs;
    // Both limits run from the moment of connection. With 10 s for the block and 30 s for pairing,
    // a silent connection ends at 10 s, and one whose block came at 9 s still ends at 30 s.
    if (link.state == Link::State::Handshake) ms = std::min(ms, m_options.blockTimeoutMs);
    return link.connectedAt + std::chrono::milliseconds(ms);
}

// Also ends idle sessions, despite the name. Links are only marked Closed, so the loop over
// m_links is not disturbed.
void Repeater::expireUnpaired(Clock::time_point now) {
    for (const auto& link : m_links) {
        // Both ends share one deadline, so looking at the viewer's side is enough. An idle limit
        // of 0 or less turns this off.
        if (link->state == Link::State::Paired && m_options.idleTimeoutMs > 0 &&
            link->role == Role::Viewer && now >= deadlineOf(*link)) {
            endSession(*link, "idle for " + secondsText(m_options.idleTimeoutMs), true);
            continue;
        }
        if (!link->unpaired() || now < deadlineOf(*link)) continue;
        // Follows the choice of the smaller limit in deadlineOf(), so that the message names the
        // limit that applied.
        const bool blockLate = link->state == Link::State::Handshake &&
                               m_options.blockTimeoutMs <= m_options.pairTimeoutMs;
        drop(*link, blockLate ? "no ID block within " + secondsText(m_options.blockTimeoutMs)
                              : "not paired within " + secondsText(m_options.pairTimeoutMs));
    }
}

// Counted afresh from the link states, so there is no separate counter to keep in step; links
// already marked Closed but not yet removed are left out.
int Repeater::unpairedFrom(const std::string& address) const {
    return static_cast<int>(
        std::count_if(m_links.begin(), m_links.end(), [&address](const auto& link) {
            return link->unpaired() && link->address == address;
        }));
}

int Repeater::unpairedCount() const {
    return static_cast<int>(std::count_if(m_links.begin(), m_links.end(),
                                          [](const auto& link) { return link->unpaired(); }));
}

}  // namespace servers
