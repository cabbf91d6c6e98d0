/*
 * Turns a session recording into a WebM or MP4 video with a constant frame rate. exportRecording()
 * checks the options, format and recording first, then replays the recording into a framebuffer.
 * Callbacks around the updates write the frames that fall before the coming one, so a still screen
 * is encoded as repeated frames. PictureConverter makes the YUV picture, and VideoWriter encodes
 * and muxes it into a temporary file that replaces the target once it is complete. Errors of the
 * output side have their own type, which keeps them apart from errors in the recording.
 */
#include "core/video/VideoExport.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <random>
#include <vector>

#include "core/util/Errors.h"
#include "core/viewer/Framebuffer.h"
#include "core/viewer/HeadlessClient.h"
#include "core/viewer/Recording.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libswscale/swscale.h>
}

namespace video {

namespace {

namespace fs = std::filesystem;

// Thrown by the output side (encoder, muxer, file): passes the recording's error handling
// unchanged.
class OutputError : public util::Error {
public:
    using util::Error::Error;
};

// Thrown from the progress callback's refusal through the replay.
struct Cancelled {};

std::string avErrorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

std::string lowerCase(std::string text) {
    // The parameter is an unsigned char because std::tolower() is undefined for negative values.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// "2025-12-14T08:13:20.000000Z": the form FFmpeg's muxers read creation_time in.
std::string isoUtc(int64_t unixMs) {
    const std::time_t seconds = static_cast<std::time_t>(unixMs / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[40];
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    // strftime() has no fraction, so the milliseconds are appended and filled up to six digits:
    // 1500 ms ends in "01.500000Z". The time must not be negative, which the caller ensures by
    // testing for a start above 0.
    std::snprintf(text + n, sizeof text - n, ".%03d000Z", static_cast<int>(unixMs % 1000));
    return text;
}

// A new, empty file beside target under a hidden temporary name; removed again unless
// moved onto target.
class TemporaryFile {
public:
    explicit TemporaryFile(const fs::path& target) : m_target(target) {
        std::random_device random;
        for (int attempt = 0; attempt < 50; ++attempt) {
            // The same folder means the same file system, so the later rename can replace the
            // target in one step.
            m_path = target.parent_path() / ("." + target.filename().string() + "." +
                                             std::to_string(random() % 1000000) + ".part");
            // O_EXCL makes the call fail on an existing name rather than open somebody else's
            // file. Mode 0666 leaves the final permissions to the umask, as for an ordinary new
            // file.
            const int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) {
                ::close(fd);
                return;
            }
            // A name already taken is worth another random number; any other cause, such as a
            // missing folder or no permission, would fail again.
            if (errno != EEXIST) break;
        }
        throw OutputError("Cannot write " + target.string() + ": " + std::strerror(errno),
                          util::ErrorKind::LocalFile);
    }
    ~TemporaryFile() {
        std::error_code ignored;
        if (!m_moved) fs::remove(m_path, ignored);
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const fs::path& path() const { return m_path; }
    // To be called once the file is finished and closed. On failure m_moved stays false, so the
    // destructor removes the temporary file.
    void moveToTarget() {
        std::error_code error;
        fs::rename(m_path, m_target, error);
        if (error) {
            throw OutputError("Cannot write " + m_target.string() + ": " + error.message(),
                              util::ErrorKind::LocalFile);
        }
        m_moved = true;
    }

private:
    fs::path m_target;
    fs::path m_path;
    bool m_moved = false;
};

// The encoder and the muxer of one video file, with the picture that is encoded next.
class VideoWriter {
public:
    // The order of the steps matters: flags and options have to be set before the encoder opens,
    // the stream parameters can be copied only from an open encoder, and the header needs the
    // stream, the metadata and the open file. The path is where the bytes go; shownPath is the
    // name used in error messages.
    VideoWriter(const VideoFormat& format, const std::string& path, const std::string& shownPath,
                int32_t width, int32_t height, int32_t fps, AVDictionary* metadata)
        : m_shownPath(shownPath) {
        check(
            avformat_alloc_output_context2(&m_format, nullptr, format.muxer.c_str(), path.c_str()),
            "no muxer");
        const AVCodec* codec = avcodec_find_encoder_by_name(format.encoder.c_str());
        if (codec == nullptr) fail("no encoder " + format.encoder);
        m_stream = avformat_new_stream(m_format, nullptr);
        m_codec = avcodec_alloc_context3(codec);
        if (m_stream == nullptr || m_codec == nullptr) fail("out of memory");
        m_codec->width = width;
        m_codec->height = height;
        m_codec->pix_fmt = AV_PIX_FMT_YUV420P;
        // One tick is one frame, so a frame's number serves directly as its time stamp.
        m_codec->time_base = AVRational{1, fps};
        m_codec->framerate = AVRational{fps, 1};
        m_codec->gop_size = fps * 10;  // a key frame every 10 s keeps seeking in players quick
        // What libswscale produces by default: BT.601 coefficients, limited range.
        m_codec->colorspace = AVCOL_SPC_SMPTE170M;
        m_codec->color_range = AVCOL_RANGE_MPEG;
        // Such containers hold the codec's setup data once in the file header; the encoder must be
        // told to put it there instead of into the stream.
        if ((m_format->oformat->flags & AVFMT_GLOBALHEADER) != 0) {
            m_codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        }
        AVDictionary* codecOptions = nullptr;
        if (format.encoder == "libx264") {
            av_dict_set(&codecOptions, "preset", "veryfast", 0);
            av_dict_set(&codecOptions, "crf", "23", 0);
        } else if (format.encoder == "libvpx-vp9") {
            // Constant quality, tuned for screen content, at the encoder's faster settings.
            av_dict_set(&codecOptions, "crf", "32", 0);
            // With a bit rate of 0, crf alone sets the quality; otherwise the rate would act as a
            // cap.
            av_dict_set(&codecOptions, "b", "0", 0);
            av_dict_set(&codecOptions, "deadline", "realtime", 0);
            av_dict_set(&codecOptions, "cpu-used", "8", 0);
            av_dict_set(&codecOptions, "row-mt", "1", 0);
            av_dict_set(&codecOptions, "tune-content", "screen", 0);
        }
        const int opened = avcodec_open2(m_codec, codec, &codecOptions);
        // Freed before the result is checked, because check() throws. The same order is used for
        // the muxer options below.
        av_dict_free(&codecOptions);
        check(opened, "cannot open the encoder " + format.encoder);
        check(avcodec_parameters_from_context(m_stream->codecpar, m_codec), "encoder parameters");
        m_stream->time_base = m_codec->time_base;
        m_stream->avg_frame_rate = m_codec->framerate;
        // Copies the entries, so the caller keeps its dictionary and has to free it.
        av_dict_copy(&m_format->metadata, metadata, 0);

        check(avio_open(&m_format->pb, path.c_str(), AVIO_FLAG_WRITE), "cannot open the file");
        AVDictionary* muxOptions = nullptr;
        // The index at the front: players start before the whole file has arrived.
        if (format.muxer == "mp4") av_dict_set(&muxOptions, "movflags", "+faststart", 0);
        const int written = avformat_write_header(m_format, &muxOptions);
        av_dict_free(&muxOptions);
        check(written, "cannot write the header");

        m_picture = av_frame_alloc();
        m_packet = av_packet_alloc();
        if (m_picture == nullptr || m_packet == nullptr) fail("out of memory");
        m_picture->format = AV_PIX_FMT_YUV420P;
        m_picture->width = width;
        m_picture->height = height;
        check(av_frame_get_buffer(m_picture, 0), "frame buffer");
    }

    ~VideoWriter() {
        // The file is still open here when finish() was not reached. It is closed first because
        // avformat_free_context() does not close it.
        if (m_format != nullptr && m_format->pb != nullptr) avio_closep(&m_format->pb);
        avformat_free_context(m_format);
        avcodec_free_context(&m_codec);
        av_frame_free(&m_picture);
        av_packet_free(&m_packet);
    }
    VideoWriter(const VideoWriter&) = delete;
    VideoWriter& operator=(const VideoWriter&) = delete;

    // The picture to fill before the next writePicture; the encoder may still hold the last
    // one, so it is made writable (copied away from the encoder) first.
    AVFrame* picture() {
        check(av_frame_make_writable(m_picture), "frame buffer");
        return m_picture;
    }

    // Encodes the picture as frame number index.
    void writePicture(int64_t index) {
        // The same picture may be sent many times with a rising index; this is how a still screen
        // fills its time. Indexes must increase from call to call.
        m_picture->pts = index;
        check(avcodec_send_frame(m_codec, m_picture), "encoding failed");
        drain();
    }

    // Flushes the encoder and completes the file.
    void finish() {
        // A null frame tells the encoder that no more input follows, so drain() then receives the
        // packets it was holding back. No picture may be written after this.
        check(avcodec_send_frame(m_codec, nullptr), "encoding failed");
        drain();
        check(av_write_trailer(m_format), "cannot complete the file");
        // Closing writes out what is still buffered, so a full disk can show up only here. It also
        // clears pb, which keeps the destructor from closing the file again.
        check(avio_closep(&m_format->pb), "cannot complete the file");
    }

private:
    // Takes out the packets that are ready. One frame may yield none, since encoders can delay
    // output. Running after each send keeps the encoder able to accept the next frame.
    void drain() {
        for (;;) {
            const int got = avcodec_receive_packet(m_codec, m_packet);
            // EAGAIN means that the encoder wants another frame first, AVERROR_EOF that it is
            // fully flushed.
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return;
            check(got, "encoding failed");
            // The muxer may have replaced the stream's time base when the header was written, so
            // the encoder's ticks have to be converted.
            av_packet_rescale_ts(m_packet, m_codec->time_base, m_stream->time_base);
            m_packet->stream_index = m_stream->index;
            check(av_interleaved_write_frame(m_format, m_packet), "cannot write the file");
        }
    }

    void check(int code, const std::string& what) const {
        // FFmpeg reports errors as negative codes; zero and positive results are successes.
        if (code < 0) fail(what + " (" + avErrorText(code) + ")");
    }
    [[noreturn]] void fail(const std::string& what) const {
        throw OutputError("Cannot write " + m_shownPath + ": " + what, util::ErrorKind::LocalFile);
    }

    std::string m_shownPath;
    AVFormatContext* m_format = nullptr;
    AVStream* m_stream = nullptr;  // owned by m_format
    AVCodecContext* m_codec = nullptr;
    AVFrame* m_picture = nullptr;
    AVPacket* m_packet = nullptr;
};

// Converts framebuffer pixels (opaque ARGB words) into the video's YUV 4:2:0 picture.
class PictureConverter {
public:
    PictureConverter(int32_t videoWidth, int32_t videoHeight)
        : m_width(videoWidth), m_height(videoHeight) {}
    ~PictureConverter() { sws_freeContext(m_scaler); }
    PictureConverter(const PictureConverter&) = delete;
    PictureConverter& operator=(const PictureConverter&) = delete;

    void convert(const uint32_t* pixels, int32_t width, int32_t height, AVFrame* picture) {
        const uint32_t* source = pixels;
        // One short of the even video size: padded by repeating the last column and row.
        const bool padded = (width + 1 == m_width || width == m_width) &&
                            (height + 1 == m_height || height == m_height) &&
                            (width != m_width || height != m_height);
        if (padded) {
            m_padding.resize(static_cast<size_t>(m_width) * m_height);
            for (int32_t y = 0; y < m_height; ++y) {
                const uint32_t* from =
                    source + static_cast<size_t>(std::min(y, height - 1)) * width;
                uint32_t* to = m_padding.data() + static_cast<size_t>(y) * m_width;
                std::copy(from, from + width, to);
                if (width < m_width) to[width] = from[width - 1];
            }
            source = m_padding.data();
            width = m_width;
            height = m_height;
        }
        // The context is reused while the sizes stay the same and replaced when the source size
        // changes. The stored pointer must be overwritten with the result, since the old context
        // may have been freed.
        m_scaler = sws_getCachedContext(m_scaler, width, height, AV_PIX_FMT_RGB32, m_width,
                                        m_height, AV_PIX_FMT_YUV420P,
                                        SWS_BILINEAR | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
        if (m_scaler == nullptr) throw OutputError("Cannot convert the picture");
        const uint8_t* planes[1] = {reinterpret_cast<const uint8_t*>(source)};
        // Bytes per row: four for each pixel, with no gap between rows.
        const int strides[1] = {width * 4};
        sws_scale(m_scaler, planes, strides, 0, height, picture->data, picture->linesize);
    }

private:
    int32_t m_width;
    int32_t m_height;
    SwsContext* m_scaler = nullptr;
    std::vector<uint32_t> m_padding;
};

// The time at which the message holding stream byte position was complete: its block's.
uint32_t timeAt(const std::vector<viewer::RecordingBlock>& blocks, uint64_t position) {
    // Finds the first block that starts after position; the one before it holds the byte. With
    // offsets 0, 100 and 250, position 100 belongs to the second block and 99 to the first. The
    // blocks must be sorted by offset; a position before the first one gives time 0.
    auto after = std::upper_bound(
        blocks.begin(), blocks.end(), position,
        [](uint64_t p, const viewer::RecordingBlock& block) { return p < block.offset; });
    return after == blocks.begin() ? 0 : std::prev(after)->timeMs;
}

// The header's texts come from the file: clipped, so that a hostile one cannot bloat the
// video's header.
std::string clipped(const std::string& text) {
    constexpr size_t kMaxText = 256;
    // FFmpeg takes C strings, so a zero byte inside a name would also cut off whatever is appended
    // after it. Without one, find() returns npos and the limit of 256 bytes applies.
    return text.substr(0, std::min(text.find('\0'), kMaxText));
}

// Builds the title, the comment and, when the start is known, the creation time. Empty names are
// left out of the texts. The caller owns the dictionary and must free it.
AVDictionary* metadataFor(const viewer::RecordingHeader& header) {
    AVDictionary* metadata = nullptr;
    const std::string partnerId = clipped(header.partnerId);
    const std::string desktopName = clipped(header.desktopName);
    const std::string partner = partnerId.empty() ? "" : "partner " + partnerId;
    std::string title = "Lumora session";
    if (!partner.empty()) title += " with " + partner;
    std::string comment = "Recorded by Lumora";
    if (!partner.empty()) comment += "; " + partner;
    if (!desktopName.empty()) comment += "; desktop " + desktopName;
    if (header.startUnixMs > 0) {
        const std::string start = isoUtc(header.startUnixMs);
        comment += "; started " + start;
        av_dict_set(&metadata, "creation_time", start.c_str(), 0);
    }
    av_dict_set(&metadata, "title", title.c_str(), 0);
    av_dict_set(&metadata, "comment", comment.c_str(), 0);
    return metadata;
}

}  // namespace

VideoFormat videoFormatFor(const std::string& outPath) {
    // Letter case does not matter: "A.MP4" is taken as ".mp4".
    const std::string ending = lowerCase(fs::path(outPath).extension().string());
    VideoFormat format;
    std::vector<std::string> encoders;
    std::string other;
    if (ending == ".webm") {
        format.muxer = "webm";
        encoders = {"libvpx-vp9"};
        format.codec = "VP9";
        other = ".mp4";
    } else if (ending == ".mp4") {
        format.muxer = "mp4";
        // In order of preference: the first encoder that the installed library has is used.
        encoders = {"libx264", "libopenh264"};
        format.codec = "H.264";
        other = ".webm";
    } else {
        throw util::Error(
            "Cannot export to " + outPath + ": the name must end in .webm (VP9) or .mp4 (H.264)",
            util::ErrorKind::Configuration);
    }
    if (av_guess_format(format.muxer.c_str(), nullptr, nullptr) == nullptr) {
        throw util::Error("Cannot export to " + outPath + ": the installed libavformat has no " +
                              format.muxer + " muxer",
                          util::ErrorKind::Configuration);
    }
    for (const std::string& name : encoders) {
        if (avcodec_find_encoder_by_name(name.c_str()) != nullptr) {
            format.encoder = name;
            return format;
        }
    }
    std::string looked;
    // Joins the names for the message, as in "libx264 or libopenh264".
    for (const std::string& name : encoders) looked += (looked.empty() ? "" : " or ") + name;
    throw util::Error("Cannot export to " + outPath + ": the installed libavcodec has no " +
                          format.codec + " encoder (" + looked + "); export to " + other +
                          " instead",
                      util::ErrorKind::Configuration);
}

// Bad options, an unusable format and an unusable recording are refused before the temporary file
// is created. A refusal from onProgress is no error: the result comes back with cancelled set.
ExportResult exportRecording(const std::string& recordingPath, const std::string& outPath,
                             const ExportOptions& options, const ExportProgress& onProgress) {
    if (options.fps < ExportOptions::kMinFps || options.fps > ExportOptions::kMaxFps) {
        throw util::Error("Cannot export at " + std::to_string(options.fps) +
                              " frames per second: use " + std::to_string(ExportOptions::kMinFps) +
                              " to " + std::to_string(ExportOptions::kMaxFps),
                          util::ErrorKind::Configuration);
    }
    const VideoFormat format = videoFormatFor(outPath);
    // The encoders' statistics and notes would go to standard error; failures reach the caller
    // as errors.
    av_log_set_level(AV_LOG_ERROR);
    viewer::RecordingReader recording(recordingPath);  // throws its own clear messages
    const viewer::RecordingHeader& header = recording.header();
    if (recording.blocks().empty()) {
        throw util::Error(recordingPath + " holds no screen update to export",
                          util::ErrorKind::Configuration);
    }
    // Recordings are of support sessions; a time stamp far beyond a day is a damaged file that
    // would keep the encoder busy for hours with one held picture.
    constexpr uint32_t kMaxDurationMs = 24 * 3600 * 1000;
    // The limit of 86,400,000 ms is tested before the frame count is worked out from the duration.
    if (recording.durationMs() > kMaxDurationMs) {
        throw util::Error(recordingPath + " is damaged: it claims to last more than 24 hours",
                          util::ErrorKind::ProtocolViolation);
    }
    const int32_t fps = options.fps;
    // Frame k covers [k/fps, (k+1)/fps) s: the last one holds the final time.
    const int64_t frameCount = int64_t{recording.durationMs()} * fps / 1000 + 1;
    auto frameOf = [fps](uint32_t timeMs) { return int64_t{timeMs} * fps / 1000; };

    // Returns the error instead of throwing it, so the throw stays visible at the place of use.
    auto damaged = [&](const std::string& why) {
        return util::Error(recordingPath + " is damaged: " + why,
                           util::ErrorKind::ProtocolViolation);
    };
    std::unique_ptr<viewer::Replayer> replayer;
    try {
        replayer = std::make_unique<viewer::Replayer>(recording);
    } catch (const std::exception& e) {
        throw damaged(e.what());
    }

    ExportResult result;
    // YUV 4:2:0 shares one colour sample among 2 x 2 pixels, so both sides are rounded up to even:
    // 1365 becomes 1366, and 1366 stays.
    result.width = (header.width + 1) & ~1;
    result.height = (header.height + 1) & ~1;
    try {
        // Declared before the writer, so it is destroyed after it: on an error the video file is
        // closed first and then removed.
        TemporaryFile file{fs::path(outPath)};
        AVDictionary* metadata = metadataFor(header);
        std::unique_ptr<VideoWriter> writer;
        // The dictionary is a plain C object, so it has to be freed by hand on both paths.
        try {
            writer = std::make_unique<VideoWriter>(format, file.path().string(), outPath,
                                                   result.width, result.height, fps, metadata);
        } catch (...) {
            av_dict_free(&metadata);
            throw;
        }
        av_dict_free(&metadata);
        PictureConverter converter(result.width, result.height);

        // The number of the first frame not yet written; it moves on across all updates and is not
        // reset.
        int64_t nextFrame = 0;
        bool changed = true;  // the framebuffer differs from the picture last converted
        int lastPermille = -1;
        // Writes frames up to (not including) end from the framebuffer as it stands.
        auto writeFramesUntil = [&](const uint32_t* pixels, int32_t width, int32_t height,
                                    int64_t end) {
            // Updates that fall within one frame's time add no frames, so the costly conversion is
            // skipped and the next frame shows their combined result.
            if (nextFrame >= end) return;
            if (changed) {
                // picture() has to be called anew for a conversion, because the encoder may still
                // be reading the previous content.
                converter.convert(pixels, width, height, writer->picture());
                changed = false;
            }
            for (; nextFrame < end; ++nextFrame) {
                writer->writePicture(nextFrame);
                const int permille = static_cast<int>(nextFrame * 1000 / frameCount);
                // Reports only when the thousandth changes: with 5000 frames the callback runs
                // every fifth frame.
                if (onProgress && permille != lastPermille) {
                    lastPermille = permille;
                    // An exception is the way out from here, as this code also runs inside the
                    // replay's callback.
                    if (!onProgress(permille / 1000.0)) throw Cancelled{};
                }
            }
        };
        const std::vector<viewer::RecordingBlock>& blocks = recording.blocks();
        // An update's frames begin where its block's time falls: the frames before show the
        // framebuffer as the previous updates left it.
        replayer->setBeforeUpdate([&](viewer::Framebuffer& fb) {
            // With one subtracted, a position equal to the next block's offset still counts to the
            // block before: for offsets 0 and 100, position 100 becomes 99 and takes the first
            // block's time.
            const int64_t frame = frameOf(timeAt(blocks, recording.position() - 1));
            if (frame <= nextFrame) return;
            const viewer::Framebuffer::View view = fb.view(false);
            writeFramesUntil(view.pixels, view.width, view.height, frame);
        });
        // Marks the converted picture as outdated; the conversion itself waits until a frame is
        // due.
        replayer->setAfterUpdate([&](viewer::Framebuffer&) { changed = true; });
        try {
            replayer->run();
        } catch (const OutputError&) {
            throw;
        } catch (const Cancelled&) {
            throw;
        } catch (const std::exception& e) {
            throw damaged(e.what());
        }
        // The frames after the last update show the final framebuffer.
        const viewer::Snapshot last = replayer->framebuffer();
        writeFramesUntil(last.pixels.data(), last.width, last.height, frameCount);
        // Finishing comes before the move, so the target name receives a complete, closed file.
        writer->finish();
        file.moveToTarget();
        result.codec = format.codec + " (" + format.encoder + ")";
    } catch (const Cancelled&) {
        // The unwinding has already closed and removed the temporary file, and an existing target
        // is untouched. The frame count, duration and codec are not filled in.
        result.cancelled = true;
        return result;
    }
    result.frames = frameCount;
    // The length of the video, not of the recording: 11 frames at 10 fps last 1100 ms for a
    // recording of 1000 ms.
    result.durationMs = frameCount * 1000 / fps;
    // The answer is ignored, because the file is already in place and can no longer be cancelled.
    if (onProgress) onProgress(1.0);
    return result;
}

}  // namespace video
