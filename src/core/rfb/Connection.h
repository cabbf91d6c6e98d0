// The RFB protocol object of one remote-screen connection (RFC 6143 with the UltraVNC and Tight
// extensions): handshake and authentication, the client and server messages, the modifier-key
// bookkeeping and the clipboard. Owned by the viewer; owns the transport, which it
// recreates on every connect(). Threads: the viewer's connection task runs the handshake and all
// readers; writers may run on any thread (each message is one transport write under the
// transport's writer lock). Input writers (keys, pointer, Ctrl+Alt+Del) belong to the UI thread
// only, because oldModifiers is theirs.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/rfb/CapabilityList.h"
#include "core/rfb/Limits.h"
#include "core/rfb/Transport.h"
#include "core/util/Errors.h"

namespace net {
class TcpClient;
}
namespace rfb {
class KeysymToUnicode;
}  // namespace rfb
namespace crypto {
class DiffieHellman;
}

namespace rfb {

// One local clipboard's formats as the clipboard messages carry them (UTF-8 texts; a format
// the clipboard does not hold is empty).
struct ClipboardContent {
    std::string text;
    std::string rtf;
    std::string html;
};

// What the protocol object needs of its remote-screen window: the local clipboard.
class Activity {
public:
    virtual ~Activity() = default;
    // The server's clipboard arrived (protocol task). Put the non-empty formats on the local
    // clipboard in one go and keep clipBoardText as clipboardText, by which the window knows
    // its own text when it comes back.
    virtual void putClipboard(const ClipboardContent& content,
                              const std::string& clipBoardText) = 0;
    // The RTF and HTML the local clipboard holds now (text is not used); asked on the thread
    // that sends the clipboard.
    virtual ClipboardContent localClipboardFormats() = 0;
};

// Modifier bits of key and pointer events, shared with the input translation.
constexpr int32_t kModShiftL = 1;
constexpr int32_t kModShiftR = 2;
constexpr int32_t kModCtrlL = 4;
constexpr int32_t kModCtrlR = 8;
constexpr int32_t kModAltL = 16;
constexpr int32_t kModAltR = 32;
constexpr int32_t kModCommand = 0x10000;

// Largest lengths accepted from the network before memory is reserved. A longer value ends the
// connection with an error naming the field.
constexpr int32_t kMaxReasonLength = 1 << 20;       // failure reason
constexpr int32_t kMaxDesktopNameLength = 1 << 20;  // ServerInit desktop name
constexpr int32_t kMaxCutTextLength = 10 << 20;     // ServerCutText payload, either form
constexpr size_t kMaxClipboardInflated = 64 << 20;  // Extended Clipboard after inflating
constexpr int32_t kMaxCapabilityCount = 1024;       // one Tight capability list

class Connection {
public:
    // Configures the TCP client (host, port, IPv6 when the host contains ":", 10 s connect and
    // 120 s read time-outs); connect opens the connection. activity may be null (no
    // clipboard). sock is owned by the window; it and activity must outlive this object.
    Connection(const std::string& serverHost, int32_t serverPort, rfb::Activity* window,
               net::TcpClient* client);
    // Reads a recorded stream instead of a connection (lumora-cli replay): nothing connects,
    // transport reads from source and drops every write. source and sock (an unconnected client,
    // used only by close) must outlive this object.
    Connection(rfb::ByteSource& source, net::TcpClient* client);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Resets the connection state, connects the TCP client and replaces transport by a fresh plain
    // transport. Throws the TCP client's connect errors. Until the first connect there is no
    // transport (transport is null).
    void connect();
    // Marks the transport disconnected (writes become no-ops) and closes the TCP client so a
    // blocked read returns. Runs once; safe from any thread.
    void close();

    // --- Handshake (RFC 6143 §7.1, §7.2, §7.3) -------------------------------------------
    // rfbver: the version message already received through the DSM handshake, or empty to read
    // 12 bytes. Throws "Host <host> port <port> is not an RFB server" and "RFB server does not
    // support protocol version 3".
    void readVersionMsg(const std::string& rfbver);
    // Answers 3.3, 3.7 or 3.8 (3.8 for anything above 3.7).
    void writeVersionMsg();
    // The chosen security type: 1, 2, 16, 17, 104, or -6 (3.3 only, bit 0 of bitPref set).
    int32_t negotiateSecurity(int32_t bitPref);
    int32_t readSecurityType(int32_t bitPref);
    int32_t selectSecurityType(int32_t bitPref);
    // Reads a list of security types and sends the choice. after is 0 for the first list, else
    // the type whose step led to this one (17, 104): then only None (1) or VNC authentication
    // (2) may be chosen; anything else throws "Unexpected security type <t> after security
    // type <after>" (ProtocolViolation) before the choice is sent.
    int32_t chooseOfferedType(int32_t after);
    void authenticateNone();
    void authenticateVNC(const std::string& pw);
    // After type 17: the next security type (1 or 2), or 0 when the server does not continue.
    int32_t authenticateUltraVNC();
    // After type 104: the next security type (1 or 2).
    int32_t authenticateSCPrompt();
    // Throws authType + ": failed" (or the server's reason on 3.8), ": failed, too many tries"
    // and ": unknown result <n>".
    void readSecurityResult(const std::string& authType);
    // Always throws: the server's reason text with the given kind (or, for a length beyond
    // kMaxReasonLength, "Invalid connection failure reason length <n>", n unsigned).
    [[noreturn]] void readConnFailedReason(util::ErrorKind kind = util::ErrorKind::Other);
    void prepareDH();
    void authenticateDH(const std::string& us, const std::string& pw);
    void initCapabilities();
    void setupTunneling();
    int32_t negotiateAuthenticationTight();
    void readCapabilityList(CapabilityList& caps, int32_t count);
    void writeInt(int32_t value);
    // RFC 6143 §7.3.1: shared asks the server to leave the other viewers connected.
    void writeClientInit(bool shared);
    // Throws "Invalid desktop name length <n>" beyond kMaxDesktopNameLength.
    void readServerInit();
    void setFramebufferSize(int32_t width, int32_t height);

    // --- Server messages (protocol task) ---------------------------------------------------
    // False when no message arrived in time (encrypted mode only). Throws
    // "msgType(<a>) and dsm msgType(<b>) not same:" when the DSM copy of the type differs.
    bool readServerMessageType(int32_t& mt);
    void readFramebufferUpdate();
    // Throws "Framebuffer update rectangle too large: <w>x<h> at (<x>,<y>)" for a pixel or
    // pointer rectangle outside the framebuffer.
    void readFramebufferUpdateRectHdr();
    // In non-streaming DSM mode, rectangles of the encodings that carry a payload (Raw, RRE,
    // CoRRE, Hextile, Zlib, Tight, ZRLE) are followed by their payload length when nothing of
    // an earlier payload is outstanding: reads it and adds it to transport->discard. The ring
    // is not grown for it: the payload goes to the decoders as it arrives. Returns the length, or
    // -1 when none was due. A length below 0 or beyond kMaxDsmRectLength throws "Invalid rectangle
    // payload length <n>".
    int32_t readDsmRectLength();
    static constexpr int32_t kMaxDsmRectLength = static_cast<int32_t>(kMaxRectPayload);
    void readCopyRect();
    int32_t readCompactLen();
    // Reads message 3 (after its type byte), puts the text on the local clipboard and returns
    // it. Throws "Invalid cut text length <n>" beyond kMaxCutTextLength, and the zlib
    // stream's errors (among them "Inflated data exceeds <n> bytes" beyond
    // kMaxClipboardInflated) for Extended Clipboard data.
    std::string readServerCutText();
    void readRfbNotifyPluginStreamingMsg();
    void readFully(std::vector<uint8_t>& b);
    void readFully(std::vector<uint8_t>& b, int32_t off, int32_t len);

    // --- Client messages (any thread) ------------------------------------------------------
    void writeFramebufferUpdateRequest(int32_t x, int32_t y, int32_t w, int32_t h,
                                       bool incremental);
    void writeFullUpdateRequest(bool incremental);
    void writeSetPixelFormat(int32_t bpp, int32_t depthBits, int32_t bigEndianFlag,
                             int32_t trueColourFlag, int32_t rMax, int32_t gMax, int32_t bMax,
                             int32_t rShift, int32_t gShift, int32_t bShift, bool greyScale);
    // Sends the first len entries of encs.
    void writeSetEncodings(const std::vector<int32_t>& encs, int32_t len);
    // UTF-8 text; a desktop that is not a Unix one gets an Extended Clipboard provide once the
    // server has announced that format, else plain ClientCutText in Latin-1; Unix desktops
    // get plain ClientCutText in UTF-8.
    void writeClientCutText(const std::string& text);
    void writePointerEvent(int32_t x, int32_t y, int32_t modifiers, int32_t pointerMask,
                           bool isMouseButtonUp);
    void writeKeyEvent(int32_t keysym, bool down);
    // keysym is a Unicode code point or a keysym; metaState the modifier bits held.
    void writeKeyEvent(int32_t keysym, int32_t metaState, bool down);
    void writeModifierKeyEvents(int32_t newModifiers);
    void writeCtrlAltDel();
    bool sendServerInput(bool enabled);
    void sendSingleWindow(int32_t x, int32_t y);
    void sendKeepAlive();
    void writeRfbNotifyPluginStreamingMsg();

    // The largest UTF-16 code unit of a UTF-8 text (0 when empty).
    static int32_t maxCodeUnit(std::string_view text);
    // "ASCII", "UTF-8" or "ISO-8859-1" for bytes up to the first zero byte.
    static std::string guessEncoding(const std::vector<uint8_t>& chars);

    // Connection.
    std::string host;
    int32_t port;
    rfb::Activity* activity;  // not owned; may be null
    net::TcpClient* sock;     // not owned; the window's client
    std::unique_ptr<Transport> transport;
    std::unique_ptr<KeysymToUnicode> keysyms;
    std::unique_ptr<crypto::DiffieHellman> diffieHellman;
    int64_t dhResponse = 0;
    double connectTime = 0;  // days since 1899-12-30, local time
    std::string connectionNickName;

    // Handshake results.
    std::atomic<bool> inNormalProtocol{false};
    int32_t serverMajor = 0, serverMinor = 0;
    int32_t clientMajor = 0, clientMinor = 0;
    bool protocolTightVNC = false;
    CapabilityList tunnelCaps, authCaps, serverMsgCaps, clientMsgCaps, encodingCaps;
    std::atomic<bool> closed{false};
    std::string desktopName;
    std::atomic<bool> desktopUnix{false};
    std::atomic<bool> desktopMac{false};
    // The server has sent an Extended Clipboard message (its capabilities come first); only
    // then is the clipboard sent to it in that format. Set by the protocol task.
    std::atomic<bool> serverExtendedClipboard{false};
    std::atomic<int32_t> framebufferWidth{0}, framebufferHeight{0};
    int32_t bitsPerPixel = 0, depth = 0, bigEndian = 0, trueColour = 0;
    int32_t redMax = 0, greenMax = 0, blueMax = 0;
    int32_t redShift = 0, greenShift = 0, blueShift = 0;

    // Input state (UI thread).
    int32_t oldModifiers = 0;

    // Current framebuffer update (protocol task).
    int32_t updateNRects = 0;
    int32_t updateRectX = 0, updateRectY = 0, updateRectW = 0, updateRectH = 0;
    int32_t updateRectEncoding = 0;
    int32_t copyRectSrcX = 0, copyRectSrcY = 0;
    int32_t numUpdatesInSession = 0;
    bool wereZlibUpdates = false;


private:
    void writeMessage(const std::vector<uint8_t>& msg, int currentMsg);
    void writeExtendedClipboard(const std::string& text);
    std::string readExtendedClipboard(int32_t remaining);
    std::string decodeServerText(const std::vector<uint8_t>& bytes, bool utf8) const;
};

}  // namespace rfb
