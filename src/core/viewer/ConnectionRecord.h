// The parameters of one remote-screen connection. Filled by the partner-connection flow before
// the session starts, owned by the remote-screen window, read by the viewer's connection task.
// Only ColorModel changes later (colour menu, UI thread).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/broker/PartnerConnector.h"
#include "core/viewer/ColorModel.h"

class ConnectionRecord {
public:
    // ClientAuthPkey as bytes (two hexadecimal digits a byte, either case). Throws util::Error
    // "ClientAuthPkey is not hexadecimal text" for an odd length or another character.
    std::vector<uint8_t> clientAuthKeyBytes() const;

    int id = 0;                // not read by the viewer
    std::string Address;       // repeater (or server) host name or address
    std::string Password;      // VNC and MS-Logon password
    bool KeepPassword = true;  // not read by the viewer
    bool SecureVnc = true;     // set up the DSM encryption layer first
    std::string Nickname;      // partner's display name
    std::string UserName;      // non-empty prefers MS-Logon (bitPref 1)
    int Port = 5900;
    ColorModelKind ColorModel = C256;
    int ScaleMode = 1;  // 1 actual size, 2 fit to window
    int InputMode = 0;
    int Encoding = -1;            // preferred encoding, -1 chooses automatically
    bool FollowMouse = false;     // not read by the viewer
    bool UseLocalCursor = false;  // not read by the viewer
    bool LocalInputEnabled = true;
    std::string RepeaterId;        // non-empty sends the repeater "ID:" preamble
    bool RepeaterPublic = false;   // public repeater: full colour is not offered
    std::string ComputerId;        // not read by the viewer
    int MetaListId = 1;            // carried, not read by the viewer
    std::string ClientAuthPkey;    // client-authentication private key (DER) as hex text
    std::string ClientAuthPubkey;  // not read by the viewer
};

namespace viewer {

// The record of a partner connection through the repeater that the broker named: the route,
// the colour model for the configured depth (colorModelFor), the configured encoding (-1:
// chosen automatically) and the encryption layer with the client key when the partner checks
// it. The caller adds its window settings (scaling, local input).
ConnectionRecord partnerConnection(const broker::PartnerRoute& route, int32_t configuredDepth,
                                  int32_t encoding);

}  // namespace viewer
