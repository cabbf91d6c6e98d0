#include "core/viewer/HeadlessClient.h"

#include <atomic>
#include <chrono>
#include <memory>

#include "core/net/TcpClient.h"
#include "core/rfb/Connection.h"
#include "core/rfb/Transport.h"
#include "core/util/Clock.h"
#include "core/util/Errors.h"
#include "core/util/UiDispatcher.h"
#include "core/viewer/ConnectionBean.h"
#include "core/viewer/Recording.h"
#include "core/viewer/VncCanvas.h"

namespace viewer {

namespace {

// RFC 6143 §7.6 message types and §7.7/§7.8 encodings the replay dispatches on.
constexpr int32_t kMsgUpdate = 0, kMsgColourMap = 1, kMsgBell = 2, kMsgCutText = 3;
constexpr int32_t kMsgKeepAlive = 13, kMsgStreaming = 80;
constexpr int32_t kEncLastRect = -224, kEncNewFBSize = -223, kEncPointerPos = -232;
constexpr int32_t kEncXCursor = -240, kEncRichCursor = -239;
// The steps after the encryption layer's handshake, before the server's first encrypted byte
// (the layer's handshake itself carries the server's protocol version).
const char* const kVersionStep = "Get Server Protocol Version...";
const char* const kClientVersionStep = "Send Client Protocol Version...";
const char* const kClientAuthRefused = "(the partner may have refused the client authentication)";

// The window of a headless session. With ImmediateDispatcher every call runs on the session
// task; the failure text is read by the caller after the task has ended.
class HeadlessWindow : public CanvasWindow {
public:
    // Handshake steps end in "..."; failure texts do not.
    void showStatus(const std::string& text) override {
        if (text.ends_with("...")) step = text;
    }
    void sizeToDesktop(const std::string& name, int32_t width, int32_t height) override {
        desktopName = name;
        if (onServerInit) onServerInit(width, height);
    }
    void repaint() override {
        if (onUpdate) onUpdate();
    }
    void closeProgress() override {}
    void showInfo(const std::string&) override {}
    int32_t reconnectCount() const override { return 0; }
    void sessionFailed(const std::string& text, AfterFailure) override { failure = text; }

    std::string desktopName;
    std::string step;  // the last handshake step reached
    std::string failure;
    std::function<void(int32_t, int32_t)> onServerInit;  // runs on the session task
    std::function<void()> onUpdate;                      // runs on the session task
};

// One running session with its collaborators, stopped on destruction.
struct Session {
    util::ImmediateDispatcher ui;
    util::SystemClock clock;
    net::TcpClient sock;
    TConnectionBean conn;
    HeadlessWindow window;
    TVncCanvas canvas{ui, nullptr, &sock};

    explicit Session(const HeadlessOptions& o) {
        conn.Address = o.host;
        conn.Port = o.port;
        conn.RepeaterId = o.repeaterId;
        conn.SecureVnc = o.secure;
        conn.ClientAuthPkey = o.clientKeyHex;
        conn.Password = o.password;
        conn.ColorModel = o.colorModel;
        conn.Encoding = o.encoding;
        canvas.jpegQuality = o.jpegQuality;
    }
    Session(const TConnectionBean& connection, int32_t jpegQuality) : conn(connection) {
        canvas.jpegQuality = jpegQuality;
    }
    ~Session() { canvas.stopSession(); }
    void start() { canvas.initializeVncCanvas(conn, window, clock); }

    // Throws the failure the session reported, if any.
    void checkFailure() const {
        if (window.failure.empty()) return;
        // A server that checks the client-authentication signature and rejects it closes the
        // connection before its first encrypted byte: a bare socket error says too little.
        const bool beforeServerSpoke =
            window.step == kVersionStep || window.step == kClientVersionStep;
        if (conn.SecureVnc && !conn.ClientAuthPkey.empty() && beforeServerSpoke) {
            throw util::Error(window.failure + "\n" + kClientAuthRefused);
        }
        throw util::Error(window.failure);
    }
};

Framebuffer copyFramebuffer(TFullBufferBitmapData& bitmap) {
    Framebuffer fb;
    fb.width = bitmap.framebufferwidth;
    fb.height = bitmap.framebufferheight;
    auto lock = bitmap.lockPixels();
    fb.pixels.assign(bitmap.pixels(),
                     bitmap.pixels() + static_cast<size_t>(fb.width) * fb.height);
    return fb;
}

std::string secondsText(int ms) { return std::to_string((ms + 999) / 1000); }

Framebuffer snapshotOf(Session& s, int32_t timeoutMs) {
    s.start();
    const bool done = s.canvas.waitForFramebufferUpdates(1, timeoutMs);
    // A session that ended reported why; one still running without an update timed out.
    s.checkFailure();
    if (!done || s.canvas.framebufferUpdatesDone() < 1 || !s.canvas.BitmapData) {
        if (s.canvas.isTaskComplete) throw util::Error("The session ended before the first update");
        throw util::Error("No complete framebuffer within " + secondsText(timeoutMs) + " s");
    }
    return copyFramebuffer(*s.canvas.BitmapData);
}

}  // namespace

Framebuffer takeSnapshot(const HeadlessOptions& options) {
    Session s(options);
    return snapshotOf(s, options.timeoutMs);
}

Framebuffer takeSnapshot(const TConnectionBean& connection, int32_t jpegQuality,
                         int32_t timeoutMs) {
    Session s(connection, jpegQuality);
    return snapshotOf(s, timeoutMs);
}

RecordResult recordSession(const HeadlessOptions& options, const std::string& path,
                           double seconds) {
    Session s(options);
    std::unique_ptr<RecordingWriter> writer;
    // Written on the session task, read here after it has ended (or as a stop hint).
    std::atomic<bool> started{false};
    std::atomic<uint64_t> complete{0};  // stream bytes up to the end of the last update
    std::atomic<int32_t> updates{0};
    std::chrono::steady_clock::time_point end;
    // ServerInit has just been read and nothing after it: start tapping the stream here, on
    // the reading task.
    s.window.onServerInit = [&](int32_t width, int32_t height) {
        RecordingHeader header;
        header.width = width;
        header.height = height;
        header.colorModel = options.colorModel;
        header.dsmFraming = s.canvas.rfb->transport->isEncrypted;
        header.dsmStreaming = s.canvas.rfb->transport->streamingIn;
        header.desktopName = s.canvas.rfb->desktopName;
        writer = std::make_unique<RecordingWriter>(path, header);
        s.canvas.rfb->transport->tap = writer.get();
        end = std::chrono::steady_clock::now() +
              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                  std::chrono::duration<double>(seconds));
        started = true;
    };
    // After each update: a boundary to cut at; past the end time the session stops here.
    s.window.onUpdate = [&] {
        if (!writer || s.canvas.rfb->transport->tap == nullptr) return;
        complete = writer->streamBytes();
        ++updates;
        if (std::chrono::steady_clock::now() >= end) {
            s.canvas.rfb->transport->tap = nullptr;
            s.canvas.closeConnection(true);
        }
    };
    s.start();
    // A screen that does not change sends nothing: then the session is stopped from here, and
    // whatever arrived after the last complete update is cut off.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeoutMs);
    while (!started && !s.canvas.waitForSessionEnd(50) && std::chrono::steady_clock::now() < deadline) {
    }
    if (started) s.canvas.waitForSessionEnd(static_cast<int>(seconds * 1000) + 1000);
    while (updates == 0 && !s.canvas.isTaskComplete && std::chrono::steady_clock::now() < deadline) {
        s.canvas.waitForSessionEnd(50);
    }
    s.canvas.closeConnection(true);
    s.canvas.waitForSessionEnd(options.timeoutMs);
    s.canvas.stopSession();
    if (updates == 0) {
        s.checkFailure();
        throw util::Error("No complete framebuffer within " + secondsText(options.timeoutMs) + " s");
    }
    writer->finish(complete);
    return RecordResult{updates, writer->streamBytes()};
}

ReplayResult replayRecording(RecordingReader& recording) {
    Replayer replayer(recording);
    ReplayResult result = replayer.run();
    result.last = replayer.framebuffer();
    return result;
}

struct Replayer::Parts {
    explicit Parts(RecordingReader& r) : recording(r) {}
    RecordingReader& recording;  // not owned
    util::ImmediateDispatcher ui;
    net::TcpClient sock;
    TVncCanvas canvas{ui, nullptr, &sock};
};

Replayer::Replayer(RecordingReader& recording)
    : m_parts(std::make_unique<Parts>(recording)) {
    const RecordingHeader& h = recording.header();
    TVncCanvas& canvas = m_parts->canvas;
    canvas.rfb = std::make_unique<rfb::Connection>(recording, &m_parts->sock);
    rfb::Connection& rfb = *canvas.rfb;
    rfb.transport->isEncrypted = h.dsmFraming;
    rfb.transport->streamingIn = h.dsmStreaming;
    rfb.setFramebufferSize(h.width, h.height);
    const TCOLORMODEL model(h.colorModel);
    canvas.bytesPerPixel = model.bpp();
    canvas.colorPalette = model.palette();
    canvas.BitmapData = std::make_unique<TFullBufferBitmapData>(h.width, h.height);
}

Replayer::~Replayer() = default;

Framebuffer Replayer::framebuffer() { return copyFramebuffer(*m_parts->canvas.BitmapData); }

ReplayResult Replayer::run() {
    RecordingReader& recording = m_parts->recording;
    TVncCanvas& canvas = m_parts->canvas;
    rfb::Connection& rfb = *canvas.rfb;
    // A fresh connection: the stream from its first byte, every zlib stream started anew (the
    // decoders open them again at their first rectangle).
    recording.rewind();
    const RecordingHeader& h = recording.header();
    if (canvas.BitmapData->framebufferwidth != h.width ||
        canvas.BitmapData->framebufferheight != h.height) {
        // The last run resized the framebuffer: the connection starts at the recorded size.
        rfb.setFramebufferSize(h.width, h.height);
        canvas.updateFramebufferSize();
    }
    canvas.zlibInflater.reset();
    canvas.zrleDCStream.reset();
    for (rfb::InflateRecord& inflater : canvas.tightInflaters) inflater.reset();

    ReplayResult result;
    const auto start = std::chrono::steady_clock::now();
    while (recording.remaining() > 0) {
        int32_t type = 0;
        rfb.readServerMessageType(type);
        switch (type) {
            case kMsgUpdate:
                break;
            case kMsgBell:
            case kMsgKeepAlive:
                continue;
            case kMsgCutText:
                rfb.readServerCutText();
                continue;
            case kMsgStreaming:
                rfb.readRfbNotifyPluginStreamingMsg();
                continue;
            case kMsgColourMap:
                throw util::Error("Can't handle SetColourMapEntries message");
            default:
                throw util::Error("Unknown RFB message type " + std::to_string(type));
        }
        rfb.readFramebufferUpdate();
        for (int32_t i = 0; i < rfb.updateNRects; ++i) {
            rfb.readFramebufferUpdateRectHdr();
            const int32_t enc = rfb.updateRectEncoding;
            const int32_t x = rfb.updateRectX, y = rfb.updateRectY;
            const int32_t w = rfb.updateRectW, hh = rfb.updateRectH;
            if (enc == kEncLastRect) break;
            ++result.rectangles;
            ++result.rectsByEncoding[enc];
            if (enc == kEncNewFBSize) {
                rfb.setFramebufferSize(w, hh);
                canvas.updateFramebufferSize();
                continue;
            }
            if (enc == kEncXCursor || enc == kEncRichCursor) {
                canvas.handleCursorShapeUpdate(enc, x, y, w, hh);
                continue;
            }
            if (enc == kEncPointerPos) {
                canvas.softCursorMove(x, y);
                continue;
            }
            if (enc != 1) {
                canvas.lastEncoding = enc;
                rfb.readDsmRectLength();
            }
            switch (enc) {
                case 0: canvas.handleRawRect(x, y, w, hh); break;
                case 1: canvas.handleCopyRect(x, y, w, hh); break;
                case 2: canvas.handleRRERect(x, y, w, hh, false); break;
                case 4: canvas.handleRRERect(x, y, w, hh, true); break;
                case 5: canvas.handleHextileRect(x, y, w, hh); break;
                case 6: canvas.handleZlibRect(x, y, w, hh); break;
                case 7: canvas.handleTightRect(x, y, w, hh); break;
                case 16: canvas.handleZRLERect(x, y, w, hh); break;
                default:
                    throw util::Error("Unknown RFB rectangle encoding " + std::to_string(enc));
            }
            result.pixels += int64_t{w} * hh;
        }
        ++result.updates;
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
}

}  // namespace viewer
