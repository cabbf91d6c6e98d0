/*
 * Joins the chat channel to a chat window that exists only from the first open() until it closes.
 * A line from the partner goes to that window or, while there is none, into the channel's history.
 * In the other direction the window's signals arrive here: one asks the session for an update, the
 * other clears the pointer, so that the next open() builds a new window.
 */
#include "app/RemoteScreenChat.h"

#include "app/ChatWindow.h"
#include "app/RemoteScreenWindow.h"
#include "core/platform/HostInfo.h"
#include "core/viewer/Session.h"

namespace app {

namespace {

constexpr int kToastMs = 2000;
constexpr size_t kLineNameLength = 20;

}  // namespace

RemoteScreenChat::RemoteScreenChat(RemoteScreenWindow& window, util::UiDispatcher& ui)
    : m_window(window), m_channel(ui) {
    m_channel.setObserver(this);
}

RemoteScreenChat::~RemoteScreenChat() {
    m_channel.setObserver(nullptr);
    if (m_chatWindow) {
        // Cut before the delete, so that no signal sent while the window goes down reaches this
        // object during its own destruction.
        m_chatWindow->disconnect(this);
        delete m_chatWindow.data();
    }
}

void RemoteScreenChat::open() {
    if (!m_chatWindow) {
        m_chatWindow = new ChatWindow(m_channel, platform::computerName());
        connect(m_chatWindow, &ChatWindow::updateWanted, this, &RemoteScreenChat::requestUpdate);
        connect(m_chatWindow, &ChatWindow::closed, this, &RemoteScreenChat::onChatClosed);
    }
    m_chatWindow->open();
}

void RemoteScreenChat::textReceived(const std::string& text) {
    if (m_chatWindow) {
        // A minimised window restores itself for the line; the toast tells it happened.
        const bool wasShown = m_chatWindow->conversationShown();
        m_chatWindow->textReceived(text);
        if (!wasShown) {
            m_window.showToastText(chat::chatLine(m_channel.partnerName(kLineNameLength), text),
                                   kToastMs);
        }
        return;
    }
    // An empty result means there is nothing to show, so no toast appears.
    const std::string line = m_channel.keepInHistory(text);
    if (!line.empty()) m_window.showToastText(line, kToastMs);
}

void RemoteScreenChat::partnerClosed() {
    if (m_chatWindow) m_chatWindow->partnerClosed();
}

void RemoteScreenChat::onChatClosed() { m_chatWindow = nullptr; }

void RemoteScreenChat::requestUpdate() {
    if (m_window.session) m_window.session->requestUpdate(true);
}

}  // namespace app
