// The notice a remote-screen window shows when its session ends on its own (the partner
// quit, was killed, or stopped answering): why it ended, the reconnect attempts made, and a
// Reconnect button where the window's reconnect rules allow one. A small non-modal dialog
// over the remote screen, whose last picture stays visible behind it. UI thread only; owned
// by the remote-screen window (Qt parent).
#pragma once

#include <QDialog>
#include <functional>
#include <string>

class QLabel;
class QPushButton;

class SessionEndedNotice : public QDialog {
public:
    struct Texts {
        std::string partner;      // nickname or window caption; may be empty
        std::string reason;       // e.g. "VNC connection failed!" and the error on its own line
        int attemptsMade = 0;     // reconnect attempts already made
        int attemptsAllowed = 0;  // the window's limit; 0: no reconnecting
    };
    // onClose runs when the user closes the notice (Close, Escape, the title bar), onReconnect
    // when Reconnect is pressed (offered only when attemptsAllowed > 0 and onReconnect is set).
    SessionEndedNotice(QWidget* parent, const Texts& texts, std::function<void()> onClose,
                       std::function<void()> onReconnect);

    QLabel* reasonLabel;
    QLabel* attemptsLabel;
    QPushButton* reconnectButton;
    QPushButton* closeButton;

    // "The session has ended." and the partner's name, as the notice's first line.
    static std::string headline(const std::string& partner);

protected:
    void done(int result) override;

private:
    std::function<void()> m_onClose;
    std::function<void()> m_onReconnect;
    bool m_reconnecting = false;
};
