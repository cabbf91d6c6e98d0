// A scriptable RFB server for tests: listens on loopback (or connects out to a repeater as a
// screen-sharing server would), plays the server side of the handshake the viewer expects -
// repeater greeting and ID check, the DSM encryption layer (key blob, selector, client
// authentication, RC4 version block, AES-OFB both ways, doubled type bytes, rectangle length
// prefixes, message 80), RFB 3.3/3.7/3.8 (and odd versions), security types 1, 2, 16, 17 with
// -1 continuation, 104 and -6, failure reasons - and then hands the session to a test script
// that sends server messages and reads client messages. One connection per accept; each
// session runs on a thread the server owns. The accessors may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class RfbServerSession;

struct RfbServerScript {
    // Repeater behaviour when the viewer connects directly to this server: send this 12-byte
    // greeting first and then require a 250-byte "ID:<expectedId>" block (empty: no repeater).
    std::string repeaterGreeting;     // e.g. "RFB 000.000\n"
    std::string expectedRepeaterId;   // digits only

    // DSM layer. When enabled, the server sends its 2048-bit key blob, then the 4 bytes
    // {selector, 0, 0, authFlags}, the RC4-encrypted version message, reads the sealed session
    // key, the 4 reply bytes and (authFlags 16) the signature, which it verifies against
    // clientPublicKeyDer when that is not empty.
    bool dsm = false;
    uint8_t dsmSelector = 1;
    uint8_t dsmAuthFlags = 0;
    std::vector<uint8_t> clientPublicKeyDer;

    std::string versionMessage = "RFB 003.008\n";  // the 12 bytes the server announces

    // Security: for 3.7/3.8 the list of offered types (empty list: count 0 and failureReason);
    // for 3.3 securityTypes[0] is sent as a 32-bit value (0 sends failureReason).
    std::vector<int> securityTypes = {1};
    std::string failureReason = "Server refused";
    // Type 2: the DES response is checked against it; a wrong one is answered with result 1
    // (3.8: and failureReason) and ends the session with "DES response wrong".
    std::string password;
    // Sent after types 2 and -6, and after type 1 (also inside 16) for 3.8 only:
    // 0 ok, 1 failed (3.8: failureReason follows), 2 too many. Non-zero ends the session.
    int securityResult = 0;
    // Type 17: the 32-bit continuation value (-1: offer securityTypes again).
    int ultraContinuation = -1;
    // What the server offers again after type 17's -1 continuation and after type 104's
    // answer. Unset: securityTypes without 17 and 104 (a viewer taking one of those again would
    // never get past them).
    std::optional<std::vector<int>> reofferedSecurityTypes;
    // Type 104: the prompt text sent before the accept answer is read.
    std::string scPrompt = "Allow the supporter to connect?";
    // Type 16 (Tight): tunnel capability count sent (0 or more), and the auth capabilities
    // offered as (code, vendor, name).
    int tightTunnelCount = 0;
    struct Capability { int code; std::string vendor, name; };
    std::vector<Capability> tightAuthCaps;
    std::vector<Capability> tightEncodingCaps;   // sent after ServerInit
    // Type -6: generator and modulus sent before the server's public value (three signed 64-bit
    // values); the viewer refuses values of 2^31 - 1 and more.
    int64_t dhGenerator = 5;
    int64_t dhModulus = 2147483629;

    // ServerInit.
    uint16_t width = 64, height = 48;
    // Pixel format: 32 bpp, depth 24, little endian, true colour, max 255, shifts 16/8/0.
    std::vector<uint8_t> pixelFormat = {32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0};
    std::string desktopName = "test desktop";

    // Faults on the server's output, counted over every byte the session puts on the socket
    // (repeater greeting and DSM handshake included). cutAfterBytes > 0: once that many bytes
    // are out the server shuts the connection down (the session's result is "cut").
    // trickleMsPerByte > 0: the bytes go out one at a time with that pause before each.
    size_t cutAfterBytes = 0;
    int trickleMsPerByte = 0;

    // Keep every byte the viewer sends for receivedPlain/receivedDecrypted. Off for sessions
    // that move hundreds of MiB (benchmarks).
    bool recordClientBytes = true;

    // Runs after ServerInit (the viewer's ClientInit has been read). Returning ends the
    // session: the server half-closes, lets the viewer read the rest and then closes. An
    // exception thrown here becomes the session's result text.
    std::function<void(RfbServerSession&)> afterInit;
};

// The server side of one connection, used by afterInit scripts. Writes and reads go through
// the DSM framing when it is active: writeMessageType doubles the type byte until streaming,
// writeRectPayloadLength adds the length prefix, readClientMessage strips the client's type
// prefix. Blocking with a time-out of 10 s; throws on close or time-out. Used only on the
// session's thread (inside afterInit). Large writes are encrypted in pieces into one reused
// buffer: no copy of the whole payload is made.
class RfbServerSession {
public:
    virtual ~RfbServerSession() = default;
    virtual void write(const uint8_t* data, size_t n) = 0;
    virtual void write(const std::vector<uint8_t>& bytes) = 0;
    // Big-endian values, each in one write.
    void writeU8(uint8_t v) { write(&v, 1); }
    void writeU16(uint16_t v);
    void writeU32(uint32_t v);
    // Reads client messages up to the first update request and answers it with one raw pixel at
    // (0, 0), so that the viewer counts the session as started.
    void answerFirstUpdateRequest();
    // Reads and drops client messages until the viewer closes the connection.
    void waitForViewerToLeave();
    // The next whole client message however long the viewer takes (readClientMessage's
    // time-outs are waited through); empty once the viewer closed.
    std::vector<uint8_t> nextClientMessage();
    virtual void writeMessageType(uint8_t type) = 0;
    // In non-streaming DSM mode, the 32-bit payload length after a rectangle header.
    virtual void writeRectPayloadLength(int32_t length) = 0;
    virtual std::vector<uint8_t> read(size_t n) = 0;
    // Reads one whole client message (type byte included, DSM prefix removed) using the RFB
    // client message layouts (0, 2-7, 9-11, 13, 80); nullopt-like empty vector when the viewer
    // closed before the next message. Throws on an unknown type, a prefix that differs from the
    // type, or a length above 64 MiB.
    virtual std::vector<uint8_t> readClientMessage() = 0;
    // A client message has arrived (at least its first byte) or is kept from enterStreaming:
    // readClientMessage would not wait for the viewer to send one. Never blocks.
    virtual bool clientMessagePending() = 0;
    // Sends message 80 and switches the server's side to streaming once the viewer's answer
    // has been read: outgoing framing stops right after the 80, incoming after the answer.
    // Client messages that arrive before the answer are kept for readClientMessage.
    virtual void enterStreaming() = 0;
    virtual bool dsmActive() const = 0;
    // From now on the bytes go out one at a time with msPerByte milliseconds before each (0:
    // at once again), as the script's trickleMsPerByte does from the start.
    virtual void trickle(int msPerByte) = 0;
    // Bytes this session has put on and taken off the socket so far (the wire, encrypted).
    virtual uint64_t socketBytesSent() const = 0;
    virtual uint64_t socketBytesReceived() const = 0;
};

class TestRfbServer {
public:
    // Listens on 127.0.0.1 (port chosen by the system) and serves each accepted connection with
    // the script.
    explicit TestRfbServer(RfbServerScript script);
    // Connects out to a repeater's server port as a screen-sharing server does (sending the
    // 250-byte "ID:" block first) and serves that one connection with the script.
    TestRfbServer(RfbServerScript script, const std::string& repeaterHost, int repeaterPort,
                  const std::string& repeaterId);
    ~TestRfbServer();
    TestRfbServer(const TestRfbServer&) = delete;
    TestRfbServer& operator=(const TestRfbServer&) = delete;

    // The listening port; 0 for a server that connected out to a repeater.
    int port() const;
    // What happened, for assertions: "ok" when the script ran to the end (a scripted refusal
    // included), else the error text of the server side ("repeater ID wrong", "DES response
    // wrong", "signature invalid", "connection closed", "timed out"...). Waits up to timeoutMs
    // for the first session to end; "no connection" or "still running" when it did not.
    std::string waitForResult(int timeoutMs = 10000);
    // The same for the session-th connection accepted (counting from 0).
    std::string waitForSessionResult(size_t session, int timeoutMs = 10000);
    size_t sessionCount() const;

    // What one session (default: the first) saw; empty when there is no such session.
    // Bytes the viewer sent before encryption began (preamble, and in plain mode everything).
    std::vector<uint8_t> receivedPlain(size_t session = 0) const;
    // Bytes the viewer sent after the DSM handshake, decrypted, as far as the server read them.
    std::vector<uint8_t> receivedDecrypted(size_t session = 0) const;
    // The DSM session key the server decrypted (empty without DSM).
    std::vector<uint8_t> sessionKey(size_t session = 0) const;
    // The viewer's 12-byte version answer ("RFB 003.008\n").
    std::string clientVersion(size_t session = 0) const;

    // The 270-byte key blob (PKCS#1 DER public key) sent in the DSM handshake; empty when the
    // script has no DSM. The key pair is made once per process and shared by all servers.
    std::vector<uint8_t> dsmKeyBlob() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// The 16-byte answer to a VNC authentication challenge: the challenge as two DES blocks (ECB)
// under the first 8 password bytes, zero-padded, each byte bit-mirrored (RFC 6143 §7.2.2).
std::vector<uint8_t> vncAuthResponse(const std::string& password,
                                     const std::vector<uint8_t>& challenge);
// RC4 (no key-stream bytes dropped) of data under key; the same call decrypts.
std::vector<uint8_t> rc4Crypt(const std::vector<uint8_t>& key, const std::vector<uint8_t>& data);

}  // namespace testing_support
