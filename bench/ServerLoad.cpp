// lumora-server-load: a load driver for lumora-broker and lumora-repeater on loopback (not a
// Google Benchmark program: it measures a running server from outside, as clients would).
//
//   broker:   N simulated programs, spread over loopback source addresses, each with its own
//             connection and session key, send LUMORA_USER_CONNECT_REQ one after another for
//             S seconds; prints requests per second and reply times (median, 99th percentile).
//   repeater: P pairs of viewer and server relay bytes both ways for S seconds; prints the
//             bytes per second relayed.
// With --pid, the server's CPU time over the measured window is read from /proc/PID/stat.
// Every address it talks to is on 127.0.0.0/8; every loop is bounded by the time given.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/broker/Scrambler.h"
#include "core/crypto/Rsa.h"
#include "core/util/Clock.h"
#include "core/util/DateTime.h"

namespace {

using Clock = std::chrono::steady_clock;

// Prints the reason and ends the whole process with status 1. Since it never returns, the helpers
// below report no errors to their callers, and sockets still open are closed by the kernel at
// exit.
[[noreturn]] void fail(const std::string& text) {
    std::fprintf(stderr, "lumora-server-load: %s\n", text.c_str());
    std::exit(1);
}

// CPU seconds (user + system) of a process so far.
double cpuSeconds(int pid) {
    // A file that cannot be read leaves the text empty, so the search below finds nothing and the
    // result is 0.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The second field is the program name in parentheses, which may itself hold spaces or
    // parentheses. Only the last closing one marks its end reliably.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    // Skipping the parenthesis and the space after it puts the stream at field 3, which is why the
    // count below starts at 3. Fields 14 and 15 are user and system time in clock ticks: at 100
    // ticks per second, 250 and 50 make 3 s.
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::stod(f);
        if (i == 15) stime = std::stod(f);
    }
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU time of this driver itself, user and system together. It is printed beside the server's
// figures because the driver works in one thread: near 100% of a core, the driver rather than the
// server may be setting the pace.
double ownCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Returns a connected, still blocking socket that the caller must close. Binding before connecting
// fixes the source address. The local port stays 0, so the system picks a free one.
int connectFrom(const std::string& source, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail(std::string("socket: ") + std::strerror(errno));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        fail("bind " + source + ": " + std::strerror(errno));
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0)
        fail("connect: " + std::string(std::strerror(errno)));
    // Without this, small requests could be held back to be merged with later data, and the delay
    // would show up in the reply times.
    const int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    return fd;
}

std::string sourceAddress(int i, int sources) {
    return "127.0.1." + std::to_string(1 + i % sources);
}

// Sends all the bytes on a blocking or a non-blocking socket, going on after a partial send from
// where it stopped. A closed peer gives an error here instead of a signal that would kill the
// process.
void writeAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            // A full send buffer is no failure: wait up to a second for room, then try again.
            // Meanwhile the other clients wait too, as they share this thread.
            if (errno == EAGAIN || errno == EINTR) {
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, 1000);
                continue;
            }
            fail(std::string("send: ") + std::strerror(errno));
        }
        done += static_cast<size_t>(n);
    }
}

// Reads one byte at a time so that nothing after the newline is taken from the socket and lost to
// later reads. The socket must still be blocking, since a read that finds no data ends the line. A
// close or an error returns what has come so far.
std::string readLineBlocking(int fd) {
    std::string line;
    char c;
    while (::recv(fd, &c, 1, 0) == 1) {
        if (c == '\n') break;
        if (c != '\r') line += c;
    }
    return line;
}

// One simulated program. It has at most one request out at a time, so a single send time is enough
// to match a reply to its request.
struct Client {
    int fd = -1;
    std::string key;
    // Received bytes not yet handled; between reads it holds at most the start of an unfinished
    // line.
    std::string input;
    Clock::time_point sent;
    Clock::time_point next;  // when the next request is due; max() while one is out
};

// Builds one request line: date, time, a separator (U+00A4 in UTF-8) and the command, scrambled
// with the key and ended by CR LF. The time is read on every call, so a frame is built anew for
// each send.
std::string frame(const std::string& key, const std::string& command) {
    const double now = util::SystemClock().nowDateTime();
    return broker::scrambleText(
               "E", key, util::formatDate(now) + " " + util::formatTime(now) + "\xC2\xA4" + command,
               false, true) +
           "\r\n";
}

// intervalMs 0: each client sends its next request as soon as the reply is in (the broker's
// throughput); otherwise each client sends one request every intervalMs (a paced load, whose
// reply times are not queueing behind a thousand requests in flight).
int runBroker(int port, const std::string& keyFile, int clients, int sources, int seconds,
              int intervalMs, int pid) {
    crypto::Rsa rsa;
    rsa.loadPublicKeyFile(keyFile);
    std::vector<Client> all(static_cast<size_t>(clients));
    std::printf("connecting %d clients from %d loopback addresses...\n", clients, sources);
    // Clients are set up one after another before the clock starts, so connecting and the RSA work
    // stay out of the measured figures.
    for (int i = 0; i < clients; ++i) {
        Client& c = all[static_cast<size_t>(i)];
        c.fd = connectFrom(sourceAddress(i, sources), port);
        const std::string greeting = readLineBlocking(c.fd);
        if (greeting != "Welcome") fail("client " + std::to_string(i) + " got: " + greeting);
        // Each client gets its own key of 32 characters: "k", six digits and 25 letters. Client
        // numbers stay below 20000, so there are always six digits and the resize only guards the
        // length.
        c.key = "k" + std::to_string(100000 + i) + "abcdefghijklmnopqrstuvwxy";
        c.key.resize(32, 'z');
        // The session key travels RSA-encrypted in a frame scrambled with an empty key; the later
        // frames use the session key itself. The socket turns non-blocking only after this,
        // because reading the greeting relied on blocking.
        writeAll(c.fd, frame("", "SESSION_KEY;" + rsa.encryptString(c.key)));
        ::fcntl(c.fd, F_SETFL, O_NONBLOCK);
    }
    const std::string request = "LUMORA_USER_CONNECT_REQ;2.5;M0601;load";
    std::vector<double> latencies;
    // Room for about a million reply times, so that the list rarely has to grow and copy itself
    // during the measurement.
    latencies.reserve(1 << 20);
    long ok = 0, other = 0;
    // A pid of 0 means none was given, and the server's CPU time is then neither read nor printed.
    const double cpuBefore = pid > 0 ? cpuSeconds(pid) : 0;
    const double ownBefore = ownCpuSeconds();
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + std::chrono::seconds(seconds);
    const auto interval = std::chrono::milliseconds(intervalMs);
    // Spreads the first requests over one interval to avoid a burst: with 1000 clients and 1000
    // ms, client 250 starts after 250 ms. With interval 0 all are due at once.
    for (size_t i = 0; i < all.size(); ++i)
        all[i].next = start + interval * static_cast<int64_t>(i) / static_cast<int64_t>(all.size());
    std::vector<pollfd> fds(all.size());
    char buffer[65536];
    while (Clock::now() < end) {
        // One clock reading serves the whole sending pass, so a reply time includes building and
        // sending the frames of clients earlier in the same pass.
        const Clock::time_point now = Clock::now();
        for (Client& c : all) {
            if (c.next <= now) {
                c.sent = now;
                c.next = Clock::time_point::max();
                writeAll(c.fd, frame(c.key, request));
            }
        }
        for (size_t i = 0; i < all.size(); ++i) fds[i] = {all[i].fd, POLLIN, 0};
        // Paced clients fall due by the clock, so the wait is short, 2 ms. Unpaced ones fall due
        // only through a reply, which wakes the poll by itself; 200 ms then just bounds how late
        // the end is noticed.
        if (::poll(fds.data(), fds.size(), intervalMs > 0 ? 2 : 200) <= 0) continue;
        for (size_t i = 0; i < all.size(); ++i) {
            // Hang-ups and errors are read as well, so that the failing read below reports the
            // lost client.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            Client& c = all[i];
            const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
            if (n <= 0) fail("the broker closed client " + std::to_string(i));
            c.input.append(buffer, static_cast<size_t>(n));
            size_t eol;
            // One read may bring part of a line or several lines. Complete ones are handled here
            // and the rest waits for the next read.
            while ((eol = c.input.find('\n')) != std::string::npos) {
                std::string line = c.input.substr(0, eol);
                c.input.erase(0, eol + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                // Taken before unscrambling, so the driver's own work on this reply is not counted
                // in its time.
                const Clock::time_point arrived = Clock::now();
                const std::string reply = broker::scrambleText("D", c.key, line, false, true);
                if (reply.starts_with("LUMORA_USER_CONNECT_REQ;OK;")) {
                    ++ok;
                    latencies.push_back(std::chrono::duration<double, std::milli>(arrived - c.sent).count());
                } else {
                    ++other;
                }
                // The paced schedule runs from the send time, so a slow reply does not stretch it:
                // at 1000 ms, a reply after 300 ms leaves 700 ms to wait, and one after 1400 ms
                // makes the next request due at once.
                c.next = intervalMs > 0 ? c.sent + interval : arrived;
            }
        }
    }
    // The real duration is used for the rates, as the last pass may run past the planned end.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = pid > 0 ? cpuSeconds(pid) - cpuBefore : 0;
    const double own = ownCpuSeconds() - ownBefore;
    std::sort(latencies.begin(), latencies.end());
    // Needs the sorted list. Of 1000 times, 0.5 picks index 500 and 0.99 index 990; the index is
    // capped at the last entry, and an empty list gives 0.
    auto pct = [&](double p) {
        return latencies.empty() ? 0.0
                                 : latencies[std::min(latencies.size() - 1,
                                                      static_cast<size_t>(p * latencies.size()))];
    };
    if (intervalMs > 0)
        std::printf("broker: paced, each client one request every %d ms\n", intervalMs);
    std::printf("broker: %d clients, %.1f s: %ld connect requests answered OK (%.0f/s), %ld other "
                "replies\n",
                clients, elapsed, ok, ok / elapsed, other);
    std::printf("broker: reply time median %.2f ms, 99th percentile %.2f ms, max %.2f ms\n",
                pct(0.5), pct(0.99), latencies.empty() ? 0.0 : latencies.back());
    if (pid > 0)
        std::printf("broker: CPU %.1f s over %.1f s (%.0f%% of one core)\n", cpu, elapsed,
                    100 * cpu / elapsed);
    std::printf("load driver: CPU %.1f s (%.0f%% of one core)\n", own, 100 * own / elapsed);
    for (Client& c : all) ::close(c.fd);
    // A single reply other than OK makes the exit status 1, so a script can tell that the load was
    // not served cleanly.
    return other == 0 ? 0 : 1;
}

int runRepeater(int viewerPort, int serverPort, int pairs, int seconds, int pid) {
    struct End {
        int fd;
        uint64_t received = 0;
    };
    // Holds the viewer and server ends of each pair next to each other; both are treated alike
    // once connected.
    std::vector<End> ends;
    for (int i = 0; i < pairs; ++i) {
        // Both ends of a pair send this same block, the ID padded with zero bytes to 250, and the
        // ID differs from pair to pair.
        std::string block = "ID:" + std::to_string(700000000 + i);
        block.resize(250, '\0');
        const int v = connectFrom(sourceAddress(i, 50), viewerPort);
        char greeting[12];
        // Waits for the full 12 bytes, so that none of the greeting is later counted as relayed
        // data.
        if (::recv(v, greeting, sizeof greeting, MSG_WAITALL) != 12) fail("no greeting");
        writeAll(v, block);
        const int s = connectFrom(sourceAddress(i + 1, 50), serverPort);
        writeAll(s, block);
        ::fcntl(v, F_SETFL, O_NONBLOCK);
        ::fcntl(s, F_SETFL, O_NONBLOCK);
        ends.push_back({v});
        ends.push_back({s});
    }
    ::usleep(200000);  // the pairs are made
    const std::string chunk(64 * 1024, 'x');
    std::vector<char> buffer(256 * 1024);
    std::vector<pollfd> fds(ends.size());
    const double cpuBefore = pid > 0 ? cpuSeconds(pid) : 0;
    const double ownBefore = ownCpuSeconds();
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        for (size_t i = 0; i < ends.size(); ++i) fds[i] = {ends[i].fd, POLLIN | POLLOUT, 0};
        if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
        for (size_t i = 0; i < ends.size(); ++i) {
            if (fds[i].revents & POLLIN) {
                const ssize_t n = ::recv(ends[i].fd, buffer.data(), buffer.size(), 0);
                if (n == 0) fail("the repeater closed a session");
                // Bytes count only when they arrive, so data still queued on the way is left out.
                // A negative result adds nothing.
                if (n > 0) ends[i].received += static_cast<uint64_t>(n);
            }
            // One send per pass, of whatever fits. The rest of a partial send needs no keeping,
            // because every byte of the chunk is the same.
            if (fds[i].revents & POLLOUT)
                [[maybe_unused]] const ssize_t n =
                    ::send(ends[i].fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        }
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = pid > 0 ? cpuSeconds(pid) - cpuBefore : 0;
    const double own = ownCpuSeconds() - ownBefore;
    uint64_t total = 0;
    for (const End& e : ends) total += e.received;
    // MiB are binary and Gbit decimal: 125,000,000 bytes in one second print as 119.2 MiB/s and
    // 1.00 Gbit/s.
    std::printf("repeater: %d pairs, %.1f s: %.1f MiB relayed (%.1f MiB/s, %.2f Gbit/s, both "
                "directions together)\n",
                pairs, elapsed, total / 1048576.0, total / 1048576.0 / elapsed,
                total * 8 / 1e9 / elapsed);
    if (pid > 0)
        std::printf("repeater: CPU %.1f s over %.1f s (%.0f%% of one core)\n", cpu, elapsed,
                    100 * cpu / elapsed);
    std::printf("load driver: CPU %.1f s (%.0f%% of one core)\n", own, 100 * own / elapsed);
    for (const End& e : ends) ::close(e.fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::printf(
            "usage: lumora-server-load broker --port N --key FILE [--clients 1000] [--sources 100]\n"
            "                                 [--seconds 60] [--interval-ms 0] [--pid PID]\n"
            "       lumora-server-load repeater --viewer-port N --server-port N [--pairs 50]\n"
            "                                   [--seconds 20] [--pid PID]\n");
        return 2;
    }
    const std::string mode = argv[1];
    int port = 0, viewerPort = 0, serverPort = 0, clients = 1000, sources = 100, pairs = 50;
    // The default duration depends on the mode, so the mode is read first; --seconds can still
    // replace it.
    int seconds = mode == "broker" ? 60 : 20, pid = 0, intervalMs = 0;
    std::string key;
    // Options are read as name and value pairs. Text that is not a number becomes 0, which the
    // clamped options raise to their minimum: "--clients abc" runs one client.
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        const std::string value = argv[i + 1];
        if (arg == "--port") port = std::atoi(value.c_str());
        else if (arg == "--key") key = value;
        else if (arg == "--clients") clients = std::clamp(std::atoi(value.c_str()), 1, 20000);
        else if (arg == "--sources") sources = std::clamp(std::atoi(value.c_str()), 1, 250);
        else if (arg == "--seconds") seconds = std::clamp(std::atoi(value.c_str()), 1, 600);
        else if (arg == "--pid") pid = std::atoi(value.c_str());
        else if (arg == "--interval-ms") intervalMs = std::clamp(std::atoi(value.c_str()), 0, 60000);
        else if (arg == "--viewer-port") viewerPort = std::atoi(value.c_str());
        else if (arg == "--server-port") serverPort = std::atoi(value.c_str());
        else if (arg == "--pairs") pairs = std::clamp(std::atoi(value.c_str()), 1, 1000);
        else fail("unknown argument " + arg);
    }
    if (mode == "broker") return runBroker(port, key, clients, sources, seconds, intervalMs, pid);
    if (mode == "repeater") return runRepeater(viewerPort, serverPort, pairs, seconds, pid);
    fail("the mode is broker or repeater");
}
