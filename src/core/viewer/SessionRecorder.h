// Recording a running session from the remote-screen window: the window asks to start (the
// session sends a full update request at once) and stop; the session task begins writing at
// the start of the next server message (the file's header then holds the framebuffer size,
// colour model, DSM framing and the decoders' zlib streams in force, so the recording decodes
// from there), and the answer to the full request gives it a complete picture right after its
// first messages. Stops at the window's word, when the colour model changes, or when the session
// ends; the file holds every whole message written before that (Recording.h).
// Threads: start, stop, active and error from any thread; the rest on the session task.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/rfb/Transport.h"
#include "core/viewer/Recording.h"

namespace util {
class Clock;
}

namespace viewer {

// The file name of a recording of partnerId begun at localDateTime (days since 1899-12-30,
// util::Clock::nowDateTime): "Lumora <partner> YYYY-MM-DD HH-NN-SS.rec"; characters that do
// not belong in a file name become "_", an empty partner is left out.
std::string recordingFileName(const std::string& partnerId, double localDateTime);

class SessionRecorder : public rfb::ByteSink {
public:
    SessionRecorder() = default;
    ~SessionRecorder() override;
    SessionRecorder(const SessionRecorder&) = delete;
    SessionRecorder& operator=(const SessionRecorder&) = delete;

    // --- Any thread ---------------------------------------------------------------------------
    // Records into path from the next message boundary on; partnerId goes into the header.
    // A recording already running is kept (the request is ignored).
    void start(const std::string& path, const std::string& partnerId);
    // Ends the recording at the next message boundary.
    void stop();
    // Asked for or running, and not stopped.
    bool active() const { return m_wanted; }
    // Why the last recording stopped by itself ("Cannot write <path>", "The colour model
    // changed"); empty otherwise.
    std::string error() const;

    // --- Session task ------------------------------------------------------------------------
    // A message's type has just been read (once, or twice under DSM framing), nothing after
    // it: begins or ends the writing as asked. header gives the state in force (called only
    // when a recording begins); state gives the decoding state between messages, written as a
    // keyframe every few seconds (RecordingWriter::setKeyframeSource); transport's tap is set
    // and cleared here.
    void atMessageStart(rfb::Transport& transport, int32_t type,
                        const std::function<RecordingHeader()>& header,
                        std::function<ReplayState()> state, util::Clock* clock);
    // The recording cannot go on (it stops now, keeping what was written); error as above.
    void abandon(rfb::Transport& transport, const std::string& error);
    // The session ends: the recording stops, keeping every whole message.
    void end(rfb::Transport& transport);
    // rfb::ByteSink: the transport hands over the bytes; a write error stops the recording.
    void received(const uint8_t* data, size_t n) override;
    void messageComplete() override;

private:
    void finishWriter(rfb::Transport* transport);

    std::atomic<bool> m_wanted{false};
    mutable std::mutex m_lock;
    // Guarded by m_lock:
    std::string m_path;
    std::string m_partnerId;
    std::string m_error;
    // Session task only:
    std::unique_ptr<RecordingWriter> m_writer;
};

}  // namespace viewer
