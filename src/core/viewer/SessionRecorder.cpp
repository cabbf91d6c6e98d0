/*
 * Copies the bytes a session receives into a recording file, starting and ending the file between
 * server messages. start() and stop() only leave a wish under a flag; atMessageStart(), called by
 * the session task for each message, compares that flag with m_writer and opens or closes the
 * file. While a file is open this object is the transport's tap, so received() and
 * messageComplete() pass the stream on to the writer. Each way out, whether a stop, a failure, the
 * session's end or destruction, goes through finishWriter().
 */
#include "core/viewer/SessionRecorder.h"

#include <cstdio>
#include <exception>

#include "core/util/DateTime.h"
#include "core/util/Log.h"

namespace viewer {

namespace {
const char* const kTag = "VncCanvas";
}

// Works byte by byte, so "PC 7/a" becomes "PC_7_a" and a two-byte UTF-8 letter becomes two
// underscores.
std::string recordingFileName(const std::string& partnerId, double localDateTime) {
    std::string partner;
    for (const char c : partnerId) {
        const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                           (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
        partner += plain ? c : '_';
    }
    const util::DateTimeParts t = util::decodeDateTime(localDateTime);
    char stamp[32];
    // Hyphens stand in the time as well, since a colon is not allowed in Windows file names.
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d-%02d-%02d", t.year, t.month, t.day,
                  t.hour, t.minute, t.second);
    return "Lumora " + (partner.empty() ? std::string() : partner + " ") + stamp + ".rec";
}

// With no transport at hand the tap is not cleared here, so a transport that lives on must have
// been released by end() or abandon() first.
SessionRecorder::~SessionRecorder() { finishWriter(nullptr); }

void SessionRecorder::start(const std::string& path, const std::string& partnerId) {
    std::scoped_lock lock(m_lock);
    if (m_wanted) return;
    m_path = path;
    m_partnerId = partnerId;
    m_error.clear();
    m_wanted = true;
}

// Only the flag changes: m_writer belongs to the session task and has no lock, so another thread
// must not close it.
void SessionRecorder::stop() { m_wanted = false; }

std::string SessionRecorder::error() const {
    std::scoped_lock lock(m_lock);
    return m_error;
}

void SessionRecorder::atMessageStart(rfb::Transport& transport, int32_t type,
                                     const std::function<RecordingHeader()>& header,
                                     std::function<ReplayState()> state, util::Clock* clock) {
    if (!m_wanted) {
        if (m_writer) finishWriter(&transport);
        return;
    }
    if (m_writer) return;
    std::string path;
    // The callback runs before m_lock is taken, so it may itself call error() without a deadlock.
    RecordingHeader h = header();
    {
        std::scoped_lock lock(m_lock);
        path = m_path;
        h.partnerId = m_partnerId;
    }
    try {
        m_writer = std::make_unique<RecordingWriter>(path, h, clock);
        m_writer->setKeyframeSource(std::move(state));
    } catch (const std::exception& e) {
        // If the file could not be opened, m_writer is still null and the tap unset, so only the
        // error and the flag change.
        abandon(transport, e.what());
        return;
    }
    // The type byte went by before the tap was set: it starts the recorded stream, doubled
    // while the DSM layer frames the messages.
    const auto typeByte = static_cast<uint8_t>(type);
    m_writer->received(&typeByte, 1);
    // A type byte of 2 thus starts the file as 2, 2 when isEncrypted is set and streamingIn is
    // not, and as a single 2 otherwise.
    if (transport.isEncrypted && !transport.streamingIn) m_writer->received(&typeByte, 1);
    transport.tap = this;
    util::logLine('i', kTag, "Recording to " + path);
}

void SessionRecorder::end(rfb::Transport& transport) {
    // Cleared first, so a recording asked for but not yet begun is cancelled too.
    m_wanted = false;
    finishWriter(&transport);
}

// The lock is released before finishWriter(), which may take it again; std::mutex is not recursive
// and would deadlock.
void SessionRecorder::abandon(rfb::Transport& transport, const std::string& error) {
    {
        std::scoped_lock lock(m_lock);
        m_error = error;
    }
    m_wanted = false;
    finishWriter(&transport);
}

void SessionRecorder::received(const uint8_t* data, size_t n) {
    if (m_writer) m_writer->received(data, n);
}

void SessionRecorder::messageComplete() {
    if (!m_writer) return;
    try {
        m_writer->messageComplete();
    } catch (const std::exception& e) {
        // The tap stays until the next boundary takes it away; nothing more is written.
        {
            std::scoped_lock lock(m_lock);
            m_error = e.what();
        }
        // The next atMessageStart() sees the cleared flag and closes the writer.
        m_wanted = false;
    }
}

// Detaches the tap before the writer goes, and only if the tap is this object. A repeated call
// finds no writer and does nothing more, as when the destructor follows end().
void SessionRecorder::finishWriter(rfb::Transport* transport) {
    if (transport != nullptr && transport->tap == this) transport->tap = nullptr;
    if (!m_writer) return;
    try {
        m_writer->finish();
    } catch (const std::exception& e) {
        std::scoped_lock lock(m_lock);
        // The first error is the cause and is kept; a failure to finish often just follows from
        // it.
        if (m_error.empty()) m_error = e.what();
    }
    m_writer.reset();
    util::logLine('i', kTag, "Recording ended");
}

}  // namespace viewer
