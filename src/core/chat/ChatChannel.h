// The UltraVNC text chat (RFB message 11 both ways): type, three zero bytes, a 32-bit length
// or control code (-1 opened, -2 closed, -3 finished), then the text - UTF-8 towards a Unix
// desktop, ISO-8859-1 otherwise, at most 4096 bytes. One object per session, registered with
// it for message 11; it hands incoming lines to a ChatObserver (the chat window, lumora-cli
// chat) or, while there is none, keeps them as history for the window's next opening.
// Threads: incoming messages on the session task; the writers on the UI thread (any one thread
// in lumora-cli). Observer calls go through the dispatcher's sync.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/viewer/ServerMessageHandler.h"

namespace rfb {
class Connection;
}
namespace util {
class UiDispatcher;
}

namespace chat {

// What the chat window is told. Every call runs on the UI thread.
class ChatObserver {
public:
    virtual ~ChatObserver() = default;
    // A text from the partner, trimmed, not empty.
    virtual void textReceived(const std::string& text) = 0;
    // The partner closed the chat (code -2).
    virtual void partnerClosed() = 0;
};

// The partner's name in the chat: the connection's nickname (maxLength 0 only), else the
// desktop name up to its first blank, else the host part of a "user@host.domain:display"
// desktop name in upper case; cut to maxLength characters (when not 0); "REMOTE" when empty.
std::string remoteName(const std::string& nickname, const std::string& desktopName,
                       size_t maxLength);
// Our own name in the chat: this computer's name as the broker hands it to the partner, up to
// its first dot, cut to maxLength characters (when not 0); "LOCAL" when empty.
std::string localName(const std::string& computerName, size_t maxLength);
// One conversation line: "<WHO>: text" (who in upper case), empty for an empty text.
std::string chatLine(const std::string& who, const std::string& text);
// The lines of typed text to send: each trimmed of blanks and control characters, empty ones
// dropped.
std::vector<std::string> typedLines(const std::string& text);
// Text as the partner reads it: UTF-8 for a Unix desktop, else ISO-8859-1, cut to at most
// maxBytes on a character boundary.
std::string encodeChatText(const std::string& text, bool unixPeer, size_t maxBytes = 4096);

// The conversation the window shows: a new line after more than maxLines lines starts it
// afresh.
class ChatLog {
public:
    explicit ChatLog(size_t maxLines = 100) : m_maxLines(maxLines) {}
    void add(const std::string& line);
    const std::string& text() const { return m_text; }
    void setText(const std::string& text);
    void clear() { setText(""); }

private:
    size_t m_maxLines;
    size_t m_lines = 0;
    std::string m_text;  // lines separated by line feeds
};

class ChatChannel : public viewer::ServerMessageHandler {
public:
    static constexpr int32_t kOpened = -1, kClosed = -2, kFinished = -3;
    // The largest text accepted from the partner; a longer one ends the session.
    static constexpr int32_t kMaxIncoming = 1024 * 1024;

    // ui is not owned and must outlive this object.
    explicit ChatChannel(util::UiDispatcher& ui);
    ~ChatChannel() override;
    ChatChannel(const ChatChannel&) = delete;
    ChatChannel& operator=(const ChatChannel&) = delete;

    void sessionReady(rfb::Connection& rfb) override;
    void sessionEnded() override;
    void handleMessage(int32_t type, rfb::Connection& rfb) override;

    // The window, or null while none is shown (lines then go to the history). UI thread.
    void setObserver(ChatObserver* observer);
    // The partner's name as the window shows it (see remoteName).
    std::string partnerName(size_t maxLength) const;
    // Whether the partner's side shows chats: it has sent a text or "opened" in this session,
    // or its server announced protocol version 3.4 or 3.6, by which UltraVNC servers (and
    // x11vnc with its chat window) say they have one. A server without a chat drops the
    // messages (answering "closed" with "finished" at most), or closes the connection. Any
    // thread.
    bool partnerShowsChat() const { return m_partnerSpoke || m_chatVersion; }

    // Writers; false when there is no connection. UI thread.
    bool sendOpened() { return sendCode(kOpened); }
    bool sendClosed() { return sendCode(kClosed); }
    bool sendFinished() { return sendCode(kFinished); }
    bool sendText(const std::string& text);

    // Lines received while no window was shown ("\n<NAME>: text" each), or the window's
    // conversation kept while it is minimised.
    std::string history() const;
    void setHistory(const std::string& text);
    // Appends a partner's text to the history as the window would show it, on one line
    // (line feeds and carriage returns become blanks), and returns that line; nothing for an
    // empty text. For an observer that keeps lines itself while no window is shown.
    std::string keepInHistory(const std::string& text);

private:
    bool sendCode(int32_t code);
    bool write(int32_t lengthOrCode, const std::string& bytes);
    // Caller holds m_lock.
    std::string keepInHistoryLocked(const std::string& text, const std::string& desktopName);

    util::UiDispatcher& m_ui;
    mutable std::mutex m_lock;
    rfb::Connection* m_rfb = nullptr;    // guarded by m_lock; set while the session runs
    ChatObserver* m_observer = nullptr;  // guarded by m_lock
    std::string m_history;               // guarded by m_lock
    std::atomic<bool> m_partnerSpoke{false};
    std::atomic<bool> m_chatVersion{false};
};

}  // namespace chat
