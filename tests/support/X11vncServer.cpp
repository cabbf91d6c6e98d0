/*
 * Runs x11vnc as a child process on an Xvfb display and holds the caller until it is usable. Both
 * constructors go through start(), which picks a port, builds the command line, launches the child
 * and polls it. The listening form waits for a TCP connect to succeed, while the repeater form
 * only watches for an early exit. The child's log lives in the object's temporary directory, and
 * start-up errors quote it through log().
 */
#include "support/X11vncServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/XvfbDisplay.h"

namespace testing_support {

namespace {

bool acceptsConnections(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

int freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // sin_port stays 0, so bind() lets the kernel choose a free port and getsockname() reads the
    // choice back.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("no free loopback port");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

X11vncServer::X11vncServer(const XvfbDisplay& display, const std::vector<std::string>& extraArgs) {
    start(display, extraArgs, true);
}

X11vncServer::X11vncServer(const XvfbDisplay& display, const std::string& repeaterId,
                           const std::string& repeaterHost, int repeaterPort) {
    start(display,
          {"-connect", "repeater=ID:" + repeaterId + "+" + repeaterHost + ":" +
                           std::to_string(repeaterPort)},
          false);
}

// Runs only after a constructor has succeeded. When start() throws, just the members are
// destroyed, m_server before m_dir because it is declared later.
X11vncServer::~X11vncServer() {
    if (m_server) m_server->stop();
}

std::string X11vncServer::log() const { return readFile(m_dir.path() / "x11vnc.log"); }

void X11vncServer::start(const XvfbDisplay& display, std::vector<std::string> args,
                         bool waitForPort) {
    const std::string x11vnc = findProgram("x11vnc");
    if (x11vnc.empty()) throw std::runtime_error("x11vnc is not installed: run scripts/setup.sh");
    m_port = freeLoopbackPort();
    // The readiness probe is a real client that disconnects at once; -forever keeps x11vnc serving
    // after a client has left.
    std::vector<std::string> all = {"-display", display.name(), "-auth", display.authFile(),
                                    "-rfbport", std::to_string(m_port), "-localhost", "-shared",
                                    "-forever", "-nopw", "-noxdamage", "-nocursor", "-nobell",
                                    "-desktop", "lumora-test", "-quiet"};
    all.insert(all.end(), args.begin(), args.end());
    const std::string logFile = (m_dir.path() / "x11vnc.log").string();
    m_server = std::make_unique<ChildProcess>(x11vnc, all, display.clientEnv(), "", logFile);
    // Connecting out to a repeater gives nothing to poll: the pairing at the repeater is the
    // sign of life, so only an early exit is reported here.
    const auto deadline = std::chrono::steady_clock::now() +
                          (waitForPort ? std::chrono::seconds(20) : std::chrono::seconds(1));
    // Running out of time means success for the repeater form (1 s) but failure for the listening
    // form (20 s).
    while (std::chrono::steady_clock::now() < deadline) {
        if (m_server->exitStatus()) {
            throw std::runtime_error("x11vnc ended at start: " + log());
        }
        if (waitForPort && acceptsConnections(m_port)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!waitForPort) return;
    m_server->stop();
    throw std::runtime_error("x11vnc did not accept connections within 20 s: " + log());
}

}  // namespace testing_support
