// Lengths of the messages a viewer sends to a server, for peers that read them off the wire
// (the development DSM helper and the test server). Free routines without state: any thread.
// RFC 6143 §7.5 for types 0-6; the others are the UltraVNC additions this client sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace rfb {

// Largest variable part (text, encodings list, file data) a client message may announce.
inline constexpr size_t kMaxClientPayload = size_t{64} << 20;

// Bytes of the fixed part of a message of this type, the type byte included: what must be
// read before clientMessageLength can give the whole length.
// Throws util::Error "unknown client message type <type>".
size_t clientMessageHeaderLength(uint8_t type);

// Whole length of the message whose fixed part is header (clientMessageHeaderLength(header[0])
// bytes). Throws util::Error "client message <type> too long" when the variable part it
// announces is over kMaxClientPayload.
size_t clientMessageLength(std::span<const uint8_t> header);

// Reads the rest of a message whose type byte has been read, through readExact(dst, n), which
// must fill all n bytes or throw. Returns the whole message, type byte first; the variable part
// is taken as it arrives (appendArriving), so its announced length reserves nothing. Throws as
// above, before reading the part concerned.
std::vector<uint8_t> readClientMessage(uint8_t type,
                                       const std::function<void(uint8_t*, size_t)>& readExact);

}  // namespace rfb
