// The viewer without a window, for lumora-cli and the benchmarks: one session that waits for
// the first complete framebuffer (snapshot), one that saves the server's stream for a while
// (record), and the decoding of a saved stream as fast as it goes (replay). Each call runs a
// whole session on the calling thread's behalf and returns when it is over. Not thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/rfb/ZlibInStream.h"
#include "core/viewer/ColorModel.h"
#include "core/viewer/SessionStats.h"

class ConnectionRecord;

namespace viewer {

class Framebuffer;
class RecordingReader;
class ServerMessageHandler;

struct HeadlessOptions {
    std::string host;
    int32_t port = 5900;
    std::string repeaterId;    // empty: direct connection
    bool secure = false;       // DSM encryption layer
    std::string clientKeyHex;  // client-authentication private key (DER) as hex, for secure
    std::string password;
    int32_t encoding = -1;  // preferred encoding number, -1 chooses automatically
    ColorModelKind colorModel = C24bit;
    int32_t jpegQuality = 8;    // 0-9; outside that range no JPEG quality level is offered
    int32_t timeoutMs = 30000;  // for the whole connect and first framebuffer
    // Asked on the session task when the server wants a password and password is empty
    // (lumora-cli's terminal prompt); may be empty.
    std::function<std::string()> askPassword;
};

// A copy of the framebuffer.
struct Snapshot {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint32_t> pixels;  // opaque ARGB, row by row
    SessionFigures figures;        // the session's figures when the copy was taken (takeSnapshot)
};

// Connects, waits for the answer to the first (non-incremental) update request, which covers
// the whole framebuffer, and returns it. Throws util::Error with the session's failure text
// ("VNC connection failed!\n" + reason; with a client-authentication key and the connection
// lost right after the encryption layer's handshake, a line saying the partner may have refused
// it follows) or "No complete framebuffer within <n> s".
Snapshot takeSnapshot(const HeadlessOptions& options);
// The same for a connection record filled by the caller (the partner-connection flow), with
// HeadlessOptions' jpegQuality and timeoutMs.
Snapshot takeSnapshot(const ConnectionRecord& connection, int32_t jpegQuality, int32_t timeoutMs);

// A session kept open for work of a message handler (lumora-cli files): register the handler,
// start, use it, then destroy the object, which closes the connection.
class HeadlessSession {
public:
    explicit HeadlessSession(const HeadlessOptions& options);
    HeadlessSession(const ConnectionRecord& connection, int32_t jpegQuality);
    ~HeadlessSession();
    HeadlessSession(const HeadlessSession&) = delete;
    HeadlessSession& operator=(const HeadlessSession&) = delete;

    // Before start; handler is not owned and must outlive this object.
    void registerMessageHandler(int32_t type, ServerMessageHandler& handler);
    // Connects and waits for the first framebuffer update, then stops asking for more (a
    // handler's work needs the connection, not the screen). Throws like takeSnapshot.
    void start(int32_t timeoutMs);
    // Closes the connection and waits for the session task; handlers are not called after.
    void stop();
    // The session has ended (the connection failed or was closed).
    bool ended() const;
    // The session's failure text ("VNC connection failed!\n" + reason); empty while it runs
    // or when it ended without one.
    std::string failure() const;
    // After start: asks for a whole update and waits for it, so every message sent before
    // has been read by the server. False when the session ended first or no answer came
    // within timeoutMs.
    bool roundTrip(int32_t timeoutMs);

private:
    struct Run;
    std::unique_ptr<Run> m_run;
};

struct RecordResult {
    int32_t updates = 0;
    uint64_t bytes = 0;
    SessionFigures figures;  // the live session's figures when the recording time was up
    // Empty when the recording ran its time; else why the session ended before (the session's
    // failure text, or "The server closed the connection"). The file then holds what came.
    std::string endedEarly;
    double recordedSeconds = 0;  // from ServerInit to the end of the recording
};

// Connects and saves everything the server sends after ServerInit to path (Recording.h) for
// seconds, stopping after the first complete update past that time; a session that ends
// before is kept up to its last complete update and told in endedEarly. Throws like
// takeSnapshot, and "Cannot write <path>".
RecordResult recordSession(const HeadlessOptions& options, const std::string& path, double seconds);

struct ReplayResult {
    int64_t updates = 0;
    int64_t rectangles = 0;
    int64_t pixels = 0;  // pixels of the decoded rectangles (pixel-carrying encodings)
    double seconds = 0;  // decoding time
    std::map<int32_t, int64_t> rectsByEncoding;
    // The figures at the end, on the replay's clock: the last second of decoding (nothing is
    // painted or requested in a replay; bytes in are the recording's).
    SessionFigures figures;
    Snapshot last;  // the framebuffer after the last update
};

// Decodes a recording through the viewer's decoders as fast as they go. Throws the decoders'
// errors, and "End of recording" when the stream ends inside a message.
ReplayResult replayRecording(RecordingReader& recording);

// Where a replay stands between two messages (a playback keyframe): the stream offset, the
// framebuffer with the soft cursor and the decoders' zlib streams.
struct ReplayState {
    size_t offset = 0;
    Snapshot picture;
    std::vector<uint32_t> cursorShape;  // empty: no soft cursor
    int32_t cursorWidth = 0, cursorHeight = 0, hotX = 0, hotY = 0, cursorX = 0, cursorY = 0;
    std::vector<rfb::ZlibHistory> streams;
};

// Decodes one recording again and again into one framebuffer that is set up once, so
// that a run does only the decoding work (the decode benchmark times run()). Each run starts
// at the recording's first byte with the zlib streams the recording starts with, as a fresh
// connection would; the framebuffer (not cleared), the decoders' buffers and the JPEG decoder
// are kept. Playback decodes a message at a time and jumps between saved states. recording is
// not owned; it must outlive this object. Not thread-safe. Throws "Invalid framebuffer size
// <w>x<h>" for a header outside the framebuffer's bounds.
class Replayer {
public:
    explicit Replayer(RecordingReader& recording);
    ~Replayer();
    Replayer(const Replayer&) = delete;
    Replayer& operator=(const Replayer&) = delete;

    // The whole recording once; result.last stays empty. Throws like replayRecording.
    ReplayResult run();
    // Back to the recording's start; clearPicture makes the framebuffer black as a new
    // connection's is (else it keeps its pixels until drawn over). Throws "Damaged decoder
    // state" for a header whose zlib streams zlib refuses.
    void restart(bool clearPicture = false);
    // Decodes the next server message and counts it into result; false at the end of the
    // recording. Throws like run.
    bool decodeMessage(ReplayResult& result);
    // Between messages only.
    ReplayState saveState();
    // Throws like restart and Framebuffer::resize.
    void restoreState(const ReplayState& state);
    // The framebuffer decoded into (a playback window paints it).
    Framebuffer& liveFramebuffer();
    // A copy of the framebuffer as the last run left it.
    Snapshot framebuffer();
    // Called by run after each whole update with the framebuffer, which no Update holds then
    // (the present benchmark paints the dirty area from it). Empty: nothing is called.
    void setAfterUpdate(std::function<void(Framebuffer&)> afterUpdate);
    // Called by run when a FramebufferUpdate message begins (its type byte read), before any of
    // its rectangles is decoded: the framebuffer still shows the state before it, and the
    // recording's position lies inside the message. Empty: nothing is called.
    void setBeforeUpdate(std::function<void(Framebuffer&)> beforeUpdate);

private:
    struct Parts;
    std::unique_ptr<Parts> m_parts;
};

}  // namespace viewer
