/*
 * Turns lists of solid rectangles into recordings, paints the same lists into a plain pixel array,
 * and decodes a video file back into pixels, so that a test can compare what a video shows with
 * what was recorded. writeRecording encodes each paint with rawUpdate and passes the messages to
 * writeMessages, which drives a RecordingWriter on a fake clock. expectedPixels and decodeVideo
 * both give rows without padding and pixels with a zero top byte, so maxChannelDifference can
 * index and compare them alike. Paints and messages must come in ascending order of time.
 */
#include "unit/video/VideoTestSupport.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "core/viewer/Recording.h"
#include "support/TestSupport.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

namespace video_test {

std::string rawUpdate(const Paint& p) {
    std::string m = {0, 0, 0, 1};  // type 0, padding, one rectangle
    // Appends the low 16 bits, high byte first: 300 (0x012C) becomes 01 2C.
    auto be16 = [&](int32_t v) {
        m += static_cast<char>(v >> 8 & 0xFF);
        m += static_cast<char>(v & 0xFF);
    };
    be16(p.x);
    be16(p.y);
    be16(p.w);
    be16(p.h);
    m += std::string(4, '\0');  // encoding 0: Raw
    // Pixels go out lowest byte first, so 0x112233 becomes 33 22 11 00. With 16 bytes before them,
    // a 2 x 1 paint makes a message of 24 bytes.
    for (int32_t i = 0; i < p.w * p.h; ++i) {
        m += static_cast<char>(p.rgb & 0xFF);
        m += static_cast<char>(p.rgb >> 8 & 0xFF);
        m += static_cast<char>(p.rgb >> 16 & 0xFF);
        m += '\0';
    }
    return m;
}

void writeMessages(const std::string& path, int32_t width, int32_t height,
                   const std::vector<Message>& messages, const std::string& partnerId,
                   int64_t startUnixMs) {
    viewer::RecordingHeader header;
    header.width = width;
    header.height = height;
    header.desktopName = "anna@ws:0";
    header.partnerId = partnerId;
    header.startUnixMs = startUnixMs;
    testing_support::FakeClock clock;
    viewer::RecordingWriter writer(path, header, &clock);
    uint32_t now = 0;
    for (const Message& m : messages) {
        // The clock moves by the gap since the previous message: times 100 and 250 advance it by
        // 100 and then 150. The subtraction is unsigned, so a message earlier than its predecessor
        // would wrap to a huge step. Advancing comes before received so that the writer meets the
        // bytes at the message's own time.
        clock.advance(m.atMs - now);
        now = m.atMs;
        writer.received(reinterpret_cast<const uint8_t*>(m.bytes.data()), m.bytes.size());
        writer.messageComplete();
    }
    writer.finish();
}

void writeRecording(const std::string& path, int32_t width, int32_t height,
                    const std::vector<Paint>& paints, const std::string& partnerId,
                    int64_t startUnixMs) {
    std::vector<Message> messages;
    for (const Paint& p : paints) messages.push_back({p.atMs, rawUpdate(p)});
    writeMessages(path, width, height, messages, partnerId, startUnixMs);
}

std::vector<uint32_t> expectedPixels(int32_t width, int32_t height,
                                     const std::vector<Paint>& paints, double beforeMs) {
    std::vector<uint32_t> pixels(static_cast<size_t>(width) * height, 0);
    for (const Paint& p : paints) {
        // Stopping at the first late paint relies on ascending times. The bound is exclusive: a
        // paint at 100 is left out when beforeMs is 100.
        if (p.atMs >= beforeMs) break;
        for (int32_t y = p.y; y < p.y + p.h; ++y) {
            // Nothing is clipped, so the rectangle must lie inside the picture; one too wide would
            // run on into the next row. Later paints cover earlier ones.
            std::fill_n(pixels.begin() + y * width + p.x, p.w, p.rgb);
        }
    }
    return pixels;
}

DecodedVideo decodeVideo(const std::string& path) {
    DecodedVideo video;
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) {
        video.error = "cannot open";
        return video;
    }
    AVCodecContext* codec = nullptr;
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    SwsContext* scaler = nullptr;
    // Empties the decoder after each packet, since one packet may yield no frame or several. A
    // negative result ends the loop both when more input is needed and at the end of the stream.
    // codec is captured by reference because it is still null here.
    auto takeFrames = [&] {
        while (avcodec_receive_frame(codec, frame) >= 0) {
            // The context is reused while size and pixel format stay the same and rebuilt when a
            // frame differs. Source and target sizes are equal, so only the colour format is
            // converted.
            scaler = sws_getCachedContext(
                scaler, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                frame->width, frame->height, AV_PIX_FMT_RGB32,
                SWS_POINT | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr);
            std::vector<uint32_t> rgb(static_cast<size_t>(frame->width) * frame->height);
            uint8_t* planes[1] = {reinterpret_cast<uint8_t*>(rgb.data())};
            const int strides[1] = {frame->width * 4};
            sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, planes, strides);
            // Drops the alpha byte that RGB32 carries on top; otherwise an opaque pixel would
            // never equal its 0xRRGGBB value.
            for (uint32_t& px : rgb) px &= 0xFFFFFF;
            video.frames.push_back(std::move(rgb));
        }
    };
    int stream = -1;
    if (avformat_find_stream_info(format, nullptr) < 0 ||
        (stream = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0)) < 0) {
        video.error = "no video stream";
    } else {
        const AVStream* s = format->streams[stream];
        const AVCodec* decoder = avcodec_find_decoder(s->codecpar->codec_id);
        codec = avcodec_alloc_context3(decoder);
        avcodec_parameters_to_context(codec, s->codecpar);
        if (avcodec_open2(codec, decoder, nullptr) < 0) {
            video.error = "no decoder";
        } else {
            video.codec = decoder->name;
            video.container = format->iformat->name;
            video.width = codec->width;
            video.height = codec->height;
            // The container counts in units of 1/AV_TIME_BASE second, so 2500000 gives 2.5.
            video.durationSeconds = format->duration / double(AV_TIME_BASE);
            video.fps = av_q2d(s->avg_frame_rate);
            const AVDictionaryEntry* e = nullptr;
            // Handing the previous entry back makes each call continue after it, until null ends
            // the loop. Keys that differ only in case share one map entry, and the last one wins.
            while ((e = av_dict_get(format->metadata, "", e, AV_DICT_IGNORE_SUFFIX))) {
                std::string key = e->key;
                for (char& ch : key) ch = static_cast<char>(std::tolower(ch));
                video.metadata[key] = e->value;
            }
            while (av_read_frame(format, packet) >= 0) {
                // Packets of other streams, such as audio, are skipped, and so is a packet the
                // decoder refuses. Either way the packet is unreferenced before the next read.
                if (packet->stream_index == stream && avcodec_send_packet(codec, packet) >= 0) {
                    takeFrames();
                }
                av_packet_unref(packet);
            }
            // A null packet tells the decoder that the input has ended, so it releases the frames
            // it still holds for reordering. Without it the last pictures could be missing.
            avcodec_send_packet(codec, nullptr);
            takeFrames();
        }
    }
    // The failures after opening also arrive here, with scaler and perhaps codec still null, which
    // these functions accept.
    sws_freeContext(scaler);
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
    return video;
}

int maxChannelDifference(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b,
                         int32_t width, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    int worst = 0;
    for (int32_t y = y0; y < y1; ++y) {
        for (int32_t x = x0; x < x1; ++x) {
            const uint32_t p = a[static_cast<size_t>(y) * width + x];
            const uint32_t q = b[static_cast<size_t>(y) * width + x];
            for (int shift : {0, 8, 16}) {
                // Channels are converted to int before subtracting so that the difference can be
                // negative: 0x10 against 0x12 counts as 2. An empty area leaves the result at 0.
                worst = std::max(worst, std::abs(int(p >> shift & 0xFF) - int(q >> shift & 0xFF)));
            }
        }
    }
    return worst;
}

}  // namespace video_test
