// A recording file (LUMREC01/02/03) as lumora-cli replay and the player open it: the header,
// the decoders' zlib streams, blocks and keyframe blocks, then the replay of its stream and the
// restore of every keyframe that passed the reader's checks.
#include <cstdint>
#include <exception>
#include <vector>

#include "FuzzSupport.h"
#include "core/viewer/HeadlessClient.h"
#include "core/viewer/Recording.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::scratchFolder();
    try {
        viewer::RecordingReader recording(std::vector<uint8_t>(data, data + size), "fuzz.lumrec");
        const viewer::RecordingHeader& h = recording.header();
        if (uint64_t(h.width) * uint64_t(h.height) > fuzz::kMaxFuzzPixels ||
            fuzz::asksForHugeFramebuffer(recording.stream())) {
            return -1;
        }
        viewer::Replayer replayer(recording);
        replayer.restart(true);
        viewer::ReplayResult result;
        try {
            while (replayer.decodeMessage(result)) {
            }
        } catch (const std::exception&) {
        }
        for (const auto& keyframe : recording.keyframes()) {
            try {
                viewer::ReplayState state = keyframe->state;
                state.picture.pixels = viewer::unpackPicture(
                    keyframe->packedPixels,
                    static_cast<size_t>(state.picture.width) * state.picture.height);
                replayer.restoreState(state);
                while (replayer.decodeMessage(result)) {
                }
            } catch (const std::exception&) {
            }
        }
    } catch (const std::exception&) {
        // "is not a recording", "recording is truncated", "Invalid framebuffer size", ...
    }
    return 0;
}
