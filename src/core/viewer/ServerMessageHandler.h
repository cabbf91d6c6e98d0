// A reader of one kind of server message (RFC 6143 §7.6 and the UltraVNC extensions, e.g. file
// transfer 7, text chat 11), registered with the session's message loop by type. The loop has
// read the type byte; the handler reads the rest of the message. Called on the session task.
#pragma once

#include <cstdint>

namespace rfb {
class Connection;
}  // namespace rfb

namespace viewer {

class ServerMessageHandler {
public:
    virtual ~ServerMessageHandler() = default;
    // Reads the message body from rfb (rfb.transport for raw bytes) and acts on it. Its exceptions
    // end the session like the loop's own.
    virtual void handleMessage(int32_t type, rfb::Connection& rfb) = 0;
    // The session reached its normal protocol phase: from now until sessionEnded the handler
    // may write to rfb from any thread (each message one transport write, or several under the
    // transport's writer lock).
    virtual void sessionReady(rfb::Connection& rfb) { static_cast<void>(rfb); }
    // The session task is ending; rfb must not be used after this returns.
    virtual void sessionEnded() {}
    // Work of the handler's own is under way (a file transfer): the session then holds back its
    // refresh requests.
    virtual bool busy() const { return false; }
};

}  // namespace viewer
