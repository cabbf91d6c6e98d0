// The handshake as the server (or a repeater in front of it) drives it: the repeater greeting,
// the version message, the security types of 3.3 and of 3.7/3.8 with their sub-protocols (VNC
// authentication, UltraVNC 17 with its continuation and MS-Logon DH, Tight 16 with its
// capability lists, the 104 prompt), the security result and failure reasons, then ServerInit.
// The first byte chooses a user name (MS-Logon preferred) and a repeater ID; the rest is what
// the server sent. Everything the viewer writes is dropped.
#include <cstdint>
#include <exception>

#include "FuzzSupport.h"
#include "core/net/TcpClient.h"
#include "core/rfb/Connection.h"
#include "core/rfb/MemorySource.h"
#include "core/viewer/ConnectionRecord.h"
#include "core/viewer/Handshake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::scratchFolder();
    if (size < 1) return 0;
    ConnectionRecord record;
    record.secureVnc = false;
    record.address = "fuzz.invalid";
    record.port = 5900;
    if (data[0] & 1) record.userName = "user";
    if (data[0] & 2) record.repeaterId = "123456789";
    rfb::MemorySource server({data + 1, size - 1});
    net::TcpClient sock;
    fuzz::StillClock clock;
    try {
        rfb::Connection connection(server, &sock);
        const viewer::HandshakeEnv env{sock, nullptr, clock, {}};
        viewer::handshake(connection, record, "user", "secret", env);
        viewer::doProtocolInitialisation(connection, record, {});
    } catch (const std::exception&) {
        // Every refusal ends the connection with a message: the expected outcome.
    }
    return 0;
}
