#include "core/viewer/HeadlessClient.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "core/net/TcpClient.h"
#include "core/rfb/Connection.h"
#include "core/rfb/Transport.h"
#include "core/util/Clock.h"
#include "core/util/Errors.h"
#include "core/util/UiDispatcher.h"
#include "core/viewer/ConnectionRecord.h"
#include "core/viewer/Recording.h"
#include "core/viewer/Session.h"
#include "core/viewer/UpdateDecoder.h"

namespace viewer {

namespace {

// RFC 6143 §7.6 message types the replay dispatches on.
constexpr int32_t kMsgUpdate = 0, kMsgColourMap = 1, kMsgBell = 2, kMsgCutText = 3;
constexpr int32_t kMsgKeepAlive = 13, kMsgStreaming = 80;
// The steps after the encryption layer's handshake, before the server's first encrypted byte
// (the layer's handshake itself carries the server's protocol version).
const char* const kVersionStep = "Get Server Protocol Version...";
const char* const kClientVersionStep = "Send Client Protocol Version...";
const char* const kClientAuthRefused = "(the partner may have refused the client authentication)";

// The window of a headless session. With ImmediateDispatcher every call runs on the session
// task, while the caller reads the failure text and the step as soon as its wait ends - which
// may be while the task is still reporting - so both are kept under a lock.
class HeadlessWindow : public CanvasWindow {
public:
    // Handshake steps end in "..."; failure texts do not.
    void showStatus(const std::string& text) override {
        if (!text.ends_with("...")) return;
        std::scoped_lock lock(m_lock);
        m_step = text;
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
    void sessionFailed(const std::string& text, AfterFailure) override {
        std::scoped_lock lock(m_lock);
        m_failure = text;
    }
    std::string failure() const {
        std::scoped_lock lock(m_lock);
        return m_failure;
    }
    // The last handshake step reached.
    std::string step() const {
        std::scoped_lock lock(m_lock);
        return m_step;
    }

    std::string desktopName;
    std::function<void(int32_t, int32_t)> onServerInit;  // runs on the session task
    std::function<void()> onUpdate;                      // runs on the session task

private:
    mutable std::mutex m_lock;
    std::string m_step;
    std::string m_failure;
};

// One running session with its collaborators, stopped on destruction.
struct Run {
    util::ImmediateDispatcher ui;
    util::SystemClock clock;
    net::TcpClient sock;
    ConnectionRecord conn;
    HeadlessWindow window;
    Session session{ui, nullptr, sock};

    explicit Run(const HeadlessOptions& o) {
        conn.address = o.host;
        conn.port = o.port;
        conn.repeaterId = o.repeaterId;
        conn.secureVnc = o.secure;
        conn.clientAuthKey = o.clientKeyHex;
        conn.password = o.password;
        conn.colorModel = o.colorModel;
        conn.encoding = o.encoding;
        session.setJpegQuality(o.jpegQuality);
        session.setPasswordPrompt(o.askPassword);
        headlessRules();
    }
    Run(const ConnectionRecord& connection, int32_t jpegQuality) : conn(connection) {
        session.setJpegQuality(jpegQuality);
        headlessRules();
    }
    // A headless client watches or works beside the people at the screen: it leaves other
    // viewers connected, and an encoding asked for is the only one offered.
    void headlessRules() {
        conn.shareDesktop = true;
        conn.onlyEncoding = conn.encoding != -1;
    }
    ~Run() { session.stop(); }
    void start() { session.start(conn, window, clock); }

    // Throws the failure the session reported, if any.
    void checkFailure() const {
        const std::string failure = window.failure();
        if (failure.empty()) return;
        // A server that checks the client-authentication signature and rejects it closes the
        // connection before its first encrypted byte: a bare socket error says too little.
        const std::string step = window.step();
        const bool beforeServerSpoke = step == kVersionStep || step == kClientVersionStep;
        if (conn.secureVnc && !conn.clientAuthKey.empty() && beforeServerSpoke) {
            throw util::Error(failure + "\n" + kClientAuthRefused);
        }
        throw util::Error(failure);
    }
};

Snapshot copyFramebuffer(Framebuffer& fb) {
    Snapshot snapshot;
    const Framebuffer::View view = fb.view(false);
    snapshot.width = view.width;
    snapshot.height = view.height;
    if (view.pixels != nullptr) {
        snapshot.pixels.assign(view.pixels,
                               view.pixels + static_cast<size_t>(view.width) * view.height);
    }
    return snapshot;
}

std::string secondsText(int ms) { return std::to_string((ms + 999) / 1000); }

Snapshot snapshotOf(Run& s, int32_t timeoutMs) {
    s.start();
    const bool done = s.session.waitForFramebufferUpdates(1, timeoutMs);
    // A session that ended reported why; one still running without an update timed out.
    s.checkFailure();
    if (!done || s.session.framebufferUpdatesDone() < 1 || s.session.framebuffer().width() == 0) {
        if (s.session.finished()) throw util::Error("The session ended before the first update");
        throw util::Error("No complete framebuffer within " + secondsText(timeoutMs) + " s");
    }
    Snapshot snapshot = copyFramebuffer(s.session.framebuffer());
    snapshot.figures = s.session.figures();
    return snapshot;
}

}  // namespace

struct HeadlessSession::Run : viewer::Run {
    using viewer::Run::Run;
    ~Run() { stopProbing(); }

    // A session kept open for a handler's work sees a still screen, or none (updates are
    // held): the probes keep a message going to the server about once a second, which the
    // partner's DSM helper reads as a viewer still there.
    void startProbing() {
        m_prober = std::jthread([this](const std::stop_token& stop) {
            while (!stop.stop_requested() && !session.waitForEnd(kProbeTickMs)) {
                try {
                    session.probeIfQuiet();
                } catch (const std::exception&) {
                    return;  // the connection is going; the session reports why
                }
            }
        });
    }
    void stopProbing() {
        if (!m_prober.joinable()) return;
        m_prober.request_stop();
        m_prober.join();
    }

private:
    static constexpr int kProbeTickMs = 200;  // the window's supervision tick
    std::jthread m_prober;
};

HeadlessSession::HeadlessSession(const HeadlessOptions& options)
    : m_run(std::make_unique<Run>(options)) {}
HeadlessSession::HeadlessSession(const ConnectionRecord& connection, int32_t jpegQuality)
    : m_run(std::make_unique<Run>(connection, jpegQuality)) {}
HeadlessSession::~HeadlessSession() = default;

void HeadlessSession::registerMessageHandler(int32_t type, ServerMessageHandler& handler) {
    m_run->session.registerMessageHandler(type, handler);
}

void HeadlessSession::start(int32_t timeoutMs) {
    m_run->start();
    const bool done = m_run->session.waitForFramebufferUpdates(1, timeoutMs);
    m_run->checkFailure();
    if (!done || m_run->session.framebufferUpdatesDone() < 1) {
        if (m_run->session.finished()) throw util::Error("The session ended before the first update");
        throw util::Error("No complete framebuffer within " + secondsText(timeoutMs) + " s");
    }
    m_run->session.setFileTransferVisible(true);
    m_run->startProbing();
}

void HeadlessSession::stop() {
    m_run->stopProbing();
    m_run->session.stop();
}

bool HeadlessSession::roundTrip(int32_t timeoutMs) {
    Session& session = m_run->session;
    const int32_t done = session.framebufferUpdatesDone();
    session.requestUpdate(false);
    return session.waitForFramebufferUpdates(done + 1, timeoutMs);
}

// The task has returned, so its failure report (written after the loop ends) is complete.
bool HeadlessSession::ended() const { return m_run->session.waitForEnd(0); }

std::string HeadlessSession::failure() const {
    return ended() ? m_run->window.failure() : std::string();
}

Snapshot takeSnapshot(const HeadlessOptions& options) {
    Run s(options);
    return snapshotOf(s, options.timeoutMs);
}

Snapshot takeSnapshot(const ConnectionRecord& connection, int32_t jpegQuality, int32_t timeoutMs) {
    Run s(connection, jpegQuality);
    return snapshotOf(s, timeoutMs);
}

RecordResult recordSession(const HeadlessOptions& options, const std::string& path,
                           double seconds) {
    Run s(options);
    std::unique_ptr<RecordingWriter> writer;
    // Written on the session task, read here after it has ended (or as a stop hint).
    std::atomic<bool> started{false};
    std::atomic<int32_t> updates{0};
    std::chrono::steady_clock::time_point begin, end;
    // Written on the session task; read here once it has ended.
    std::atomic<bool> tapping{false};
    SessionFigures figures;  // written on the session task, read after it has ended
    // ServerInit has just been read and nothing after it: start tapping the stream here, on
    // the reading task.
    s.window.onServerInit = [&](int32_t width, int32_t height) {
        RecordingHeader header;
        header.width = width;
        header.height = height;
        header.colorModel = options.colorModel;
        const Session::StreamFraming framing = s.session.streamFraming();
        header.dsmFraming = framing.dsmFraming;
        header.dsmStreaming = framing.dsmStreaming;
        header.desktopName = s.session.desktopName();
        header.partnerId = options.repeaterId;
        writer = std::make_unique<RecordingWriter>(path, header);
        writer->setKeyframeSource([&s] { return s.session.recordingState(); });
        s.session.setStreamTap(writer.get());
        tapping = true;
        begin = std::chrono::steady_clock::now();
        end = begin + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::chrono::duration<double>(seconds));
        started = true;
    };
    // After each update: a boundary to cut at; past the end time the session stops here.
    s.window.onUpdate = [&] {
        if (!writer || !tapping) return;
        ++updates;
        if (std::chrono::steady_clock::now() >= end) {
            writer->messageComplete();  // this update, before the tap goes
            figures = s.session.figures();
            s.session.setStreamTap(nullptr);
            tapping = false;
            s.session.close();
        }
    };
    s.start();
    // A screen that does not change sends nothing: then the session is stopped from here, and
    // whatever arrived after the last complete update is cut off.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeoutMs);
    while (!started && !s.session.waitForEnd(50) && std::chrono::steady_clock::now() < deadline) {
    }
    if (started) s.session.waitForEnd(static_cast<int>(seconds * 1000) + 1000);
    while (updates == 0 && !s.session.finished() && std::chrono::steady_clock::now() < deadline) {
        s.session.waitForEnd(50);
    }
    // Still tapping after the task has ended on its own: the server went away before the time
    // was up (a quiet screen is stopped from here, below, and is no failure).
    const bool endedEarly = started && tapping && s.session.finished();
    const auto stoppedAt = std::chrono::steady_clock::now();
    s.session.close();
    s.session.waitForEnd(options.timeoutMs);
    s.session.stop();
    if (updates == 0) {
        s.checkFailure();
        throw util::Error("No complete framebuffer within " + secondsText(options.timeoutMs) +
                          " s");
    }
    writer->finish();
    if (figures.updatesReceived == 0) figures = s.session.figures();
    RecordResult result;
    result.updates = updates;
    result.bytes = writer->streamBytes();
    result.figures = figures;
    if (endedEarly) {
        result.endedEarly = s.window.failure();
        if (result.endedEarly.empty()) result.endedEarly = "The server closed the connection";
    }
    result.recordedSeconds = std::chrono::duration<double>(stoppedAt - begin).count();
    return result;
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
    // Reads the recording only: no socket exists, so nothing is ever sent.
    std::unique_ptr<rfb::Connection> rfb;
    Framebuffer fb;
    UpdateDecoder decoders;
    std::function<void(Framebuffer&)> afterUpdate;
    std::function<void(Framebuffer&)> beforeUpdate;
    util::SystemClock clock;
    SessionStats* stats = nullptr;  // run's figures while it runs; null otherwise

    void resize(int32_t width, int32_t height) {
        fb.resize(width, height);
        rfb->setFramebufferSize(width, height);
    }
};

Replayer::Replayer(RecordingReader& recording) : m_parts(std::make_unique<Parts>(recording)) {
    const RecordingHeader& h = recording.header();
    Parts& p = *m_parts;
    p.rfb = std::make_unique<rfb::Connection>(recording, nullptr);
    p.rfb->transport->isEncrypted = h.dsmFraming;
    p.rfb->transport->streamingIn = h.dsmStreaming;
    const ColorModel model(h.colorModel);
    p.fb.setPixelFormat(model.bpp(), model.palette());
    p.resize(h.width, h.height);
}

Replayer::~Replayer() = default;

Snapshot Replayer::framebuffer() { return copyFramebuffer(m_parts->fb); }

Framebuffer& Replayer::liveFramebuffer() { return m_parts->fb; }

void Replayer::setAfterUpdate(std::function<void(Framebuffer&)> afterUpdate) {
    m_parts->afterUpdate = std::move(afterUpdate);
}

void Replayer::setBeforeUpdate(std::function<void(Framebuffer&)> beforeUpdate) {
    m_parts->beforeUpdate = std::move(beforeUpdate);
}

void Replayer::restart(bool clearPicture) {
    Parts& p = *m_parts;
    // A fresh connection: the stream from its first byte, the zlib streams as the recording
    // found them (new ones for a recording from the session's start).
    p.recording.rewind();
    const RecordingHeader& h = p.recording.header();
    // The last run may have resized the framebuffer: the connection starts at the recorded size.
    if (clearPicture || p.fb.width() != h.width || p.fb.height() != h.height) {
        p.resize(h.width, h.height);
    }
    p.decoders.resumeStreams(h.streams);
}

ReplayResult Replayer::run() {
    restart();
    ReplayResult result;
    rfb::Transport& in = *m_parts->rfb->transport;
    SessionStats stats(m_parts->clock);
    stats.noteWireTotals(in.receivedBytes, 0);
    m_parts->stats = &stats;
    struct Detach {
        Parts& parts;
        ~Detach() { parts.stats = nullptr; }
    } detach{*m_parts};
    const auto start = std::chrono::steady_clock::now();
    while (decodeMessage(result)) {
    }
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.figures = stats.snapshot();
    return result;
}

bool Replayer::decodeMessage(ReplayResult& result) {
    RecordingReader& recording = m_parts->recording;
    if (recording.remaining() == 0) return false;
    rfb::Connection& rfb = *m_parts->rfb;
    rfb::Transport& in = *rfb.transport;
    Framebuffer& fb = m_parts->fb;
    SessionStats* stats = m_parts->stats;
    int32_t type = 0;
    rfb.readServerMessageType(type);
    switch (type) {
        case kMsgUpdate:
            break;
        case kMsgBell:
        case kMsgKeepAlive:
            return true;
        case kMsgCutText:
            rfb.readServerCutText();
            return true;
        case kMsgStreaming:
            rfb.readRfbNotifyPluginStreamingMsg();
            return true;
        case kMsgColourMap:
            throw util::Error("Can't handle SetColourMapEntries message");
        default:
            throw util::Error("Unknown RFB message type " + std::to_string(type));
    }
    if (m_parts->beforeUpdate) m_parts->beforeUpdate(fb);
    if (stats) stats->updateBegun();
    rfb.readFramebufferUpdate();
    for (int32_t i = 0; i < rfb.updateNRects; ++i) {
        const uint64_t rectStart = in.receivedBytes;
        rfb.readFramebufferUpdateRectHdr();
        const RectHeader rect{rfb.updateRectX, rfb.updateRectY, rfb.updateRectW, rfb.updateRectH,
                              rfb.updateRectEncoding};
        const int32_t enc = rect.encoding;
        if (enc == encoding::kLastRect) break;
        ++result.rectangles;
        ++result.rectsByEncoding[enc];
        if (enc == encoding::kNewFBSize) {
            m_parts->resize(rect.w, rect.h);
            if (stats) stats->rectangleRead(enc, in.receivedBytes - rectStart);
            continue;
        }
        if (enc == encoding::kPointerPos) {
            fb.moveCursor(rect.x, rect.y);
            if (stats) stats->rectangleRead(enc, in.receivedBytes - rectStart);
            continue;
        }
        Decoder* decoder = m_parts->decoders.find(enc);
        if (enc != encoding::kXCursor && enc != encoding::kRichCursor) {
            if (enc != encoding::kCopyRect) rfb.readDsmRectLength();
            if (decoder == nullptr) {
                throw util::Error("Unknown RFB rectangle encoding " + std::to_string(enc));
            }
            result.pixels += int64_t{rect.w} * rect.h;
        }
        decoder->decode(rect, in, fb);
        if (stats) stats->rectangleRead(enc, in.receivedBytes - rectStart);
    }
    if (stats) {
        stats->updateEnded();
        stats->noteWireTotals(in.receivedBytes, 0);
    }
    ++result.updates;
    if (m_parts->afterUpdate) m_parts->afterUpdate(fb);
    return true;
}

ReplayState Replayer::saveState() {
    return decodingState(m_parts->fb, m_parts->decoders, m_parts->recording.position());
}

void Replayer::restoreState(const ReplayState& state) {
    Parts& p = *m_parts;
    if (p.fb.width() != state.picture.width || p.fb.height() != state.picture.height) {
        p.resize(state.picture.width, state.picture.height);
    }
    {
        Framebuffer::Update update(p.fb);
        if (update.mapped()) {
            Framebuffer::drawPixels(update.pixels(), 0, 0, state.picture.pixels.data(),
                                    state.picture.width, state.picture.height);
        }
    }
    p.fb.setCursorShape(state.cursorShape, state.cursorWidth, state.cursorHeight, state.hotX,
                        state.hotY);
    p.fb.moveCursor(state.cursorX, state.cursorY);
    p.decoders.resumeStreams(state.streams);
    p.recording.seek(state.offset);
}

}  // namespace viewer
