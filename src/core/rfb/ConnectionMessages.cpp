// Server-message readers and client-message writers other than the clipboard (RFC 6143 §7.5,
// §7.6, with the UltraVNC messages 9, 10, 13 and 80). Each writer assembles its whole message
// and hands it to the transport in one write under the writer lock; the transport adds the DSM
// type prefix while the encryption layer is not streaming.
#include <algorithm>
#include <mutex>

#include "core/rfb/KeysymToUnicode.h"
#include "core/rfb/Connection.h"
#include "core/util/Errors.h"
#include "core/util/Log.h"

namespace rfb {

namespace {

// Client message types. The same number is the first byte of the message and the type handed to
// the transport, and the two must agree.
constexpr int kSetPixelFormat = 0;
constexpr int kSetEncodings = 2;
constexpr int kFramebufferUpdateRequest = 3;
constexpr int kKeyEvent = 4;
constexpr int kPointerEvent = 5;
constexpr int kSetServerInput = 9;
constexpr int kSetSW = 10;
constexpr int kKeepAlive = 13;
constexpr int kNotifyPluginStreaming = 80;

// Negative encodings mark pseudo-rectangles, whose header fields need not describe an area of
// pixels.
constexpr int32_t kEncodingLastRect = -224;
constexpr int32_t kEncodingNewFBSize = -223;
constexpr int32_t kEncodingPointerPos = -232;

// Reporting order of the modifier bits, with the keysym sent for each.
struct ModifierKey {
    int32_t bit;
    int32_t keysym;
};
constexpr ModifierKey kModifierKeys[] = {{rfb::kModCtrlL, 0xFFE3},  {rfb::kModCtrlR, 0xFFE4},
                                         {rfb::kModShiftL, 0xFFE1}, {rfb::kModShiftR, 0xFFE2},
                                         {rfb::kModAltL, 0xFFE9},   {rfb::kModAltR, 0xFFEA},
                                         {rfb::kModCommand, 0xFFEC}};

// Keysyms that a key event drops because the modifier bookkeeping reports them.
constexpr int32_t kModifierKeysyms[] = {0xFFE3, 0xFFE4, 0xFFE1, 0xFFE2,
                                        0xFFE7, 0xFFE9, 0xFFEA, 0xFFEC};

// Already a keysym, so writeCtrlAltDel sends it without the mapping through unicodeToKeysym.
constexpr int32_t kDeleteKeysym = 0xFFFF;

// Big-endian, keeping only the low 16 bits: -1 would go out as 65535, which is why pointer
// coordinates are clamped first.
void put16(std::vector<uint8_t>& out, int32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

// The unsigned copy carries negative encodings over bit for bit: -224 is sent as FF FF FF 20.
void put32(std::vector<uint8_t>& out, int32_t v) {
    const auto u = static_cast<uint32_t>(v);
    out.push_back(static_cast<uint8_t>(u >> 24));
    out.push_back(static_cast<uint8_t>(u >> 16));
    out.push_back(static_cast<uint8_t>(u >> 8));
    out.push_back(static_cast<uint8_t>(u));
}

// Pointer coordinates off the left or top edge would wrap to the far side as 16-bit values.
int32_t clampCoordinate(int32_t v) { return std::clamp(v, 0, 0xFFFF); }

}  // namespace

// --- Server messages ---------------------------------------------------------------------

bool Connection::readServerMessageType(int32_t& mt) {
    uint8_t first = 0;
    // False means that no type byte was obtained; mt then keeps its old value.
    if (!transport->readUnsignedByte(first)) return false;
    // While the encryption layer is not streaming, the type arrives twice, once as prefix and once
    // as the message's own first byte. Both must be taken off, and a difference shows that the
    // stream is out of step.
    if (transport->isEncrypted && !transport->streamingIn) {
        const uint8_t second = transport->readByte();
        if (second != first) {
            throw util::Error("msgType(" + std::to_string(first) + ") and " + "dsm msgType(" +
                              std::to_string(second) + ") not same:");
        }
    }
    mt = first;
    return true;
}

void Connection::readFramebufferUpdate() {
    transport->readByte();  // padding
    updateNRects = transport->readUnsignedShort();
    ++numUpdatesInSession;
}

// Reads the 12-byte header of one rectangle into the updateRect fields, which readDsmRectLength
// and the caller's decoding then go by.
void Connection::readFramebufferUpdateRectHdr() {
    updateRectX = transport->readUnsignedShort();
    updateRectY = transport->readUnsignedShort();
    updateRectW = transport->readUnsignedShort();
    updateRectH = transport->readUnsignedShort();
    updateRectEncoding = transport->readInt();
    const int32_t enc = updateRectEncoding;
    if (enc == 6 || enc == 7 || enc == 16) wereZlibUpdates = true;
    // These two skip the bounds check: the first only ends the update, and the second carries the
    // new framebuffer size, which may well exceed the present one.
    if (enc == kEncodingLastRect || enc == kEncodingNewFBSize) return;
    if (enc == kEncodingPointerPos || (enc >= 0 && enc <= 255)) {
        // A rectangle may end exactly at the edge: with a width of 1024, x 1000 and w 24 pass, and
        // w 25 throws. Other negative encodings are not checked, as a cursor shape, for example,
        // uses x and y for its hot spot.
        if (updateRectX + updateRectW > framebufferWidth ||
            updateRectY + updateRectH > framebufferHeight) {
            throw util::Error(
                "Framebuffer update rectangle too large: " + std::to_string(updateRectW) + "x" +
                std::to_string(updateRectH) + " at (" + std::to_string(updateRectX) + "," +
                std::to_string(updateRectY) + ")");
        }
    }
}

// Returns the payload length that precedes a rectangle under the encryption layer, or -1 when none
// was read. It depends on updateRectEncoding, so the rectangle header must have been read before.
int32_t Connection::readDsmRectLength() {
    if (!transport->isEncrypted || transport->streamingIn || transport->discard > 0) return -1;
    switch (updateRectEncoding) {
        // Only these encodings carry a length. For others, such as CopyRect with its fixed 4
        // bytes, no read may happen, or it would swallow payload.
        case 0: case 2: case 4: case 5: case 6: case 7: case 16: break;
        default: return -1;
    }
    const int32_t length = transport->readInt();
    // Only counted: the ring grows with the bytes that arrive, never with an announced length.
    if (length < 0 || length > kMaxDsmRectLength)
        throw util::Error("Invalid rectangle payload length " +
                          std::to_string(static_cast<uint32_t>(length)));
    transport->discard += length;
    return length;
}

// Only the source position is sent; target and size are those of the rectangle header.
void Connection::readCopyRect() {
    copyRectSrcX = transport->readUnsignedShort();
    copyRectSrcY = transport->readUnsignedShort();
}

// One to three bytes, lowest bits first; the top bit of the first two says that another follows.
// 10000 arrives as 90 4E: 0x10 + (0x4E << 7) = 16 + 9984. The third byte counts with all 8 bits,
// so the largest value is 4194303.
int32_t Connection::readCompactLen() {
    int32_t b = transport->readByte();
    int32_t len = b & 0x7F;
    if (b & 0x80) {
        b = transport->readByte();
        len |= (b & 0x7F) << 7;
        if (b & 0x80) len |= transport->readByte() << 14;
    }
    return len;
}

// From here on the server's messages come without the type prefix, so streamingIn changes before
// the next type is read. The answer then switches the other direction.
void Connection::readRfbNotifyPluginStreamingMsg() {
    transport->skipBytes(3);
    transport->streamingIn = true;
    writeRfbNotifyPluginStreamingMsg();
}

void Connection::readFully(std::vector<uint8_t>& b) {
    transport->readBytes(b, 0, static_cast<int32_t>(b.size()));
}

void Connection::readFully(std::vector<uint8_t>& b, int32_t off, int32_t len) {
    transport->readBytes(b, off, len);
}

// --- Client messages ---------------------------------------------------------------------

void Connection::writeFramebufferUpdateRequest(int32_t x, int32_t y, int32_t w, int32_t h,
                                               bool incremental) {
    std::vector<uint8_t> msg{kFramebufferUpdateRequest, static_cast<uint8_t>(incremental ? 1 : 0)};
    put16(msg, x);
    put16(msg, y);
    put16(msg, w);
    put16(msg, h);
    writeMessage(msg, kFramebufferUpdateRequest);
}

// Uses the size stored in the framebuffer fields, so ServerInit must have been read.
void Connection::writeFullUpdateRequest(bool incremental) {
    writeFramebufferUpdateRequest(0, 0, framebufferWidth, framebufferHeight, incremental);
}

void Connection::writeSetPixelFormat(int32_t bpp, int32_t depthBits, int32_t bigEndianFlag,
                                     int32_t trueColourFlag, int32_t rMax, int32_t gMax,
                                     int32_t bMax, int32_t rShift, int32_t gShift, int32_t bShift,
                                     bool greyScale) {
    // Three padding bytes follow the type; with the 16 bytes of the pixel format the message is 20
    // bytes long.
    std::vector<uint8_t> msg{kSetPixelFormat,
                             0,
                             0,
                             0,
                             static_cast<uint8_t>(bpp),
                             static_cast<uint8_t>(depthBits),
                             static_cast<uint8_t>(bigEndianFlag),
                             static_cast<uint8_t>(trueColourFlag)};
    put16(msg, rMax);
    put16(msg, gMax);
    put16(msg, bMax);
    msg.push_back(static_cast<uint8_t>(rShift));
    msg.push_back(static_cast<uint8_t>(gShift));
    msg.push_back(static_cast<uint8_t>(bShift));
    // UltraVNC servers read the first padding byte as a grey-scale request.
    msg.push_back(greyScale ? 1 : 0);
    msg.push_back(0);
    msg.push_back(0);
    writeMessage(msg, kSetPixelFormat);
}

void Connection::writeSetEncodings(const std::vector<int32_t>& encs, int32_t len) {
    // The count never exceeds the vector or the 16-bit field. A negative len becomes 0 before the
    // cast to size_t, which would otherwise make it huge; len 5 with three encodings gives 3.
    const auto count = static_cast<int32_t>(
        std::min(encs.size(), static_cast<size_t>(std::clamp(len, 0, 0xFFFF))));
    std::vector<uint8_t> msg{kSetEncodings, 0};
    put16(msg, count);
    for (int32_t i = 0; i < count; ++i) put32(msg, encs[static_cast<size_t>(i)]);
    writeMessage(msg, kSetEncodings);
}

void Connection::writePointerEvent(int32_t x, int32_t y, int32_t modifiers, int32_t pointerMask,
                                   bool isMouseButtonUp) {
    // Modifiers go first, so that the server already sees them held when the click arrives.
    writeModifierKeyEvents(modifiers);
    std::vector<uint8_t> msg{kPointerEvent, static_cast<uint8_t>(pointerMask)};
    put16(msg, clampCoordinate(x));
    put16(msg, clampCoordinate(y));
    writeMessage(msg, kPointerEvent);
    // Once the last button is up, held modifiers are released. A plain move with no button leaves
    // them alone.
    if (pointerMask == 0 && isMouseButtonUp) writeModifierKeyEvents(0);
}

// Sends the keysym as it is, with no mapping and no look at the modifiers; the other key methods
// end up here.
void Connection::writeKeyEvent(int32_t keysym, bool down) {
    std::vector<uint8_t> msg{kKeyEvent, static_cast<uint8_t>(down ? 1 : 0), 0, 0};
    put32(msg, keysym);
    writeMessage(msg, kKeyEvent);
}

// Sends a key together with the modifier state it was typed in. On press the modifiers are brought
// up to date first, so that the server applies them to this key.
void Connection::writeKeyEvent(int32_t keysym, int32_t metaState, bool down) {
    if (down) {
        writeModifierKeyEvents(metaState);
        if (std::find(std::begin(kModifierKeysyms), std::end(kModifierKeysyms), keysym) !=
            std::end(kModifierKeysyms)) {
            keysym = 0;  // the modifier event above stands for it
        }
    }
    if (keysym != 0) writeKeyEvent(keysyms->unicodeToKeysym(keysym, desktopUnix), down);
    // Modifiers are let go after the key itself, and only when none is held any more, so that Ctrl
    // stays down between two keys typed under it.
    if (!down && metaState == 0) writeModifierKeyEvents(0);
}

// Sends events only for the modifiers that differ from the last reported state. If Ctrl was down
// and Ctrl with Shift is wanted, a single Shift press goes out; a following 0 releases both.
void Connection::writeModifierKeyEvents(int32_t newModifiers) {
    for (const ModifierKey& m : kModifierKeys) {
        if ((newModifiers & m.bit) != (oldModifiers & m.bit)) {
            // The two-argument overload is needed: the one with metaState would call back into
            // this method.
            writeKeyEvent(m.keysym, (newModifiers & m.bit) != 0);
        }
    }
    // Stored after the loop, which compares every entry with the old state. Changing oldModifiers
    // anywhere else without sending events would leave keys stuck on the server.
    oldModifiers = newModifiers;
}

void Connection::writeCtrlAltDel() {
    // Setting the whole state also releases other modifiers still held, such as Shift, so that
    // exactly Ctrl and Alt accompany Delete.
    writeModifierKeyEvents(rfb::kModCtrlL | rfb::kModAltL);
    writeKeyEvent(kDeleteKeysym, true);
    writeKeyEvent(kDeleteKeysym, false);
    writeModifierKeyEvents(0);
}

bool Connection::sendServerInput(bool enabled) {
    // The flag is inverted on the wire: 0 stands for enabled input and 1 for disabled.
    writeMessage({kSetServerInput, static_cast<uint8_t>(enabled ? 0 : 1), 0, 0}, kSetServerInput);
    return true;
}

void Connection::sendSingleWindow(int32_t x, int32_t y) {
    std::vector<uint8_t> msg{kSetSW, 0};
    put16(msg, x);
    put16(msg, y);
    writeMessage(msg, kSetSW);
}

// The message consists of its type byte alone; the uint8_t type picks the single-byte write.
void Connection::sendKeepAlive() { transport->write(uint8_t{kKeepAlive}, kKeepAlive, true); }

void Connection::writeRfbNotifyPluginStreamingMsg() {
    // Still framed with the type prefix: the server switches its input only after reading it.
    // The prefix goes off before the lock is released, so that no other writer's message can
    // come between the answer and the switch with a prefix the server no longer expects.
    const std::scoped_lock lock(transport->writeLock);
    transport->write(std::vector<uint8_t>{kNotifyPluginStreaming, 0, 0, 0},
                     kNotifyPluginStreaming, false);
    // Changed while the lock is still held, and only after the write, which needs the old value to
    // be framed with its prefix.
    transport->streamingOut = true;
}

}  // namespace rfb
