#include "core/viewer/Handshake.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "core/net/TcpClient.h"
#include "core/rfb/Connection.h"
#include "core/util/Clock.h"
#include "core/util/Errors.h"
#include "core/util/Log.h"
#include "core/viewer/ConnectionRecord.h"

namespace viewer {
namespace {

constexpr size_t kRepeaterGreetingSize = 12;
constexpr size_t kRepeaterIdBlockSize = 250;
constexpr int kRepeaterPauseMs = 100;
constexpr int kReadTimeoutAfterVersionMs = 60000;

// Closes the connection when the scope is left by an exception, so that a failed handshake
// never leaves the socket open whatever the caller does next.
class CloseOnFailure {
public:
    explicit CloseOnFailure(rfb::Connection& rfb) : m_rfb(rfb) {}
    ~CloseOnFailure() {
        // Compares counts instead of testing for any exception: a guard created while another
        // exception is already unwinding starts at 1, and leaving normally at 1 does not close the
        // connection.
        if (std::uncaught_exceptions() > m_exceptions) m_rfb.close();
    }
    CloseOnFailure(const CloseOnFailure&) = delete;
    CloseOnFailure& operator=(const CloseOnFailure&) = delete;

private:
    rfb::Connection& m_rfb;
    int m_exceptions = std::uncaught_exceptions();
};

void report(const StatusFn& status, const std::string& text) {
    // Calling an empty std::function would throw, and the status callback is allowed to be empty.
    if (status) status(text);
}

// "ID:" + the repeater ID in ASCII, zero-padded or cut to exactly 250 bytes.
std::vector<uint8_t> repeaterIdBlock(const std::string& repeaterId) {
    const std::string text = "ID:" + repeaterId;
    std::vector<uint8_t> block(kRepeaterIdBlockSize, 0);
    // The prefix takes 3 bytes, so up to 247 bytes of the ID fit. An ID of 1234 fills 7 bytes and
    // leaves 243 zeros.
    const size_t n = std::min(text.size(), block.size());
    for (size_t i = 0; i < n; ++i) {
        // Converted to unsigned before the comparison, since a signed char above 0x7F would be
        // negative and pass as ASCII. Replacement is per byte, so a two-byte UTF-8 character
        // becomes two question marks.
        const auto c = static_cast<uint8_t>(text[i]);
        block[i] = c < 0x80 ? c : '?';
    }
    return block;
}

void sendRepeaterPreamble(rfb::Connection& rfb, const std::string& repeaterId, util::Clock& clock) {
    util::logLine('i', "VncCanvas", "Negotiating repeater/proxy connection ID:" + repeaterId);
    // The repeater speaks first; its 12-byte version text only says it is there.
    std::vector<uint8_t> greeting(kRepeaterGreetingSize);
    // Exactly these 12 bytes must be consumed, though their content is not examined; left in the
    // stream, they would be taken for the start of what the server sends next.
    rfb.transport->readBytes(greeting, 0, static_cast<int32_t>(greeting.size()));
    rfb.transport->write(repeaterIdBlock(repeaterId), -1, true);
    // No reply follows; give the repeater a moment to pair us before the server talks.
    clock.sleepMs(kRepeaterPauseMs);
}

// The authentication step to run: 1, 2, or 17 for the DH step, which only the -6 path sets
// up. The second lists after 17 and 104 lead to 1 or 2 only (Connection refuses the rest).
int32_t chooseAuthentication(rfb::Connection& rfb, int32_t bitPref) {
    int32_t secType = rfb.negotiateSecurity(bitPref);
    // UltraVNC's step yields a second security type, which replaces 17 before the switch. A 17
    // that leaves this function therefore comes from the -6 case.
    if (secType == 17) secType = rfb.authenticateUltraVNC();
    switch (secType) {
        case -6:
            rfb.prepareDH();
            // A local marker that makes authenticate call authenticateDH, which relies on
            // prepareDH having run here.
            return 17;
        case 16:
            rfb.initCapabilities();
            // Tight security settles tunnelling before authentication, so these calls must keep
            // their order to match the messages on the wire.
            rfb.setupTunneling();
            return rfb.negotiateAuthenticationTight();
        case 104:
            return rfb.authenticateSCPrompt();
        default:
            // Types 1 and 2 pass through unchanged; a type that authenticate does not know is
            // rejected there with an error.
            return secType;
    }
}

void authenticate(rfb::Connection& rfb, int32_t authType, const std::string& us,
                  const std::string& given, const HandshakeEnv& env) {
    const auto password = [&] {
        return given.empty() && env.askPassword ? env.askPassword() : given;
    };
    switch (authType) {
        case 1:
            util::logLine('i', "VncCanvas", "No authentication needed");
            rfb.authenticateNone();
            return;
        case 2:
            util::logLine('i', "VncCanvas", "VNC authentication needed");
            rfb.authenticateVNC(password());
            return;
        case 17:
            rfb.authenticateDH(us, password());
            return;
        default:
            throw util::Error("Unknown authentication scheme " + std::to_string(authType));
    }
}

void runHandshake(rfb::Connection& rfb, const ConnectionRecord& connection, const std::string& us,
                  const std::string& pw, const HandshakeEnv& env) {
    if (!connection.repeaterId.empty()) {
        sendRepeaterPreamble(rfb, connection.repeaterId, env.clock);
    }

    std::string serverVersion;
    if (connection.secureVnc) {
        rfb.transport->clientAuthKey = connection.clientAuthKeyBytes();
        util::logLine('i', "VncCanvas",
                      "ClientAuth length:" + std::to_string(rfb.transport->clientAuthKey.size()));
        serverVersion = rfb.transport->secureHandshake();
    }

    report(env.status, "Get Server Protocol Version...");
    rfb.readVersionMsg(serverVersion);
    util::logLine('i', "VncCanvas",
                  "RFB server supports protocol version " + std::to_string(rfb.serverMajor) + "." +
                      std::to_string(rfb.serverMinor));
    env.sock.setReadTimeoutMs(kReadTimeoutAfterVersionMs);

    report(env.status, "Send Client Protocol Version...");
    rfb.writeVersionMsg();
    util::logLine('i', "VncCanvas",
                  "Using RFB protocol version " + std::to_string(rfb.clientMajor) + "." +
                      std::to_string(rfb.clientMinor));

    const int32_t bitPref = connection.userName.empty() ? 0 : 1;
    util::logLine('d', "debug", "bitPref=" + std::to_string(bitPref));
    authenticate(rfb, chooseAuthentication(rfb, bitPref), us, pw, env);
}

}  // namespace

void connectAndAuthenticate(std::unique_ptr<rfb::Connection>& rfb,
                            const ConnectionRecord& connection, const std::string& us,
                            const std::string& pw, const HandshakeEnv& env) {
    util::logLine('i', "VncCanvas",
                  "Connecting to " + connection.address + ", port " +
                      std::to_string(connection.port) + "...");
    // The old protocol object is destroyed before a new one is built on the same env.sock.
    rfb.reset();
    auto created = std::make_unique<rfb::Connection>(connection.address, connection.port,
                                                     env.activity, &env.sock);
    // Has to come before connect, where the address family is put to use.
    if (connection.ipv6) env.sock.setIpVersion(net::IpVersion::V6);
    created->connect();
    // Handed over only after connecting, so a connect failure leaves rfb empty. After a failed
    // handshake rfb still holds the object, with its connection closed.
    rfb = std::move(created);
    util::logLine('v', "VncCanvas", "Connected to server");
    handshake(*rfb, connection, us, pw, env);
}

void handshake(rfb::Connection& rfb, const ConnectionRecord& connection, const std::string& us,
               const std::string& pw, const HandshakeEnv& env) {
    const CloseOnFailure guard(rfb);
    runHandshake(rfb, connection, us, pw, env);
}

void doProtocolInitialisation(rfb::Connection& rfb, const ConnectionRecord& connection,
                              const StatusFn& status) {
    const CloseOnFailure guard(rfb);
    util::logLine('d', "VncCanvas", "rfb.writeclientinit...");
    rfb.writeClientInit(connection.shareDesktop);
    report(status, "Get Server Initialization...");
    rfb.readServerInit();
    rfb.connectionNickName = connection.nickname;
}

}  // namespace viewer
