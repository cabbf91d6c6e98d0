// Opening a remote-screen connection up to the normal protocol phase: TCP connection, repeater
// "ID:" preamble, DSM encryption layer, RFB version exchange, security type, authentication,
// then ClientInit and ServerInit. Called by the viewer on its connection task; blocking.
#pragma once

#include <functional>
#include <memory>
#include <string>

class ConnectionRecord;
namespace rfb {
class Connection;
}  // namespace rfb
namespace net {
class TcpClient;
}
namespace rfb {
class Activity;
}
namespace util {
class Clock;
}

namespace viewer {

// Receives the progress texts ("Get Server Protocol Version..." and so on) on the calling
// task; the viewer hands them on to its progress window.
using StatusFn = std::function<void(const std::string&)>;

struct HandshakeEnv {
    net::TcpClient& sock;               // the window's client; must outlive the protocol object
    rfb::Activity* activity = nullptr;  // the window; may be null; must outlive it too
    util::Clock& clock;                 // for the pause after the repeater preamble
    StatusFn status;                    // may be empty
    // Asked for the password when the server wants one and none was given; may be empty.
    // Runs on the session task and may block (a terminal prompt).
    std::function<std::string()> askPassword;
};

// Creates the protocol object in rfb and connects it (a connect failure leaves rfb empty),
// then runs handshake.
void connectAndAuthenticate(std::unique_ptr<rfb::Connection>& rfb,
                            const ConnectionRecord& connection, const std::string& us,
                            const std::string& pw, const HandshakeEnv& env);

// On a connected protocol object: sends the repeater preamble when connection.repeaterId is set,
// sets up the DSM layer when connection.secureVnc is set, exchanges versions and authenticates with
// us and pw. Any failure closes the connection and throws on (the texts of rfb::Connection, the
// transport and the TCP client, and "Unknown authentication scheme <n>").
void handshake(rfb::Connection& rfb, const ConnectionRecord& connection, const std::string& us,
               const std::string& pw, const HandshakeEnv& env);

// ClientInit and ServerInit; afterwards rfb is in the normal protocol phase. Any failure
// closes the connection and throws on.
void doProtocolInitialisation(rfb::Connection& rfb, const ConnectionRecord& connection,
                              const StatusFn& status);

}  // namespace viewer
