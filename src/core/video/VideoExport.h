// Turning a recording (core/viewer/Recording.h) into a video file that common players open:
// VP9 in WebM or H.264 in MP4, chosen by the output name's ending, through FFmpeg's libraries.
// The recording is decoded by the viewer's Replayer; the video has a constant frame rate and
// each frame shows the framebuffer as it stood at the end of the frame's interval (the last
// picture is held between updates). The partner's ID, the desktop name and the start time go
// into the container's metadata (title, comment, creation_time).
// Used by lumora-cli export and the playback window's Export…; runs on the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace video {

struct ExportOptions {
    static constexpr int32_t kMinFps = 1;
    static constexpr int32_t kMaxFps = 60;
    int32_t fps = 10;  // frames per second of the video, kMinFps..kMaxFps
};

struct ExportResult {
    bool cancelled = false;  // onProgress returned false: no file was written
    int64_t frames = 0;
    int64_t durationMs = 0;  // of the video: frames / fps
    int32_t width = 0;       // of the video (even; see exportRecording)
    int32_t height = 0;
    std::string codec;  // the codec and its encoder, e.g. "VP9 (libvpx-vp9)"
};

// Called now and then on the exporting thread with the share of the video done, 0 to 1 (1 last,
// once the file is complete). Returning false cancels the export.
using ExportProgress = std::function<bool(double progress)>;

// The container and encoder for outPath's ending: ".webm" (VP9) or ".mp4" (H.264), either
// case. Throws util::Error (Configuration) for another ending, and when the installed
// libavcodec has no encoder for it, naming the encoders it looked for.
struct VideoFormat {
    std::string muxer;    // "webm" or "mp4"
    std::string encoder;  // libavcodec encoder name, e.g. "libvpx-vp9"
    std::string codec;    // "VP9" or "H.264"
};
VideoFormat videoFormatFor(const std::string& outPath);

// Writes the video of the recording at recordingPath to outPath. The file is written under a
// temporary name in outPath's folder and renamed to outPath only when complete; a failed or
// cancelled export removes it and leaves an existing outPath as it was. The video has the
// recording's size; an odd width or height is padded by one column or row repeating the last
// one (4:2:0 video needs even sides); a framebuffer resized during the recording is scaled to
// that size. Throws util::Error: the reader's "<recordingPath> is not a recording" and the like,
// "<recordingPath> is damaged: <reason>" for one that does not decode (or claims to last more
// than 24 hours), "<recordingPath> holds no screen update to export", "Cannot export to
// <outPath>: ..." (videoFormatFor), "Cannot export at <n> frames per second: ..." and "Cannot
// write <outPath>: <reason>" for encoder and file errors.
ExportResult exportRecording(const std::string& recordingPath, const std::string& outPath,
                             const ExportOptions& options, const ExportProgress& onProgress);

}  // namespace video
