/*
 * Runs the life of a remote-screen connection over a TcpClient it is given. The first constructor
 * only configures the socket; Connect resets the session state, opens the socket and puts a new
 * TUltraDSM on it, and Close shuts down what is open. writeMessage goes through that dsm object,
 * so it needs an earlier Connect or the second constructor, which creates one at once.
 */
#include "core/rfb/RfbProto.h"

#include "core/crypto/DH.h"
#include "core/net/TcpClient.h"
#include "core/rfb/Keysym_Ucs.h"
#include "core/util/Clock.h"
#include "core/util/TextEncoding.h"

namespace {

constexpr int kConnectTimeoutMs = 10000;
constexpr int kInitialReadTimeoutMs = 120000;

}  // namespace

TRfbProto::TRfbProto(const std::string& h, int32_t p, rfb::Activity* _activity,
                     net::TcpClient* _sock)
    : host(h), port(p), activity(_activity), sock(_sock) {
    sock->setHost(host);
    sock->setPort(port);
    // A colon occurs in a literal IPv6 address but not in a host name, so names are connected as
    // V4.
    sock->setIpVersion(host.find(':') != std::string::npos ? net::IpVersion::V6
                                                           : net::IpVersion::V4);
    sock->setConnectTimeoutMs(kConnectTimeoutMs);
    sock->setReadTimeoutMs(kInitialReadTimeoutMs);
    oldModifiers = 0;
    Keysym_Ucs = std::make_unique<TKeysym_Ucs>(1000);
}

TRfbProto::TRfbProto(rfb::ByteSource& source, net::TcpClient* _sock)
    : port(0), activity(nullptr), sock(_sock) {
    dsm = std::make_unique<TUltraDSM>(sock);
    // Only the address is kept, so source must outlive its use here; Connect would replace this
    // dsm and drop the source with it.
    dsm->source = &source;
    Keysym_Ucs = std::make_unique<TKeysym_Ucs>(1000);
}

TRfbProto::~TRfbProto() = default;

void TRfbProto::Connect() {
    // Without this reset, Close would do nothing after a reconnect.
    closed = false;
    inNormalProtocol = false;
    brokenKeyPressed = false;
    wereZlibUpdates = false;
    desktopUnix = false;
    desktopMac = false;
    recordFromBeginning = true;
    fFTInit = false;
    fFTAllowed = true;
    fFTAbort = false;
    fFTClosed = false;
    fFileReceptionError = false;
    fFileReceptionRunning = false;
    fFileSendError = false;
    fFileSendRunning = false;
    readServerDriveListCnt = -1;
    readServerDriveListTime = 0;

    sock->connect();
    conn_Time = util::SystemClock().nowDateTime();
    // Destroys the old object before the new one is built on the same socket; assignment alone
    // would build the new one first.
    dsm.reset();
    dsm = std::make_unique<TUltraDSM>(sock);
}

void TRfbProto::Close() {
    // exchange returns the previous value, so of several callers only the first goes on.
    if (closed.exchange(true)) return;
    // dsm is null when Close comes before the first Connect.
    if (dsm) dsm->isDisconnected = true;
    sock->close();
}

void TRfbProto::setFramebufferSize(int32_t width, int32_t height) {
    framebufferWidth = width;
    framebufferHeight = height;
}

void TRfbProto::writeMessage(const std::vector<uint8_t>& msg, int currentMsg) {
    dsm->write(msg, currentMsg, true);
}

// Servers that are not Unix desktops send 8-bit text; like RFC 6143 we read it as ISO-8859-1
// (the Latin-1 page), so that no byte is lost whatever the local locale is.
std::string TRfbProto::decodeServerText(const std::vector<uint8_t>& bytes, bool utf8) const {
    // The view carries its length, so a zero byte does not cut the text short.
    const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return util::decodeText(raw, utf8 ? util::Charset::Utf8 : util::Charset::Latin1);
}
