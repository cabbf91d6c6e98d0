/*
 * Sets up the protocol object over a borrowed TCP client and handles its connect, close and
 * outgoing message path. connect resets the session flags, opens the socket and then builds a new
 * transport on it; close flags that transport and shuts the socket. Messages go out through the
 * current transport, so one must exist before writeMessage runs.
 */
#include "core/rfb/Connection.h"

#include "core/crypto/DiffieHellman.h"
#include "core/net/TcpClient.h"
#include "core/rfb/KeysymToUnicode.h"
#include "core/util/Clock.h"
#include "core/util/TextEncoding.h"

namespace rfb {

namespace {

constexpr int kConnectTimeoutMs = 10000;
constexpr int kInitialReadTimeoutMs = 120000;

}  // namespace

Connection::Connection(const std::string& serverHost, int32_t serverPort, rfb::Activity* window,
                       net::TcpClient* client)
    : host(serverHost), port(serverPort), activity(window), sock(client) {
    sock->setHost(host);
    sock->setPort(port);
    sock->setIpVersion(host.find(':') != std::string::npos ? net::IpVersion::V6
                                                           : net::IpVersion::V4);
    sock->setConnectTimeoutMs(kConnectTimeoutMs);
    sock->setReadTimeoutMs(kInitialReadTimeoutMs);
    oldModifiers = 0;
    keysyms = std::make_unique<KeysymToUnicode>(1000);
}

Connection::Connection(rfb::ByteSource& source, net::TcpClient* client)
    : port(0), activity(nullptr), sock(client) {
    transport = std::make_unique<Transport>(sock);
    transport->source = &source;
    keysyms = std::make_unique<KeysymToUnicode>(1000);
}

// Defined here because the header only forward-declares KeysymToUnicode and DiffieHellman, and
// unique_ptr needs the complete types to delete them.
Connection::~Connection() = default;

void Connection::connect() {
    closed = false;
    inNormalProtocol = false;
    wereZlibUpdates = false;
    desktopUnix = false;
    desktopMac = false;

    // If this throws, connectTime and the previous transport stay as they were, though the flags
    // above are already reset.
    sock->connect();
    connectTime = util::SystemClock().nowDateTime();
    transport.reset();
    transport = std::make_unique<Transport>(sock);
}

void Connection::close() {
    // The atomic exchange lets one caller through; later calls return until connect clears the
    // flag.
    if (closed.exchange(true)) return;
    // Flagged before the socket closes, so that writers can see the disconnect first. transport is
    // null when connect has not yet succeeded.
    if (transport) transport->isDisconnected = true;
    sock->close();
}

void Connection::setFramebufferSize(int32_t width, int32_t height) {
    framebufferWidth = width;
    framebufferHeight = height;
}

void Connection::writeMessage(const std::vector<uint8_t>& msg, int currentMsg) {
    transport->write(msg, currentMsg, true);
}

// Servers that are not Unix desktops send 8-bit text; like RFC 6143 we read it as ISO-8859-1
// (the Latin-1 page), so that no byte is lost whatever the local locale is.
std::string Connection::decodeServerText(const std::vector<uint8_t>& bytes, bool utf8) const {
    // A view over bytes without a copy; the explicit size keeps embedded zero bytes in the text.
    const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return util::decodeText(raw, utf8 ? util::Charset::Utf8 : util::Charset::Latin1);
}

}  // namespace rfb
