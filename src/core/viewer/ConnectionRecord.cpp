/*
 * Builds the connection settings for a partner from its broker route and decodes the hexadecimal
 * client key they carry. partnerConnection copies the key as text without checking it, so a
 * malformed one throws later, when clientAuthKeyBytes decodes it.
 */
#include "core/viewer/ConnectionRecord.h"

#include "core/util/Errors.h"

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::vector<uint8_t> ConnectionRecord::clientAuthKeyBytes() const {
    const std::string& hex = clientAuthKey;
    // An even length keeps hex[i + 1] inside the text for every pair in the loop below.
    if (hex.size() % 2 != 0) throw util::Error("ClientAuthPkey is not hexadecimal text");
    std::vector<uint8_t> bytes;
    bytes.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hexDigit(hex[i]);
        const int lo = hexDigit(hex[i + 1]);
        if (hi < 0 || lo < 0) throw util::Error("ClientAuthPkey is not hexadecimal text");
        // The first digit of a pair is the high one: "3f" gives 3 * 16 + 15 = 63.
        bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return bytes;
}

namespace viewer {

ConnectionRecord partnerConnection(const broker::PartnerRoute& route, int32_t configuredDepth,
                                  int32_t encoding) {
    ConnectionRecord c;
    c.address = route.repeater;
    c.ipv6 = route.ipv6;  // how the repeater check reached it
    c.port = route.port;
    c.password.clear();
    c.repeaterId = route.partnerId;
    c.repeaterPublic = route.repeaterPublic;
    c.colorModel = colorModelFor(configuredDepth, route.repeaterPublic);
    // An encoding of -1 leaves the record's own default in place.
    if (encoding != -1) c.encoding = encoding;
    c.secureVnc = true;
    c.clientAuthKey = route.clientAuthKey;
    return c;
}

}  // namespace viewer
