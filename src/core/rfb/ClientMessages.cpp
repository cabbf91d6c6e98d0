#include "core/rfb/ClientMessages.h"

#include <string>

#include "core/rfb/ArrivingBytes.h"
#include "core/util/Errors.h"

namespace rfb {

namespace {

uint32_t getU32(std::span<const uint8_t> b, size_t at) {
    return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

size_t checkedPayload(uint8_t type, uint64_t length) {
    if (length > kMaxClientPayload) {
        throw util::Error("client message " + std::to_string(type) + " too long");
    }
    return static_cast<size_t>(length);
}

}  // namespace

size_t clientMessageHeaderLength(uint8_t type) {
    switch (type) {
        case 0:  // SetPixelFormat
            return 20;
        case 2:  // SetEncodings
            return 4;
        case 3:  // FramebufferUpdateRequest
            return 10;
        case 4:  // KeyEvent
            return 8;
        case 5:  // PointerEvent
            return 6;
        case 6:  // ClientCutText
            return 8;
        case 7:  // file transfer
            return 12;
        case 9:  // SetServerInput
            return 4;
        case 10:  // SetSW
            return 6;
        case 11:  // text chat
            return 8;
        case 13:  // keep-alive
            return 1;
        case 80:  // plug-in streaming notification
            return 4;
        default:
            throw util::Error("unknown client message type " + std::to_string(type));
    }
}

size_t clientMessageLength(std::span<const uint8_t> header) {
    const uint8_t type = header[0];
    const size_t fixed = clientMessageHeaderLength(type);
    switch (type) {
        case 2:  // four bytes per encoding
            return fixed + size_t{static_cast<uint16_t>(header[2] << 8 | header[3])} * 4;
        case 6: {  // a negative length is the Extended Clipboard form
            const int64_t length = static_cast<int32_t>(getU32(header, 4));
            return fixed +
                   checkedPayload(type, static_cast<uint64_t>(length < 0 ? -length : length));
        }
        case 7:  // data block; an upload offer (content type 8) adds the size's high half
            return fixed + checkedPayload(type, getU32(header, 8)) + (header[1] == 8 ? 4 : 0);
        case 11: {  // a length of 0 or less is a control code without text
            const int32_t length = static_cast<int32_t>(getU32(header, 4));
            return fixed + (length > 0 ? checkedPayload(type, static_cast<uint64_t>(length)) : 0);
        }
        default:
            return fixed;
    }
}

std::vector<uint8_t> readClientMessage(uint8_t type,
                                       const std::function<void(uint8_t*, size_t)>& readExact) {
    std::vector<uint8_t> m(clientMessageHeaderLength(type));
    m[0] = type;
    if (m.size() > 1) readExact(m.data() + 1, m.size() - 1);
    // The variable part is read as it arrives: its announced length reserves nothing.
    appendArriving(m, clientMessageLength(m) - m.size(), readExact);
    return m;
}

}  // namespace rfb
