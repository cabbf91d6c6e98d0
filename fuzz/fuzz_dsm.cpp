// The encryption (DSM) layer from the server's side over a real socket pair: the key exchange
// (the server's RSA key blob, the parameters, the RC4-sealed version), then the framed stream
// it decrypts - the doubled message type, the payload lengths ahead of rectangle data, the
// switch to streaming - through the session's readers and the rectangle decoders.
// The first byte chooses the framebuffer and colour model, and whether the key exchange comes
// from the input (286 bytes) or is a valid one made here. After the exchange the transport's
// key is replaced by one the harness knows, so that the rest of the input arrives as the
// plain text of the stream, encrypted here.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "core/crypto/Aes.h"
#include "core/crypto/Rc4.h"
#include "core/net/TcpClient.h"
#include "core/rfb/Connection.h"
#include "core/viewer/ColorModel.h"
#include "core/viewer/Framebuffer.h"
#include "core/viewer/UpdateDecoder.h"

namespace {

constexpr size_t kExchangeSize = 270 + 4 + 12;
const std::vector<uint8_t> kStreamKey(16, 0x5A);
const std::vector<uint8_t> kZeroIv(16, 0);

// A valid exchange: a fresh RSA-2048 public key (PKCS#1 DER, 270 bytes), AES-128 without
// client authentication, and "RFB 003.008\n" sealed with RC4 under the key blob's SHA-1.
std::vector<uint8_t> validExchange() {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    unsigned char* der = nullptr;
    const int n = i2d_PublicKey(key, &der);
    std::vector<uint8_t> out(der, der + n);
    OPENSSL_free(der);
    EVP_PKEY_free(key);
    if (out.size() != 270) std::abort();
    std::vector<uint8_t> digest(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    EVP_Digest(out.data(), out.size(), digest.data(), &size, EVP_sha1(), nullptr);
    digest.resize(16);
    std::vector<uint8_t> version{'R', 'F', 'B', ' ', '0', '0', '3', '.', '0', '0', '8', '\n'};
    crypto::Rc4(digest).xorInPlace(version.data(), version.size());
    out.insert(out.end(), {0, 0, 0, 0});
    out.insert(out.end(), version.begin(), version.end());
    return out;
}

// One server message through the session's readers and the decoders; false at the end.
bool readMessage(rfb::Connection& rfb, viewer::UpdateDecoder& decoders, viewer::Framebuffer& fb) {
    int32_t type = 0;
    if (!rfb.readServerMessageType(type)) return false;
    switch (type) {
        case 0:
            break;
        case 2:
        case 13:
            return true;
        case 3:
            rfb.readServerCutText();
            return true;
        case 80:
            rfb.readRfbNotifyPluginStreamingMsg();
            return true;
        default:
            throw util::Error("Unknown RFB message type " + std::to_string(type));
    }
    rfb.readFramebufferUpdate();
    for (int32_t i = 0; i < rfb.updateNRects; ++i) {
        rfb.readFramebufferUpdateRectHdr();
        const viewer::RectHeader rect{rfb.updateRectX, rfb.updateRectY, rfb.updateRectW,
                                      rfb.updateRectH, rfb.updateRectEncoding};
        const int32_t enc = rect.encoding;
        if (enc == viewer::encoding::kLastRect) break;
        if (enc == viewer::encoding::kNewFBSize) {
            fb.resize(rect.w, rect.h);
            rfb.setFramebufferSize(rect.w, rect.h);
            continue;
        }
        if (enc == viewer::encoding::kPointerPos) {
            fb.moveCursor(rect.x, rect.y);
            continue;
        }
        if (viewer::encoding::carriesPayload(enc)) rfb.readDsmRectLength();
        viewer::Decoder* decoder = decoders.find(enc);
        if (decoder == nullptr) throw util::Error("Unknown RFB rectangle encoding");
        decoder->decode(rect, *rfb.transport, fb);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::scratchFolder();
    static const std::vector<uint8_t> valid = validExchange();
    if (size < 2) return 0;
    const uint8_t flags = data[0];
    const bool exchangeFromInput = (flags & 1) != 0;
    size_t pos = 1;
    std::vector<uint8_t> wire;
    if (exchangeFromInput) {
        const size_t n = std::min(kExchangeSize, size - pos);
        wire.assign(data + pos, data + pos + n);
        pos += n;
    } else {
        wire = valid;
    }
    std::vector<uint8_t> plain(data + pos, data + size);
    if (fuzz::asksForHugeFramebuffer(plain)) return -1;
    crypto::AesOfb(kStreamKey, kZeroIv).xorInPlace(plain.data(), plain.size());
    wire.insert(wire.end(), plain.begin(), plain.end());

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
    const int bufferSize = 1 << 20;
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
    ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
    if (::write(fds[1], wire.data(), wire.size()) != static_cast<ssize_t>(wire.size())) {
        std::abort();
    }
    ::shutdown(fds[1], SHUT_WR);

    net::TcpClient sock;
    sock.adopt(fds[0]);
    // Everything the server sent is in the client's buffer before the first read.
    while (sock.available() < wire.size() && sock.connected()) {
    }
    try {
        rfb::Connection rfb("fuzz.invalid", 5900, nullptr, &sock);
        rfb.transport = std::make_unique<rfb::Transport>(&sock);
        const std::string version = rfb.transport->secureHandshake();
        rfb.transport->receiveCipher = std::make_unique<crypto::AesOfb>(kStreamKey, kZeroIv);
        // Nothing more will come: the pull loop returns at once instead of waiting for more.
        rfb.transport->isDisconnected = true;
        rfb.readVersionMsg(version);
        rfb.desktopUnix = (flags & 2) != 0;
        const ColorModel model((flags & 4) != 0 ? C24bit : C256);
        viewer::Framebuffer fb;
        fb.setPixelFormat(model.bpp(), model.palette());
        const int32_t side = 1 + (flags >> 3);
        fb.resize(side, side);
        rfb.setFramebufferSize(side, side);
        viewer::UpdateDecoder decoders;
        while (readMessage(rfb, decoders, fb)) {
        }
    } catch (const std::exception&) {
    }
    ::close(fds[1]);
    return 0;
}
