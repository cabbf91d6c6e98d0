// The parameters of one remote-screen connection. Filled by the partner-connection flow before
// the session starts, owned by the remote-screen window, read by the viewer's connection task.
// Only colorModel changes later (colour menu, UI thread).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/broker/PartnerConnector.h"
#include "core/viewer/ColorModel.h"

class ConnectionRecord {
public:
    // clientAuthKey as bytes (two hexadecimal digits a byte, either case). Throws util::Error
    // "ClientAuthPkey is not hexadecimal text" for an odd length or another character.
    std::vector<uint8_t> clientAuthKeyBytes() const;

    int id = 0;                // not read by the viewer
    std::string address;       // repeater (or server) host name or address
    bool ipv6 = false;         // reach address over IPv6 (always so for an IPv6 literal)
    std::string password;      // VNC and MS-Logon password
    bool keepPassword = true;  // not read by the viewer
    bool secureVnc = true;     // set up the DSM encryption layer first
    std::string nickname;      // partner's display name
    std::string userName;      // non-empty prefers MS-Logon (bitPref 1)
    int port = 5900;
    ColorModelKind colorModel = C256;
    int scaleMode = 1;  // 1 actual size, 2 fit to window
    int inputMode = 0;
    int encoding = -1;            // preferred encoding, -1 chooses automatically
    bool onlyEncoding = false;    // offer no other pixel encoding than the preferred one
    bool shareDesktop = false;    // ClientInit's shared flag: other viewers stay connected
    bool followMouse = false;     // not read by the viewer
    bool useLocalCursor = false;  // not read by the viewer
    bool localInputEnabled = true;
    std::string repeaterId;           // non-empty sends the repeater "ID:" preamble
    bool repeaterPublic = false;      // public repeater: full colour is not offered
    std::string computerId;           // not read by the viewer
    int metaListId = 1;               // carried, not read by the viewer
    std::string clientAuthKey;        // client-authentication private key (DER) as hex text
    std::string clientAuthPublicKey;  // not read by the viewer
};

namespace viewer {

// The record of a partner connection through the repeater that the broker named: the route,
// the colour model for the configured depth (colorModelFor), the configured encoding (-1:
// chosen automatically) and the encryption layer with the client key when the partner checks
// it. The caller adds its window settings (scaling, local input).
ConnectionRecord partnerConnection(const broker::PartnerRoute& route, int32_t configuredDepth,
                                  int32_t encoding);

}  // namespace viewer
