// Version exchange, security types, authentication, Tight capabilities, ClientInit and
// ServerInit (RFC 6143 §7.1 to §7.3, with the UltraVNC and Tight security types).
#include <algorithm>

#include "core/crypto/DiffieHellman.h"
#include "core/crypto/Des.h"
#include "core/rfb/Connection.h"
#include "core/util/Errors.h"
#include "core/util/Log.h"
#include "core/util/Strings.h"

namespace rfb {

namespace {

// These codes reach the client in two widths: as a 32-bit integer in readSecurityType and as one
// byte per type in chooseOfferedType. The negative kSecMsLogon can match only on the 32-bit path,
// since a uint8_t stays between 0 and 255.
constexpr int32_t kSecNone = 1;
constexpr int32_t kSecVncAuth = 2;
constexpr int32_t kSecTight = 16;
constexpr int32_t kSecUltra = 17;
constexpr int32_t kSecSCPrompt = 104;
constexpr int32_t kSecMsLogon = -6;

constexpr int32_t kMaxSCPromptLength = 1024;
// Both sizes must stay multiples of 8, because dhCredentialField enciphers whole 8-byte DES
// blocks: 256 bytes make 32 blocks and 64 bytes make 8.
constexpr size_t kDhUserFieldSize = 256;
constexpr size_t kDhPasswordFieldSize = 64;

// A 32-bit length or count as the server sent it: unsigned on the wire, so never negative.
std::string unsignedText(int32_t value) { return std::to_string(static_cast<uint32_t>(value)); }

// A plain range test is defined for every char value, whereas std::isdigit is undefined for a
// negative char, which a byte above 127 can become.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "RFB xxx.yyy\n" with decimal digits.
bool isVersionMessage(const std::string& m) {
    // The length is tested first so that the fixed indexes stay in range. In "RFB 003.008\n" the
    // major number fills positions 4 to 6, the dot is at 7, the minor number at 8 to 10 and the
    // newline at 11.
    if (m.size() != 12 || m.compare(0, 4, "RFB ") != 0 || m[7] != '.' || m[11] != '\n') {
        return false;
    }
    return std::all_of(m.begin() + 4, m.begin() + 7, isDigit) &&
           std::all_of(m.begin() + 8, m.begin() + 11, isDigit);
}

// Big-endian, as RFB sends its integers: 258 becomes 0, 0, 1, 2. The conversion to unsigned keeps
// the bit pattern of a negative value, so -1 becomes four bytes of 255.
std::vector<uint8_t> int32Bytes(int32_t value) {
    const auto v = static_cast<uint32_t>(value);
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// A zero-padded credentials field enciphered with DES-CBC under the shared DH key (which also
// serves as the initial vector). The text is cut so that at least one zero byte ends it.
std::vector<uint8_t> dhCredentialField(const std::string& text, size_t size,
                                       const std::array<uint8_t, 8>& key) {
    std::vector<uint8_t> field(size, 0);
    // A name of 300 bytes in the 256-byte field keeps its first 255. An empty text leaves a field
    // of zeros, which is enciphered like any other.
    std::copy_n(text.begin(), std::min(text.size(), size - 1), field.begin());
    const crypto::Des des(key);
    std::array<uint8_t, 8> chain = key;
    // Each block is mixed with the cipher block before it, the first one with the key. Encryption
    // works in place, so chain takes its copy afterwards. A size that is not a multiple of 8 would
    // run past the end of the field.
    for (size_t off = 0; off < size; off += 8) {
        for (size_t i = 0; i < 8; ++i) field[off + i] ^= chain[i];
        des.encryptBlock(&field[off], &field[off]);
        std::copy_n(&field[off], 8, chain.begin());
    }
    return field;
}

}  // namespace

// A non-empty rfbver is used as the version message and nothing is read from the transport;
// otherwise exactly 12 bytes are taken. The format check must come before the parsing: it leaves
// std::stoi three decimal digits each time, so the conversion cannot throw, and "008" is read in
// base ten as 8.
void Connection::readVersionMsg(const std::string& rfbver) {
    std::string message = rfbver;
    if (message.empty()) {
        std::vector<uint8_t> b(12);
        transport->readBytes(b, 0, 12);
        message.assign(b.begin(), b.end());
    }
    if (!isVersionMessage(message)) {
        throw util::Error("Host " + host + " port " + std::to_string(port) +
                          " is not an RFB server");
    }
    serverMajor = std::stoi(message.substr(4, 3));
    serverMinor = std::stoi(message.substr(8, 3));
    if (serverMajor < 3) throw util::Error("RFB server does not support protocol version 3");
}

// Needs serverMajor and serverMinor from readVersionMsg. Server versions map onto three answers:
// 3.889 and 4.1 give 3.8, 3.7 stays 3.7, and 3.5 falls back to 3.3. The clientMinor set here
// decides how the security type is negotiated and whether a result or a reason is read later.
void Connection::writeVersionMsg() {
    clientMajor = 3;
    std::string answer;
    if (serverMajor > 3 || serverMinor > 7) {
        answer = "RFB 003.008\n";
        clientMinor = 8;
    } else if (serverMinor < 7) {
        answer = "RFB 003.003\n";
        clientMinor = 3;
    } else {
        answer = "RFB 003.007\n";
        clientMinor = 7;
    }
    transport->write(std::vector<uint8_t>(answer.begin(), answer.end()), -1, true);
    // Cleared for each handshake, because only choosing the Tight type may turn it on; a leftover
    // true would make readServerInit wait for capability lists that are not sent.
    protocolTightVNC = false;
}

int32_t Connection::negotiateSecurity(int32_t bitPref) {
    return clientMinor < 7 ? readSecurityType(bitPref) : selectSecurityType(bitPref);
}

// Before 3.7 the server dictates a single type and no choice is written back. Type -6 is accepted
// only when bit 0 of bitPref is set.
int32_t Connection::readSecurityType(int32_t bitPref) {
    const int32_t secType = transport->readInt();
    switch (secType) {
        case kSecMsLogon:
            if ((bitPref & 1) == 0) throw util::Error("Username required.");
            return secType;
        case 0:
            // Does not return: readConnFailedReason ends in a throw on every path, so control
            // cannot fall into the cases below.
            readConnFailedReason();
        case kSecNone:
        case kSecVncAuth:
            return secType;
        default:
            throw util::Error("Unknown security type from RFB server: " + std::to_string(secType));
    }
}

// The 0 marks the first list of the handshake, in which types with sub-steps of their own are
// still allowed.
int32_t Connection::selectSecurityType(int32_t /*bitPref*/) { return chooseOfferedType(0); }

// Reads a one-byte count and that many one-byte types, answers with one of them and returns it.
// The parameter is the type whose sub-steps led to this list, or 0 for the first list. An empty
// list means refusal, and a reason text follows instead of types.
int32_t Connection::chooseOfferedType(int32_t after) {
    const int32_t count = transport->readByte();
    if (count == 0) readConnFailedReason();
    std::vector<uint8_t> types(static_cast<size_t>(count));
    transport->readBytes(types, 0, count);

    int32_t chosen = 0;
    // Tight wins wherever it stands; otherwise the first known type in the server's order is
    // taken. So 2, 16 gives 16, while 5, 17, 2 gives 17.
    if (std::find(types.begin(), types.end(), kSecTight) != types.end()) {
        chosen = kSecTight;
    } else {
        for (uint8_t t : types) {
            if (t == kSecNone || t == kSecVncAuth || t == kSecUltra || t == kSecSCPrompt) {
                chosen = t;
                break;
            }
        }
    }
    if (chosen == 0) throw util::Error("Server did not offer supported security type");
    // A second list may only lead to a final step: a type with sub-steps of its own again
    // would run them without their set-up (type 17 would reach the DH key with no DH values).
    if (after != 0 && chosen != kSecNone && chosen != kSecVncAuth) {
        throw util::Error("Unexpected security type " + std::to_string(chosen) +
                              " after security type " + std::to_string(after),
                          util::ErrorKind::ProtocolViolation);
    }
    if (chosen == kSecTight) protocolTightVNC = true;
    // Sent only after the checks above, so a rejected type is never announced to the server.
    transport->write(static_cast<uint8_t>(chosen), -1, true);
    return chosen;
}

// A continuation of -1 announces a second list of types, and the type chosen from it is returned.
// With any other value no list is read and 0 is returned, which is not a type the client can
// choose.
int32_t Connection::authenticateUltraVNC() {
    const int32_t continuation = transport->readInt();
    util::logLine('v', "RfbProto", "AuthCont: " + std::to_string(continuation));
    return continuation == -1 ? chooseOfferedType(kSecUltra) : 0;
}

int32_t Connection::authenticateSCPrompt() {
    int32_t length = transport->readInt();
    if (length < 0 || length > kMaxSCPromptLength) {
        util::logLine('v', "RfbProto",
                      "UltraVNC SCPrompt invalid message size: " + unsignedText(length));
        length = kMaxSCPromptLength;
    }
    std::vector<uint8_t> prompt(static_cast<size_t>(length));
    transport->readBytes(prompt, 0, length);
    util::logLine('v', "RfbProto", "UltraVNC SCPrompt message: " + decodeServerText(prompt, false));
    transport->write(std::vector<uint8_t>{1, 0, 0, 0}, -1, true);
    // The value is not used, but its four bytes must leave the stream, or the list read next would
    // take the first of them as its count.
    transport->readInt();
    return chooseOfferedType(kSecSCPrompt);
}

// Only protocol 3.8 sends a security result when there is no authentication. Waiting for one with
// 3.3 or 3.7 would swallow the first bytes of ServerInit.
void Connection::authenticateNone() {
    if (clientMinor == 8) readSecurityResult("No authentication");
}

void Connection::authenticateVNC(const std::string& pw) {
    std::vector<uint8_t> challenge(16);
    transport->readBytes(challenge, 0, 16);
    transport->write(crypto::vncAuthResponse(challenge, pw), -1, true);
    readSecurityResult("VNC authentication");
}

// Returns only for result 0; every other value throws as a refused authentication, with authType
// at the head of the messages made here.
void Connection::readSecurityResult(const std::string& authType) {
    const int32_t result = transport->readInt();
    switch (result) {
        case 0:
            util::logLine('v', "RfbProto", authType + ": success");
            return;
        case 1:
            // With 3.8 a reason text follows the failure and this call throws it. The general
            // message below is therefore reached only with the older versions, which send no text.
            if (clientMinor == 8) readConnFailedReason(util::ErrorKind::AuthenticationRefused);
            throw util::Error(authType + ": failed", util::ErrorKind::AuthenticationRefused);
        case 2:
            throw util::Error(authType + ": failed, too many tries",
                              util::ErrorKind::AuthenticationRefused);
        default:
            throw util::Error(authType + ": unknown result " + std::to_string(result),
                              util::ErrorKind::AuthenticationRefused);
    }
}

// Always ends in an exception: with the server's text and the given kind, or as a protocol
// violation when the length is out of range. The length is checked before the buffer is allocated,
// because the server controls it.
void Connection::readConnFailedReason(util::ErrorKind kind) {
    const int32_t length = transport->readInt();
    if (length < 0 || length > rfb::kMaxReasonLength) {
        throw util::Error("Invalid connection failure reason length " + unsignedText(length),
                          util::ErrorKind::ProtocolViolation);
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(length));
    transport->readBytes(bytes, 0, length);
    const std::string reason = decodeServerText(bytes, desktopUnix);
    util::logLine('v', "RfbProto", "connfailed: " + reason);
    throw util::Error(reason, kind);
}

// Reads three 64-bit values in fixed order, then answers with the client's own public value in 8
// bytes. The exchange object and dhResponse stay in members, since authenticateDH derives the
// shared key from them later; this method must run first.
void Connection::prepareDH() {
    const int64_t generator = transport->readLong();
    const int64_t modulus = transport->readLong();
    dhResponse = transport->readLong();
    diffieHellman = std::make_unique<crypto::DiffieHellman>(generator, modulus);
    const std::array<uint8_t, 8> pub =
        crypto::DiffieHellman::longToBytes(diffieHellman->createInterKey());
    transport->write(std::vector<uint8_t>(pub.begin(), pub.end()), -1, true);
}

void Connection::authenticateDH(const std::string& us, const std::string& pw) {
    if (!diffieHellman) {
        throw util::Error("DH authentication without the server's DH values",
                          util::ErrorKind::ProtocolViolation);
    }
    const std::array<uint8_t, 8> key =
        crypto::DiffieHellman::longToBytes(diffieHellman->createEncryptionKey(dhResponse));
    // Each field starts its own cipher chain from the key, so the password does not depend on the
    // user name's blocks. Both go out in one write of 256 + 64 = 320 bytes.
    std::vector<uint8_t> fields = dhCredentialField(us, kDhUserFieldSize, key);
    const std::vector<uint8_t> password = dhCredentialField(pw, kDhPasswordFieldSize, key);
    fields.insert(fields.end(), password.begin(), password.end());
    transport->write(fields, -1, true);
    readSecurityResult("VNC authentication");
}

// Rebuilds all five lists, so nothing enabled by an earlier handshake survives. It has to run
// before readCapabilityList enables the server's entries, as a later call would wipe them. The
// tunnel and message lists start without known entries.
void Connection::initCapabilities() {
    tunnelCaps = CapabilityList();
    authCaps = CapabilityList();
    serverMsgCaps = CapabilityList();
    clientMsgCaps = CapabilityList();
    encodingCaps = CapabilityList();

    // The same two codes that negotiateAuthenticationTight accepts; a new scheme needs an entry
    // here and a branch there.
    authCaps.add(1, "STDV", "NOAUTH__", "No authentication");
    authCaps.add(2, "STDV", "VNCAUTH_", "Standard VNC password authentication");

    encodingCaps.add(1, "STDV", "COPYRECT", "Standard CopyRect encoding");
    encodingCaps.add(2, "STDV", "RRE_____", "Standard RRE encoding");
    encodingCaps.add(4, "STDV", "CORRE___", "Standard CoRRE encoding");
    encodingCaps.add(5, "STDV", "HEXTILE_", "Standard Hextile encoding");
    encodingCaps.add(16, "STDV", "ZRLE____", "Standard ZRLE encoding");
    encodingCaps.add(6, "TRDV", "ZLIB____", "Zlib encoding");
    encodingCaps.add(7, "TGHT", "TIGHT___", "Tight encoding");
    encodingCaps.add(-256, "TGHT", "COMPRLVL", "Compression level");
    encodingCaps.add(-32, "TGHT", "JPEGQLVL", "JPEG quality level");
    encodingCaps.add(-240, "TGHT", "X11CURSR", "X-style cursor shape update");
    encodingCaps.add(-239, "TGHT", "RCHCURSR", "Rich-color cursor shape update");
    encodingCaps.add(-232, "TGHT", "POINTPOS", "Pointer position update");
    encodingCaps.add(-224, "TGHT", "LASTRECT", "LastRect protocol extension");
    encodingCaps.add(-223, "TGHT", "NEWFBSIZ", "Framebuffer size change");
    encodingCaps.add(-32767, "STDV", "KEEPALIVE", "Enable keep alive");
    encodingCaps.add(-1063131698, "STDV", "EXTCLIPB", "Extended Clipboard");
    encodingCaps.add(-1063131697, "TGHT", "EXTCLIPB", "DSM Plugin Streaming");
}

void Connection::setupTunneling() {
    const int32_t count = transport->readInt();
    // With no tunnel types on offer the server expects no answer, so writing one would shift the
    // messages that follow.
    if (count == 0) return;
    readCapabilityList(tunnelCaps, count);
    writeInt(0);  // no tunnelling
}

// A count of 0 means that no authentication is needed, and nothing is written back. Otherwise the
// first enabled entry with code 1 or 2 is sent as a 32-bit integer and returned for the caller to
// carry out.
int32_t Connection::negotiateAuthenticationTight() {
    const int32_t count = transport->readInt();
    if (count == 0) return kSecNone;
    readCapabilityList(authCaps, count);
    for (int32_t i = 0; i < authCaps.numEnabled(); ++i) {
        const int32_t code = authCaps.getByOrder(i);
        if (code == kSecNone || code == kSecVncAuth) {
            writeInt(code);
            return code;
        }
    }
    throw util::Error("No suitable authentication scheme found",
                      util::ErrorKind::AuthenticationRefused);
}

void Connection::readCapabilityList(CapabilityList& caps, int32_t count) {
    // Each entry is only 16 bytes, but a huge count would keep the task reading for ever.
    if (count < 0 || count > rfb::kMaxCapabilityCount) {
        throw util::Error("Invalid capability count " + unsignedText(count));
    }
    std::vector<uint8_t> vendor(4);
    std::vector<uint8_t> name(8);
    for (int32_t i = 0; i < count; ++i) {
        // The order on the wire is code, 4 vendor bytes, 8 name bytes. Every entry is read in
        // full, wanted or not, to keep the stream in step.
        const int32_t code = transport->readInt();
        transport->readBytes(vendor, 0, 4);
        transport->readBytes(name, 0, 8);
        caps.enable(CapabilityInfo(code, vendor, name));
    }
}

void Connection::writeInt(int32_t value) { transport->write(int32Bytes(value), -1, true); }

void Connection::writeClientInit(bool shared) {
    // Not shared: the server is asked for exclusive access and may disconnect other viewers.
    transport->write(uint8_t{shared ? uint8_t{1} : uint8_t{0}}, -1, true);
}

// The fixed part is 24 bytes: two sizes of 2 bytes, a 16-byte pixel format and the 4-byte name
// length. The reads must keep this order, since the fields carry no tags.
void Connection::readServerInit() {
    framebufferWidth = transport->readUnsignedShort();
    framebufferHeight = transport->readUnsignedShort();
    bitsPerPixel = transport->readByte();
    depth = transport->readByte();
    bigEndian = transport->readByte();
    trueColour = transport->readByte();
    redMax = transport->readUnsignedShort();
    greenMax = transport->readUnsignedShort();
    blueMax = transport->readUnsignedShort();
    redShift = transport->readByte();
    greenShift = transport->readByte();
    blueShift = transport->readByte();
    // Padding that fills the pixel format up to 16 bytes.
    transport->skipBytes(3);

    const int32_t nameLength = transport->readInt();
    if (nameLength < 0 || nameLength > rfb::kMaxDesktopNameLength) {
        throw util::Error("Invalid desktop name length " + unsignedText(nameLength));
    }
    std::vector<uint8_t> name(static_cast<size_t>(nameLength));
    transport->readBytes(name, 0, nameLength);
    // The raw bytes are kept after this first decoding, because the name itself shows whether it
    // must be decoded again as Unix text.
    desktopName = decodeServerText(name, false);

    // Unix servers name the desktop "user@host" or "host:display", a Mac "user@host", each
    // perhaps followed by " (address)"; Windows servers use the bare computer name.
    const size_t paren = desktopName.find('(');
    // Text after the parenthesis is left out of the test, so a colon inside an address does not
    // make a Windows name such as "OFFICE (address:port)" look like "host:display".
    const std::string hostPart =
        util::trim(paren == std::string::npos ? desktopName : desktopName.substr(0, paren + 1));
    const bool hasAt = hostPart.find('@') != std::string::npos;
    // An "@" sets both flags, a colon alone only desktopUnix. Neither flag is cleared here, so a
    // true value from before stays.
    if (hasAt || hostPart.find(':') != std::string::npos) desktopUnix = true;
    if (hasAt) desktopMac = true;
    if (desktopUnix) desktopName = decodeServerText(name, true);

    // These counts and lists follow only when the Tight type was chosen. All three counts come
    // before the first list, and the lists must be read in the same order as their counts.
    if (protocolTightVNC) {
        const int32_t serverMsgCount = transport->readUnsignedShort();
        const int32_t clientMsgCount = transport->readUnsignedShort();
        const int32_t encodingCount = transport->readUnsignedShort();
        transport->readUnsignedShort();  // padding
        readCapabilityList(serverMsgCaps, serverMsgCount);
        readCapabilityList(clientMsgCaps, clientMsgCount);
        readCapabilityList(encodingCaps, encodingCount);
    }
    // Set last, so an exception in any read above leaves the flag as it was.
    inNormalProtocol = true;
}

}  // namespace rfb
