#include "DsmHelper.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "HelperSocket.h"
#include "ServerProcess.h"
#include "core/broker/SessionWatch.h"
#include "core/rfb/ClientMessages.h"
#include "core/rfb/DsmServer.h"
#include "core/util/Errors.h"

namespace devtools {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kServerConnectTimeoutMs = 30000;
constexpr int kRepeaterConnectTimeoutMs = 15000;
constexpr int kDrainTimeoutMs = 5000;
constexpr int kServerEndGraceMs = 2000;
constexpr size_t kIdBlockSize = 250;
constexpr size_t kVersionSize = 12;
constexpr uint32_t kMaxReasonLength = 1 << 20;
constexpr uint32_t kMaxDesktopNameLength = 1 << 20;
constexpr size_t kRelayChunk = 64 * 1024;
constexpr size_t kMaxPending = 1 << 20;  // per direction; the source is not read beyond it
constexpr uint8_t kSecNone = 1;
constexpr uint8_t kSecVncAuth = 2;
constexpr uint8_t kStreamingMsg = 80;

void log(const std::string& text) {
    std::fprintf(stderr, "lumora-dev-dsm-helper: %s\n", text.c_str());
}

Bytes readKeyFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) throw util::Error("cannot read key file " + path);
    if (bytes.empty()) throw util::Error("cannot read key file " + path);
    return bytes;
}

Bytes idBlock(const std::string& id) {
    const std::string text = "ID:" + id;
    Bytes block(kIdBlockSize, 0);
    std::copy(text.begin(), text.end(), block.begin());
    return block;
}

void putU32(Bytes& out, uint32_t v) {
    out.insert(out.end(), {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                           static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
}

uint32_t getU32(const Bytes& b, size_t at) {
    return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

std::string durationText(int ms) {
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// The viewer's answer to the greeting. Its first byte may take long (the supporter's program
// reaches the repeater when it does), but a viewer that has begun must finish within timeoutMs:
// one that stops halfway would otherwise hold the server and the repeater's slot for ever.
Bytes readKeyExchange(Socket& viewer, size_t size, int timeoutMs) {
    Bytes reply(size);
    viewer.readExact(reply.data(), 1);
    const size_t got = 1 + viewer.readWithin(reply.data() + 1, size - 1, timeoutMs);
    if (got < size) {
        throw util::Error("the viewer did not finish the key exchange within " +
                          durationText(timeoutMs) + " (" + std::to_string(got) + " of " +
                          std::to_string(size) + " bytes came)");
    }
    return reply;
}

// The server's command with the loopback address appended for its -connect_or_exit. The
// -ultradsm switch is dropped: the layer is this helper's, and x11vnc as packaged by Debian
// refuses the switch and exits.
std::vector<std::string> serverCommand(const std::vector<std::string>& args, int port) {
    std::vector<std::string> out;
    for (const std::string& a : args) {
        if (a == "-ultradsm") {
            log("leaving out -ultradsm: the encryption layer is the helper's");
            continue;
        }
        out.push_back(a);
    }
    out.push_back("localhost:" + std::to_string(port));
    return out;
}

// The RFB handshake from the viewer's version answer to ServerInit (RFC 6143 §7.1-7.3),
// passed through while it is parsed: it travels through the layer without framing. Only the
// security types None and VNC authentication are offered to the viewer, since the helper
// must know where every later handshake message ends.
class HandshakePass {
public:
    HandshakePass(Socket& viewer, Socket& server) : m_viewer(viewer), m_server(server) {}

    void run() {
        const Bytes answer = m_viewer.read(kVersionSize);
        const std::string text(answer.begin(), answer.end());
        if (text.compare(0, 4, "RFB ") != 0 || text[7] != '.' || text[11] != '\n') {
            throw util::Error("the viewer sent no RFB version");
        }
        m_server.write(answer);
        const int minor = std::atoi(text.substr(8, 3).c_str());
        log("viewer speaks " + text.substr(0, 11));
        if (minor < 7) {
            securityVersion3();
        } else {
            securityVersion7(minor >= 8);
        }
        m_server.write(m_viewer.read(1));  // ClientInit
        Bytes init = m_server.read(24);
        const uint32_t nameLength = getU32(init, 20);
        if (nameLength > kMaxDesktopNameLength) {
            throw util::Error("invalid desktop name length " + std::to_string(nameLength));
        }
        const Bytes name = m_server.read(nameLength);
        init.insert(init.end(), name.begin(), name.end());
        m_viewer.write(init);
        log("ServerInit " + std::to_string(init[0] << 8 | init[1]) + "x" +
            std::to_string(init[2] << 8 | init[3]) + " \"" + std::string(name.begin(), name.end()) +
            "\"");
    }

private:
    // RFB 3.3: the server names the one type as a 32-bit value.
    void securityVersion3() {
        const uint32_t type = m_server.readU32();
        Bytes b;
        putU32(b, type);
        m_viewer.write(b);
        if (type == 0) refused();
        if (type == kSecVncAuth) {
            vncAuthentication();
            securityResult(false);
        } else if (type != kSecNone) {
            throw util::Error("unsupported security type " + std::to_string(type));
        }
    }

    // RFB 3.7 and 3.8: a list to choose from.
    void securityVersion7(bool version8) {
        const uint8_t count = m_server.readU8();
        if (count == 0) {
            m_viewer.write({0});
            refused();
        }
        const Bytes offered = m_server.read(count);
        Bytes usable;
        std::copy_if(offered.begin(), offered.end(), std::back_inserter(usable),
                     [](uint8_t t) { return t == kSecNone || t == kSecVncAuth; });
        if (usable.empty()) {
            const std::string reason = "No supported security type";
            Bytes b{0};
            putU32(b, static_cast<uint32_t>(reason.size()));
            b.insert(b.end(), reason.begin(), reason.end());
            m_viewer.write(b);
            throw util::Error("the server offers neither None nor VNC authentication");
        }
        Bytes list{static_cast<uint8_t>(usable.size())};
        list.insert(list.end(), usable.begin(), usable.end());
        m_viewer.write(list);
        const uint8_t choice = m_viewer.readU8();
        if (std::find(usable.begin(), usable.end(), choice) == usable.end()) {
            throw util::Error("the viewer chose security type " + std::to_string(choice));
        }
        m_server.write({choice});
        if (choice == kSecVncAuth) vncAuthentication();
        if (choice == kSecVncAuth || version8) securityResult(version8);
    }

    void vncAuthentication() {
        m_viewer.write(m_server.read(16));  // challenge
        m_server.write(m_viewer.read(16));  // response
    }

    void securityResult(bool withReason) {
        const uint32_t result = m_server.readU32();
        Bytes b;
        putU32(b, result);
        m_viewer.write(b);
        if (result == 0) return;
        if (withReason) passReason();
        throw util::Error("the server refused the authentication");
    }

    [[noreturn]] void refused() {
        const std::string reason = passReason();
        throw util::Error("the server refused the connection: " + reason);
    }

    std::string passReason() {
        const uint32_t length = m_server.readU32();
        if (length > kMaxReasonLength) {
            throw util::Error("invalid reason length " + std::to_string(length));
        }
        Bytes b;
        putU32(b, length);
        const Bytes text = m_server.read(length);
        b.insert(b.end(), text.begin(), text.end());
        m_viewer.write(b);
        return std::string(text.begin(), text.end());
    }

    Socket& m_viewer;
    Socket& m_server;
};

// One client message in non-streaming mode: the DSM prefix byte, then the message by its RFB
// layout. Returns the message without the prefix.
Bytes readClientMessage(Socket& viewer) {
    const uint8_t prefix = viewer.readU8();
    const uint8_t type = viewer.readU8();
    if (prefix != type) {
        throw util::Error("DSM prefix " + std::to_string(prefix) + " and message type " +
                          std::to_string(type) + " differ");
    }
    return rfb::readClientMessage(type,
                                  [&viewer](uint8_t* dst, size_t n) { viewer.readExact(dst, n); });
}

// Message 80 goes out right after ServerInit, the first moment framing applies, so that no
// rectangle ever needs its length prefix. Until the viewer's own 80 its messages still carry
// the prefix: they are unwrapped and passed on, while the server is not read at all.
void switchToStreaming(Socket& viewer, Socket& server) {
    viewer.write({kStreamingMsg, kStreamingMsg, 0, 0, 0});
    for (;;) {
        const Bytes message = readClientMessage(viewer);
        if (message[0] == kStreamingMsg) break;
        server.write(message);
    }
    log("streaming");
}

// One direction of the relay: bytes read from `from` and not yet written to `to`.
struct Direction {
    Socket& from;
    Socket& to;
    rfb::DsmSealer* encrypt;  // applied to what is read, before queueing; null for none
    Bytes pending;
    size_t offset = 0;
    bool ended = false;

    size_t queued() const { return pending.size() - offset; }
};

// Returns the count of bytes read; 0 at the end of the stream.
size_t fill(Direction& d, Bytes& chunk) {
    // A record larger than the chunk leaves opened bytes in the socket that poll() cannot see:
    // they are taken now.
    size_t total = 0;
    do {
        const size_t got = d.from.readSome(chunk.data(), chunk.size());
        if (got == 0) {
            log(d.from.peerName() + " closed the connection");
            d.ended = true;
            return total;
        }
        total += got;
        if (d.offset > 0 && d.offset == d.pending.size()) {
            d.pending.clear();
            d.offset = 0;
        }
        if (d.encrypt != nullptr) {
            d.encrypt->seal(chunk.data(), got, d.pending);
        } else {
            d.pending.insert(d.pending.end(), chunk.begin(),
                             chunk.begin() + static_cast<long>(got));
        }
    } while (d.from.buffered() > 0);
    return total;
}

void drain(Direction& d) {
    d.offset += d.to.writeSome(d.pending.data() + d.offset, d.queued());
    if (d.offset > kMaxPending) {
        d.pending.erase(d.pending.begin(), d.pending.begin() + static_cast<long>(d.offset));
        d.offset = 0;
    }
}

// When a byte last came from the viewer: the helper's lines that the supported person's panel
// reads (broker::SessionWatch), once when the viewer has been silent for the limit and once
// when it speaks again.
class ViewerSilence {
public:
    explicit ViewerSilence(int limitMs) : m_limitMs(limitMs), m_last(Clock::now()) {}

    void heard() {
        m_last = Clock::now();
        if (!m_silent) return;
        m_silent = false;
        say(broker::kViewerBackLine);
    }
    // Tells a silence that has reached the limit; returns how long poll may wait before the
    // next check is due (-1: until something happens, the silence having been told).
    int check() {
        if (m_silent) return -1;
        const auto quiet =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_last).count();
        if (quiet < m_limitMs) return static_cast<int>(m_limitMs - quiet);
        m_silent = true;
        say(broker::kViewerSilentLine);
        return -1;
    }

private:
    using Clock = std::chrono::steady_clock;
    static void say(std::string_view line) {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    }

    int m_limitMs;
    Clock::time_point m_last;
    bool m_silent = false;
};

// Opaque relay after the switch to streaming: decryption comes with the viewer socket,
// encryption towards the viewer is done here. Returns when either side has closed and what it
// sent before has been passed on (or kDrainTimeoutMs have passed).
void relay(Socket& viewer, Socket& server, rfb::DsmSealer& toViewer, int stopFd,
           int viewerSilenceMs) {
    Direction up{viewer, server, nullptr, {}, 0, false};
    Direction down{server, viewer, &toViewer, {}, 0, false};
    Bytes chunk(kRelayChunk);
    int drainLeftMs = kDrainTimeoutMs;
    ViewerSilence silence(viewerSilenceMs);
    for (;;) {
        const bool ending = up.ended || down.ended;
        if (ending && up.queued() == 0 && down.queued() == 0) break;
        const auto events = [&](Direction& in, Direction& out) {
            short e = 0;
            if (!ending && in.queued() < kMaxPending) e |= POLLIN;
            if (out.queued() > 0) e |= POLLOUT;
            return e;
        };
        pollfd p[3] = {{viewer.fd(), events(up, down), 0},
                       {server.fd(), events(down, up), 0},
                       {stopFd, POLLIN, 0}};
        const int ready = ::poll(p, stopFd >= 0 ? 3 : 2, ending ? 100 : silence.check());
        if (ready < 0 && errno != EINTR) throw util::Error("poll failed");
        if (stopFd >= 0 && p[2].revents != 0) throw util::Error("stopped");
        if (ending && ready == 0 && (drainLeftMs -= 100) <= 0) break;
        try {
            const short inMask = POLLIN | POLLHUP | POLLERR;
            if ((p[0].events & POLLIN) && (p[0].revents & inMask) && fill(up, chunk) > 0) {
                silence.heard();
            }
            if ((p[1].events & POLLIN) && (p[1].revents & inMask)) fill(down, chunk);
            if (p[0].revents & (POLLOUT | POLLERR)) drain(down);
            if (p[1].revents & (POLLOUT | POLLERR)) drain(up);
        } catch (const util::Error& e) {
            // A changed record is a failure; a peer that resets while we write to it ends the
            // session like a close.
            if (e.kind() == util::ErrorKind::ProtocolViolation) throw;
            log(e.what());
            break;
        }
    }
}

}  // namespace

void runDsmHelper(const HelperOptions& options, int stopFd) {
    Bytes clientKey;
    if (!options.keyFile.empty()) clientKey = readKeyFile(options.keyFile);
    rfb::DsmServer dsm(clientKey, rfb::kDsmSelectorAes256);
    log(clientKey.empty() ? "no client authentication"
                          : "client authentication against " + options.keyFile);

    int port = 0;
    Fd listener = listenLoopback(options.localPort, port);
    if (options.localPort != 0 && port != options.localPort) {
        log("port " + std::to_string(options.localPort) + " is taken, using " +
            std::to_string(port));
    }
    ServerProcess process(serverCommand(options.serverArgs, port));
    log("started " + options.serverArgs[0] + " (pid " + std::to_string(process.pid()) +
        "), waiting for it on 127.0.0.1:" + std::to_string(port));
    Fd accepted = acceptWithin(listener, kServerConnectTimeoutMs, stopFd, "the server", [&] {
        const std::string end = process.endText();
        return end.empty() ? end : "the server " + end + " before connecting";
    });
    listener.reset();
    Socket server(std::move(accepted), "the server", stopFd);
    const Bytes version = server.read(kVersionSize);
    const std::string versionText(version.begin(), version.end());
    if (versionText.compare(0, 4, "RFB ") != 0) throw util::Error("the server sent no RFB version");
    log("server speaks " + versionText.substr(0, 11));

    Socket viewer(connectTcp(options.repeaterHost, options.repeaterPort, kRepeaterConnectTimeoutMs),
                  "the viewer", stopFd);
    Bytes hello = idBlock(options.id);
    const Bytes greeting = dsm.greeting(versionText);
    hello.insert(hello.end(), greeting.begin(), greeting.end());
    viewer.write(hello);
    log("waiting for the viewer at " + options.repeaterHost + ":" +
        std::to_string(options.repeaterPort) + " with ID " + options.id);

    dsm.acceptReply(readKeyExchange(viewer, dsm.replySize(), options.keyExchangeTimeoutMs));
    log(std::string("encryption layer up, AES-") + (dsm.sessionKey().size() == 32 ? "256" : "128") +
        (dsm.clientAuthRequired() ? ", client authenticated" : ""));
    if (dsm.recordLayer()) log("layer version 2: authenticated records");
    viewer.setCiphers(dsm.decryptor(), dsm.encryptor());

    HandshakePass(viewer, server).run();
    switchToStreaming(viewer, server);
    relay(viewer, server, *dsm.encryptor(), stopFd, options.viewerSilenceMs);

    // Closing first lets the server end by itself (-connect_or_exit); stop() makes sure.
    viewer.close();
    server.close();
    process.stop(kServerEndGraceMs);
    log("session ended, server " + process.endText());
}

}  // namespace devtools
