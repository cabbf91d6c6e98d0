// The handshake half of the test server's session: repeater preamble, DSM handshake, version
// exchange, security types and ServerInit.
#include "support/TestRfbServerSession.h"

#include <algorithm>
#include <string>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "core/crypto/Rsa.h"

namespace testing_support::detail {

namespace {

// Types 17 and 104 can lead to another offer. This bounds the recursion when a scripted list keeps
// naming them.
constexpr int kMaxSecurityRounds = 4;

// Makes raw bytes fit an error text: anything outside printable ASCII becomes a dot, so "RFB
// 003.008\n" reads "RFB 003.008.".
std::string describeBytes(const std::vector<uint8_t>& bytes) {
    std::string s;
    for (const uint8_t b : bytes) s += (b >= 32 && b < 127) ? static_cast<char>(b) : '.';
    return s;
}

}  // namespace

// Runs the steps in wire order. With DSM the server version goes out inside dsmHandshake(), so it
// must not be sent again here, and the client version is read after both AES streams exist. A
// refusal that the script asks for returns early without an exception; a viewer mistake throws.
void ServerSession::serve() {
    if (!m_script.repeaterGreeting.empty()) checkRepeaterPreamble();
    if (m_script.dsm) {
        dsmHandshake();
    } else {
        write(reinterpret_cast<const uint8_t*>(m_script.versionMessage.data()),
              m_script.versionMessage.size());
    }
    readClientVersion();
    if (!negotiateSecurity()) return;
    readU8();  // ClientInit: the shared flag
    writeServerInit();
    if (m_script.afterInit) m_script.afterInit(*this);
}

void ServerSession::checkRepeaterPreamble() {
    write(reinterpret_cast<const uint8_t*>(m_script.repeaterGreeting.data()),
          m_script.repeaterGreeting.size());
    const std::vector<uint8_t> block = read(kRepeaterIdLength);
    std::string expected = "ID:" + m_script.expectedRepeaterId;
    // With no ID scripted, only the "ID:" prefix is checked and the rest of the block may hold
    // anything.
    if (m_script.expectedRepeaterId.empty()) {
        if (!std::equal(expected.begin(), expected.end(), block.begin())) {
            throw ServerError("repeater ID wrong");
        }
        return;
    }
    // The whole block must match, padding included: ID "1234" gives 7 characters followed by 243
    // zero bytes.
    expected.resize(kRepeaterIdLength, '\0');
    if (!std::equal(expected.begin(), expected.end(), block.begin())) {
        throw ServerError("repeater ID wrong");
    }
}

// Sends the public key, four parameter bytes and the RC4-coded version, then reads the encrypted
// session key, the four-byte reply and, if asked for, a signature. The AES streams are installed
// last because none of these messages belongs to them.
void ServerSession::dsmHandshake() {
    const DsmKeyPair& keys = dsmKeyPair();
    const uint8_t selector = m_script.dsmSelector;
    write(keys.blob);
    write(std::vector<uint8_t>{selector, 0, 0, m_script.dsmAuthFlags});
    std::vector<uint8_t> rc4Key = sha1(keys.blob);
    // The first 16 of the 20 hash bytes form the key. The viewer can derive the same key from the
    // blob it has just received.
    rc4Key.resize(16);
    const std::vector<uint8_t> version(m_script.versionMessage.begin(),
                                       m_script.versionMessage.end());
    write(rc4Crypt(rc4Key, version));

    // One RSA block, as long as the 2048-bit modulus.
    const std::vector<uint8_t> sealed = read(256);
    crypto::Rsa rsa;
    crypto::loadPrivateKeyDer(rsa, keys.privateDer);
    std::vector<uint8_t> sessionKey;
    if (rsa.decrypt(sealed, sessionKey, RSA_PKCS1_PADDING) == 0) {
        throw ServerError("session key undecryptable");
    }
    // OfbStream picks its cipher by key length alone, so this check is what ties the cipher to the
    // selector sent.
    const size_t keyLength = (selector == 2 || selector == 3) ? 32 : 16;
    if (sessionKey.size() != keyLength) {
        throw ServerError("session key has " + std::to_string(sessionKey.size()) +
                          " bytes, expected " + std::to_string(keyLength));
    }
    {
        // Recorded before the reply and signature are checked, so a test can still see the key
        // when a later step fails.
        std::scoped_lock lock(m_lock);
        m_sessionKey = sessionKey;
    }
    const std::vector<uint8_t> reply = read(4);
    if (reply[0] != selector) {
        throw ServerError("DSM reply names selector " + std::to_string(reply[0]) + ", expected " +
                          std::to_string(selector));
    }
    if (m_script.dsmAuthFlags == 16) checkClientSignature(keys.blob, sessionKey);

    // Each direction needs its own object, since both start from the same key and IV but advance
    // by different byte counts.
    m_out = std::make_unique<OfbStream>(sessionKey);
    m_in = std::make_unique<OfbStream>(sessionKey);
}

void ServerSession::checkClientSignature(const std::vector<uint8_t>& blob,
                                         const std::vector<uint8_t>& sessionKey) {
    if (m_script.clientPublicKeyDer.empty()) {
        read(256);  // a 2048-bit client key's signature, not checked
        return;
    }
    crypto::Rsa client;
    crypto::loadPublicKeyDer(client, m_script.clientPublicKeyDer);
    // The signature is as long as the client key's modulus, so the key must be loaded first to
    // know how much to read.
    const std::vector<uint8_t> signature =
        read(static_cast<size_t>(EVP_PKEY_get_size(client.publicKey.get())));
    // The signed data is the server's key blob followed by the session key in the clear, in that
    // order.
    std::vector<uint8_t> signedData = blob;
    signedData.insert(signedData.end(), sessionKey.begin(), sessionKey.end());
    std::string error;
    if (crypto::verifyData(client.publicKey.get(), signedData, signature, error, "SHA1") != 1) {
        throw ServerError("signature invalid");
    }
}

void ServerSession::readClientVersion() {
    const std::vector<uint8_t> answer = read(12);
    const std::string text(answer.begin(), answer.end());
    {
        std::scoped_lock lock(m_lock);
        m_clientVersion = text;
    }
    const auto digits = [&](size_t from) {
        return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(from),
                           text.begin() + static_cast<std::ptrdiff_t>(from + 3),
                           [](char c) { return c >= '0' && c <= '9'; });
    };
    // The read fixes the length at 12, so every index here exists. The digit checks also guarantee
    // that the conversions below cannot throw: "RFB 003.008\n" has digits at 4 to 6 and 8 to 10.
    const bool wellFormed = text.compare(0, 4, "RFB ") == 0 && digits(4) && text[7] == '.' &&
                            digits(8) && text[11] == '\n';
    if (!wellFormed) throw ServerError("bad client version " + describeBytes(answer));
    const int major = std::stoi(text.substr(4, 3));
    const int minor = std::stoi(text.substr(8, 3));
    // RFC 6143 §7.1.1: anything between 3.3 and 3.7 other than those is taken as 3.3.
    m_minor = (major > 3 || minor >= 8) ? 8 : (minor == 7 ? 7 : 3);
}

// True when the session goes on to ClientInit.
bool ServerSession::negotiateSecurity() {
    // From 3.7 the viewer picks from a list. In 3.3 the server dictates one type as a 32-bit
    // value, so only the first scripted type is used and an empty list becomes 0, a refusal with a
    // reason.
    if (m_minor >= 7) {
        const std::optional<int> chosen = offerSecurityTypes(m_script.securityTypes);
        return chosen && authenticate(*chosen, 1);
    }
    const int32_t type = m_script.securityTypes.empty() ? 0 : m_script.securityTypes[0];
    writeI32(type);
    switch (type) {
        case 0:
            writeReason();
            return false;
        case 2:
            return vncAuthentication();
        case -6:
            return diffieHellman();
        default:  // 1, and types the viewer will refuse on its own
            return true;
    }
}

// RFC 6143 §7.1.2; nullopt when the list was empty (count 0 and the reason were sent).
std::optional<int> ServerSession::offerSecurityTypes(const std::vector<int>& types) {
    if (types.empty()) {
        writeU8(0);
        writeReason();
        return std::nullopt;
    }
    // The first byte is the count, so the list must have at most 255 entries. The search below
    // skips it: an offer of 1 and 16 is sent as 2, 1, 16, and a choice of 2 must still be
    // rejected.
    std::vector<uint8_t> offer{static_cast<uint8_t>(types.size())};
    for (const int t : types) offer.push_back(static_cast<uint8_t>(t));
    write(offer);
    const uint8_t chosen = readU8();
    if (std::find(offer.begin() + 1, offer.end(), chosen) == offer.end()) {
        throw ServerError("viewer chose security type " + std::to_string(chosen) +
                          ", which was not offered");
    }
    return chosen;
}

// Runs the chosen type and returns true when the session may go on to ClientInit. Types 17 and 104
// may come back here through reoffer() with a higher round.
bool ServerSession::authenticate(int type, int round) {
    if (round > kMaxSecurityRounds) throw ServerError("too many security rounds");
    switch (type) {
        case 1:
            // Without authentication, a security result is sent from 3.8 on; earlier versions go
            // straight to ClientInit.
            return m_minor < 8 || sendSecurityResult(m_script.securityResult);
        case 2:
            return vncAuthentication();
        case 16:
            return tightSecurity();
        case 17:
            writeI32(m_script.ultraContinuation);
            // Only -1 leads to a second list; after any other value the session proceeds to
            // ClientInit without a result.
            if (m_script.ultraContinuation != -1) return true;
            return reoffer(round);
        case 104: {
            std::vector<uint8_t> prompt;
            putText(prompt, m_script.scPrompt);
            write(prompt);
            read(4);  // the viewer's accept answer
            writeI32(0);
            return reoffer(round);
        }
        default:
            throw ServerError("viewer chose unsupported security type " + std::to_string(type));
    }
}

// A scripted list is sent as it stands and may name 17 or 104 again. The default drops both, so 17
// and 2 become just 2; if nothing remains, the offer is a refusal and the session ends.
bool ServerSession::reoffer(int round) {
    std::vector<int> types;
    if (m_script.reofferedSecurityTypes) {
        types = *m_script.reofferedSecurityTypes;
    } else {
        for (const int t : m_script.securityTypes) {
            if (t != 17 && t != 104) types.push_back(t);
        }
    }
    const std::optional<int> chosen = offerSecurityTypes(types);
    return chosen && authenticate(*chosen, round + 1);
}

// Sends a result; on failure 3.8 adds the reason. True when the result is success.
bool ServerSession::sendSecurityResult(int result) {
    writeI32(result);
    // Only result 1 carries a reason. Other non-zero values also return false but send nothing
    // more.
    if (result == 1 && m_minor >= 8) writeReason();
    return result == 0;
}

bool ServerSession::vncAuthentication() {
    const std::vector<uint8_t> challenge = randomBytes(16);
    write(challenge);
    const std::vector<uint8_t> response = read(16);
    if (response != vncAuthResponse(m_script.password, challenge)) {
        // The viewer gets its failure result before the exception ends the session.
        sendSecurityResult(1);
        throw ServerError("DES response wrong");
    }
    // A correct response still gets the scripted result, so a test can make the server refuse a
    // good password.
    return sendSecurityResult(m_script.securityResult);
}

// Tight security type (16): tunnels, then authentication capabilities.
bool ServerSession::tightSecurity() {
    // Makes writeServerInit() append the capability lists that this security type adds.
    m_tight = true;
    std::vector<uint8_t> tunnels;
    putU32(tunnels, static_cast<uint32_t>(m_script.tightTunnelCount));
    for (int i = 0; i < m_script.tightTunnelCount; ++i) {
        putCapability(tunnels, {0, "TGHT", "NOTUNNEL"});
    }
    write(tunnels);
    // The viewer answers only when tunnels were offered; reading a choice after a zero count would
    // wait for bytes that are not due.
    if (m_script.tightTunnelCount > 0) readI32();  // the viewer's tunnel choice

    std::vector<uint8_t> auth;
    putU32(auth, static_cast<uint32_t>(m_script.tightAuthCaps.size()));
    for (const RfbServerScript::Capability& cap : m_script.tightAuthCaps) {
        putCapability(auth, cap);
    }
    write(auth);
    int32_t code = 1;  // no capabilities: no authentication, nothing is sent back
    if (!m_script.tightAuthCaps.empty()) {
        code = readI32();
        const bool offered =
            std::any_of(m_script.tightAuthCaps.begin(), m_script.tightAuthCaps.end(),
                        [code](const RfbServerScript::Capability& c) { return c.code == code; });
        if (!offered) {
            throw ServerError("viewer chose Tight authentication " + std::to_string(code) +
                              ", which was not offered");
        }
    }
    if (code == 1) return m_minor < 8 || sendSecurityResult(m_script.securityResult);
    if (code == 2) return vncAuthentication();
    throw ServerError("unsupported Tight authentication " + std::to_string(code));
}

// Security type -6 (RFB 3.3): a small Diffie-Hellman exchange, then fixed-size credential
// fields, which are recorded but not checked.
bool ServerSession::diffieHellman() {
    const int64_t g = m_script.dhGenerator;
    const int64_t p = m_script.dhModulus;
    int64_t pub = 0;
    // Other parameters are sent unchanged with a public value of 0, so a script can present bad
    // ones. The check also keeps the modulo by p - 2 below from dividing by zero.
    if (p > 2 && g > 0) {
        const std::vector<uint8_t> r = randomBytes(8);
        // Gives an exponent from 1 to p - 2: for p = 23, the remainder 0 to 20 becomes 1 to 21.
        // Only four of the random bytes are used.
        const uint64_t priv = getU32(r, 0) % static_cast<uint64_t>(p - 2) + 1;
        pub =
            static_cast<int64_t>(powMod(static_cast<uint64_t>(g), priv, static_cast<uint64_t>(p)));
    }
    std::vector<uint8_t> values;
    putU64(values, static_cast<uint64_t>(g));
    putU64(values, static_cast<uint64_t>(p));
    putU64(values, static_cast<uint64_t>(pub));
    write(values);
    // No shared secret is computed, but all three fields must be consumed so that the next read
    // starts at ClientInit.
    read(8);    // the viewer's public value
    read(256);  // user name field
    read(64);   // password field
    return sendSecurityResult(m_script.securityResult);
}

void ServerSession::writeServerInit() {
    std::vector<uint8_t> init;
    putU16(init, m_script.width);
    putU16(init, m_script.height);
    // The scripted pixel format is copied byte for byte, with no length check.
    init.insert(init.end(), m_script.pixelFormat.begin(), m_script.pixelFormat.end());
    putText(init, m_script.desktopName);
    // Follows the desktop name only in a Tight session: three counts and padding, 8 bytes in all,
    // then the encoding capabilities.
    if (m_tight) {
        putU16(init, 0);  // server message types
        putU16(init, 0);  // client message types
        putU16(init, static_cast<uint16_t>(m_script.tightEncodingCaps.size()));
        putU16(init, 0);  // padding
        for (const RfbServerScript::Capability& cap : m_script.tightEncodingCaps) {
            putCapability(init, cap);
        }
    }
    write(init);
}

}  // namespace testing_support::detail
