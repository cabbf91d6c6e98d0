// The chat of one remote-screen window: owns the chat channel, which the window registers for
// message 11 with every session it starts, and opens the chat window from the menu. It is the
// channel's observer and hands the partner's lines on to the chat window, or keeps them in the
// channel's history while there is none; a line that arrives while the chat window is not
// shown (absent or minimised) also appears as the remote-screen window's toast. Tells the
// session whether the chat is shown and asks for the updates the chat window wants.
// UI thread only (the channel's reads run on the session task and reach this through sync).
#pragma once

#include <QObject>
#include <QPointer>
#include <string>

#include "app/ChatWindow.h"
#include "core/chat/ChatChannel.h"

class RemoteScreenWindow;
namespace util {
class UiDispatcher;
}

namespace app {

class RemoteScreenChat : public QObject, public chat::ChatObserver {
public:
    // window and ui are not owned and must outlive this object.
    RemoteScreenChat(RemoteScreenWindow& window, util::UiDispatcher& ui);
    // Deletes a chat window that is still open; the partner is not told (the session ends).
    ~RemoteScreenChat() override;
    RemoteScreenChat(const RemoteScreenChat&) = delete;
    RemoteScreenChat& operator=(const RemoteScreenChat&) = delete;

    chat::ChatChannel& channel() { return m_channel; }
    // The menu's Chat item: creates the chat window on first use, shows it, restores it when
    // minimised and brings it to the front.
    void open();
    // The chat window, or null while none exists.
    ChatWindow* chatWindow() const { return m_chatWindow; }

    // chat::ChatObserver
    void textReceived(const std::string& text) override;
    void partnerClosed() override;

private:
    void onChatClosed();
    void requestUpdate();

    RemoteScreenWindow& m_window;  // not owned; owns this object
    chat::ChatChannel m_channel;
    QPointer<ChatWindow> m_chatWindow;
};

}  // namespace app
