#include "core/chat/ChatChannel.h"

#include <algorithm>
#include <cctype>

#include "core/rfb/Connection.h"
#include "core/rfb/Transport.h"
#include "core/util/Errors.h"
#include "core/util/TextEncoding.h"
#include "core/util/UiDispatcher.h"

namespace chat {

namespace {

constexpr uint8_t kChatMessage = 11;

// The cast matters where char is signed: bytes of non-ASCII characters would be negative and count
// as blanks.
bool isBlankOrControl(char c) { return static_cast<unsigned char>(c) <= 0x20; }

std::string trimmed(const std::string& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && isBlankOrControl(text[begin])) ++begin;
    while (end > begin && isBlankOrControl(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

std::string upperAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// The first maxLength characters (UTF-8 sequences count as one).
std::string firstCharacters(const std::string& text, size_t maxLength) {
    if (maxLength == 0) return text;
    size_t count = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // Continuation bytes (10xxxxxx) are not counted, so the cut falls on the first byte of a
        // character: "äbc" with maxLength 2 gives "äb", three bytes.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (count == maxLength) return text.substr(0, i);
        ++count;
    }
    return text;
}

}  // namespace

std::string remoteName(const std::string& nickname, const std::string& desktopName,
                       size_t maxLength) {
    std::string name = maxLength == 0 ? nickname : std::string();
    if (name.empty()) {
        const size_t space = desktopName.find(' ');
        if (space != std::string::npos)
            name = firstCharacters(desktopName.substr(0, space), maxLength);
    }
    if (name.empty()) {
        std::string host = upperAscii(desktopName);
        if (const size_t at = host.find('@'); at != std::string::npos) host = host.substr(at + 1);
        if (const size_t dot = host.find('.'); dot != std::string::npos) host = host.substr(0, dot);
        if (const size_t colon = host.find(':'); colon != std::string::npos) {
            host = host.substr(0, colon);
        }
        name = firstCharacters(host, maxLength);
    }
    return name.empty() ? "REMOTE" : name;
}

std::string localName(const std::string& computerName, size_t maxLength) {
    const std::string name =
        firstCharacters(computerName.substr(0, computerName.find('.')), maxLength);
    return name.empty() ? "LOCAL" : name;
}

std::string chatLine(const std::string& who, const std::string& text) {
    if (text.empty()) return {};
    return "<" + upperAscii(who) + ">: " + text;
}

std::vector<std::string> typedLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    // A "\r\n" pair produces an empty piece between its two characters, which is dropped. At the
    // end of the text, start becomes size + 1 and the loop ends.
    while (start <= text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) end = text.size();
        std::string line = trimmed(text.substr(start, end - start));
        if (!line.empty()) lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

std::string encodeChatText(const std::string& text, bool unixPeer, size_t maxBytes) {
    std::string bytes = unixPeer ? text : util::encodeText(text, util::Charset::Latin1);
    if (bytes.size() <= maxBytes) return bytes;
    size_t cut = maxBytes;
    // Never half a UTF-8 sequence: back off to the start of the cut character.
    if (unixPeer) {
        while (cut > 0 && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80) --cut;
    }
    bytes.resize(cut);
    return bytes;
}

void ChatLog::add(const std::string& line) {
    // Tested before the new line is counted, so with a limit of 100 the log grows to 101 lines and
    // the next one starts it afresh.
    if (m_lines > m_maxLines) clear();
    if (!m_text.empty()) m_text += '\n';
    m_text += line;
    ++m_lines;
}

// Text made up of line feeds alone becomes empty with a count of 0; otherwise the count is the
// remaining line feeds plus one, and add continues from it.
void ChatLog::setText(const std::string& text) {
    // The kept history puts a line feed before each line: no blank line on top.
    m_text = text.substr(std::min(text.find_first_not_of('\n'), text.size()));
    m_lines = m_text.empty()
                  ? 0
                  : static_cast<size_t>(std::count(m_text.begin(), m_text.end(), '\n')) + 1;
}

ChatChannel::ChatChannel(util::UiDispatcher& ui) : m_ui(ui) {}

ChatChannel::~ChatChannel() = default;

void ChatChannel::sessionReady(rfb::Connection& rfb) {
    m_chatVersion = rfb.serverMajor == 3 && (rfb.serverMinor == 4 || rfb.serverMinor == 6);
    std::scoped_lock lock(m_lock);
    m_rfb = &rfb;
}

// Taking the lock waits for a write in progress; later writers find null and return false.
void ChatChannel::sessionEnded() {
    std::scoped_lock lock(m_lock);
    m_rfb = nullptr;
}

void ChatChannel::setObserver(ChatObserver* observer) {
    std::scoped_lock lock(m_lock);
    m_observer = observer;
}

std::string ChatChannel::partnerName(size_t maxLength) const {
    std::scoped_lock lock(m_lock);
    if (m_rfb == nullptr) return remoteName("", "", maxLength);
    return remoteName(m_rfb->connectionNickName, m_rfb->desktopName, maxLength);
}

std::string ChatChannel::history() const {
    std::scoped_lock lock(m_lock);
    return m_history;
}

void ChatChannel::setHistory(const std::string& text) {
    std::scoped_lock lock(m_lock);
    m_history = text;
}

std::string ChatChannel::keepInHistory(const std::string& text) {
    std::scoped_lock lock(m_lock);
    return keepInHistoryLocked(text, m_rfb != nullptr ? m_rfb->desktopName : std::string());
}

// Line breaks are flattened because setText counts each line feed as a new line. The history gets
// a leading line feed that the returned line lacks.
std::string ChatChannel::keepInHistoryLocked(const std::string& text,
                                             const std::string& desktopName) {
    std::string flat = text;
    std::replace(flat.begin(), flat.end(), '\n', ' ');
    std::replace(flat.begin(), flat.end(), '\r', ' ');
    const std::string line = chatLine(remoteName("", desktopName, 20), flat);
    if (!line.empty()) m_history += "\n" + line;
    return line;
}

void ChatChannel::handleMessage(int32_t /*type*/, rfb::Connection& rfb) {
    rfb::Transport& in = *rfb.transport;
    uint8_t padding[3];
    in.readBytes(padding, sizeof padding);
    const int32_t length = in.readInt();
    // A server without a chat of its own may still answer "closed" with "finished" (x11vnc).
    if (length > 0 || length == kOpened) m_partnerSpoke = true;
    std::string text;
    if (length > kMaxIncoming) {
        throw util::Error("Chat message of " + std::to_string(length) +
                              " bytes is too long (at most " + std::to_string(kMaxIncoming) + ")",
                          util::ErrorKind::ProtocolViolation);
    }
    if (length > 0) {
        std::string bytes(static_cast<size_t>(length), '\0');
        in.readBytes(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
        text =
            util::decodeText(bytes, rfb.desktopUnix ? util::Charset::Utf8 : util::Charset::Latin1);
    }
    bool windowShown = false;
    m_ui.sync([&] {
        ChatObserver* observer = nullptr;
        {
            std::scoped_lock lock(m_lock);
            observer = m_observer;
            // No window: the line waits in the history.
            if (observer == nullptr && length > 0) keepInHistoryLocked(text, rfb.desktopName);
        }
        if (observer == nullptr) return;
        windowShown = true;
        const std::string line = trimmed(text);
        if (length > 0 && !line.empty()) observer->textReceived(line);
        if (length == kClosed) observer->partnerClosed();
    });
    if (windowShown) rfb.writeFullUpdateRequest(true);
}

// The lock is held through the transport write, so the connection cannot be cleared midway.
bool ChatChannel::write(int32_t lengthOrCode, const std::string& bytes) {
    std::scoped_lock lock(m_lock);
    if (m_rfb == nullptr || !m_rfb->transport) return false;
    const auto field = static_cast<uint32_t>(lengthOrCode);
    std::vector<uint8_t> msg(8 + bytes.size(), 0);
    msg[0] = kChatMessage;
    // The field goes out with its highest byte first: 300 is 00 00 01 2C, and the code -2 is FF FF
    // FF FE.
    for (int i = 0; i < 4; ++i) msg[4 + i] = static_cast<uint8_t>(field >> (24 - 8 * i));
    std::copy(bytes.begin(), bytes.end(), msg.begin() + 8);
    m_rfb->transport->write(msg, kChatMessage, true);
    return !m_rfb->transport->isDisconnected;
}

bool ChatChannel::sendCode(int32_t code) { return write(code, {}); }

bool ChatChannel::sendText(const std::string& text) {
    bool unixPeer = false;
    {
        std::scoped_lock lock(m_lock);
        if (m_rfb == nullptr) return false;
        unixPeer = m_rfb->desktopUnix;
    }
    // The lock was released above because write takes it again; if the session ends in between,
    // write notices and returns false. The length sent is that of the encoded bytes, not of the
    // original text.
    const std::string bytes = encodeChatText(text, unixPeer);
    return write(static_cast<int32_t>(bytes.size()), bytes);
}

}  // namespace chat
