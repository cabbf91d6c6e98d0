// The server message stream after ServerInit, decoded by the replay's loop from memory: every
// rectangle decoder (Raw, CopyRect, RRE, CoRRE, Hextile, Zlib, Tight, ZRLE), both cursor
// shapes, pointer position, NewFBSize, LastRect, the clipboard and the streaming switch, with
// and without the DSM framing. The first four bytes choose the framebuffer size, the colour
// model (32-bit or 8-bit) and the framing; the rest is what the server sent.
#include <cstdint>
#include <exception>

#include "FuzzSupport.h"
#include "core/viewer/HeadlessClient.h"
#include "core/viewer/Recording.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::scratchFolder();
    if (size < 4) return 0;
    const std::span<const uint8_t> stream(data + 4, size - 4);
    if (fuzz::asksForHugeFramebuffer(stream)) return -1;
    const auto width = static_cast<uint16_t>(1 + data[0] % 128);
    const auto height = static_cast<uint16_t>(1 + data[1] % 128);
    // C24bit is the 32-bit true-colour model; every other model decodes 8-bit pixels through
    // its palette.
    const auto model = static_cast<uint8_t>(1 + data[2] % 6);
    const auto flags = static_cast<uint8_t>(data[3] & 3);
    try {
        viewer::RecordingReader recording(fuzz::recordingFile(width, height, model, flags, stream),
                                          "fuzz");
        viewer::Replayer replayer(recording);
        viewer::ReplayResult result;
        while (replayer.decodeMessage(result)) {
        }
    } catch (const std::exception&) {
        // A refused stream ends the session with its error; that is the expected outcome.
    }
    return 0;
}
