// The chat window of a remote-screen session: the conversation (read-only, at most about 100
// lines before it starts afresh), the box for typing, Send, Minimize and Close. Opening tells
// the partner the chat is open and shows the lines kept while no window was shown; sending
// writes every typed line; minimising keeps the conversation in the channel's history; closing
// an open window clears it and tells the partner the chat is closed and finished. Created and
// owned by RemoteScreenChat; deletes itself once closed. UI thread only.
#pragma once

#include <QWidget>
#include <string>

#include "core/chat/ChatChannel.h"

class QPlainTextEdit;
class QPushButton;

namespace app {

class ChatWindow : public QWidget, public chat::ChatObserver {
    Q_OBJECT
public:
    // channel is not owned and must outlive this window. Our own lines carry
    // chat::localName(computerName).
    ChatWindow(chat::ChatChannel& channel, const std::string& computerName,
               QWidget* parent = nullptr);
    ~ChatWindow() override;

    // Shows the window (the first time: the caption, the open message and the kept history),
    // restores it when minimised and brings it to the front.
    void open();
    // Shown and not minimised.
    bool conversationShown() const { return m_shown; }
    // Sends every non-empty line of the typing box, then empties it.
    void sendTyped();
    void minimizeChat();

    // chat::ChatObserver: a new line restores a minimised window; the partner's close closes
    // it.
    void textReceived(const std::string& text) override;
    void partnerClosed() override;

    QPlainTextEdit* historyBox() const { return m_history; }
    QPlainTextEdit* messageBox() const { return m_message; }
    QPushButton* sendButton() const { return m_sendButton; }
    QPushButton* minimizeButton() const { return m_minimizeButton; }
    QPushButton* closeButton() const { return m_closeButton; }

signals:
    // A full incremental framebuffer update should be requested.
    void updateWanted();
    // The window closed; it is deleted next.
    void closed();

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void createControls();
    void addLine(const std::string& who, const std::string& text);
    void setShown(bool shown);
    void noteMinimized();
    void onMessageChanged();

    chat::ChatChannel& m_channel;  // not owned; outlives this window
    chat::ChatLog m_log;
    std::string m_partnerName;  // cut to 20 characters, for the conversation lines
    std::string m_localName;    // likewise, for our own lines
    bool m_opened = false;
    bool m_shown = false;
    bool m_sending = false;
    QPlainTextEdit* m_history = nullptr;
    QPlainTextEdit* m_message = nullptr;
    QPushButton* m_sendButton = nullptr;
    QPushButton* m_minimizeButton = nullptr;
    QPushButton* m_closeButton = nullptr;
};

}  // namespace app
