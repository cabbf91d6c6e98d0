#include "app/ChatWindow.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QVBoxLayout>

#include "app/ProgressWindow.h"
#include "core/util/Log.h"

namespace app {

namespace {

constexpr const char* kTag = "ChatWindow";
constexpr int kMessageHeight = 79;
constexpr size_t kLineNameLength = 20;

QString qs(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

ChatWindow::ChatWindow(chat::ChatChannel& channel, const std::string& computerName, QWidget* parent)
    : QWidget(parent, Qt::Window),
      m_channel(channel),
      m_localName(chat::localName(computerName, kLineNameLength)) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle("Chat with");
    createControls();
    resize(440, 300);
}

ChatWindow::~ChatWindow() { util::logLine('d', kTag, "destroyed"); }

void ChatWindow::createControls() {
    m_history = new QPlainTextEdit(this);
    m_history->setReadOnly(true);
    m_history->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    m_history->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    m_history->setFocusPolicy(Qt::ClickFocus);

    m_message = new QPlainTextEdit(this);
    m_message->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    m_message->setFixedHeight(kMessageHeight);
    m_message->setTabChangesFocus(true);
    m_message->installEventFilter(this);
    connect(m_message, &QPlainTextEdit::textChanged, this, &ChatWindow::onMessageChanged);

    m_sendButton = new QPushButton("Send", this);
    m_minimizeButton = new QPushButton("Minimize", this);
    m_closeButton = new QPushButton("Close", this);
    connect(m_sendButton, &QPushButton::clicked, this, &ChatWindow::sendTyped);
    connect(m_minimizeButton, &QPushButton::clicked, this, &ChatWindow::minimizeChat);
    connect(m_closeButton, &QPushButton::clicked, this, &QWidget::close);
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, this, &QWidget::close);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_sendButton);
    buttons->addWidget(m_minimizeButton);
    buttons->addWidget(m_closeButton);
    auto* column = new QVBoxLayout(this);
    column->addWidget(m_history, 1);
    column->addWidget(m_message);
    column->addLayout(buttons);
}

void ChatWindow::open() {
    if (!m_opened) {
        m_opened = true;
        m_partnerName = m_channel.partnerName(kLineNameLength);
        setWindowTitle(windowTitle() + " <" + qs(m_channel.partnerName(0)) + ">");
        m_channel.sendOpened();
        m_log.setText(m_channel.history());
        m_history->setPlainText(qs(m_log.text()));
        m_history->verticalScrollBar()->setValue(m_history->verticalScrollBar()->maximum());
        show();
        centerOnScreen(this);
    } else if (isMinimized() || !isVisible()) {
        showNormal();
    }
    raise();
    activateWindow();
    m_message->setFocus();
    setShown(true);
}

void ChatWindow::setShown(bool shown) {
    m_shown = shown;
}

// Refills the whole box instead of appending, because the log may have started afresh, then
// scrolls to the newest line.
void ChatWindow::addLine(const std::string& who, const std::string& text) {
    m_log.add(chat::chatLine(who, text));
    m_history->setPlainText(qs(m_log.text()));
    m_history->verticalScrollBar()->setValue(m_history->verticalScrollBar()->maximum());
}

void ChatWindow::sendTyped() {
    const std::vector<std::string> lines = chat::typedLines(m_message->toPlainText().toStdString());
    if (lines.empty()) {
        // Only blanks and line breaks: nothing to keep for the next line typed.
        if (m_message->toPlainText().contains('\n')) m_message->clear();
        m_message->setFocus();
        return;
    }
    m_sending = true;
    bool sent = true;
    for (const std::string& line : lines) {
        sent = m_channel.sendText(line + "\n");
        if (!sent) break;
        addLine(m_localName, line);
    }
    m_message->clear();
    m_sending = false;
    m_message->setFocus();
    emit updateWanted();
    if (!sent) {
        util::logLine('e', kTag, "message not sent: no connection");
        showInfoBox("The message was not sent: the connection to the partner is closed.");
    }
}

void ChatWindow::onMessageChanged() {
    // A paste of several lines sends them at once.
    if (!m_sending && m_message->toPlainText().contains('\n')) sendTyped();
}

// Return and Enter are caught before the editor sees them, so they send and insert no line break.
// The modifiers are not looked at, so Shift+Return sends too.
bool ChatWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_message && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            sendTyped();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void ChatWindow::minimizeChat() {
    showMinimized();
    // The window manager may report the state change later (or not at all off screen).
    noteMinimized();
}

void ChatWindow::noteMinimized() {
    // A second report of the same minimising ends here, so the history is stored and the update
    // requested once.
    if (!m_shown) return;
    setShown(false);
    // The conversation comes back if the window is closed while minimised and opened again.
    m_channel.setHistory(m_log.text());
    emit updateWanted();
}

void ChatWindow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange || !m_opened) return;
    if (isMinimized()) {
        noteMinimized();
    } else if (isVisible()) {
        setShown(true);
    }
}

void ChatWindow::textReceived(const std::string& text) {
    if (isMinimized()) {
        showNormal();
        // Set directly, without waiting for the window manager to report the restored state.
        setShown(true);
    }
    addLine(m_partnerName, text);
}

void ChatWindow::partnerClosed() { close(); }

void ChatWindow::closeEvent(QCloseEvent* event) {
    // Has to be read before setShown(false) below. A window closed while minimised skips this
    // block: its history stays in the channel and the partner is sent neither message.
    if (m_shown) {
        m_channel.setHistory("");
        m_channel.sendClosed();
        m_channel.sendFinished();
    }
    emit updateWanted();
    setShown(false);
    emit closed();
    event->accept();
}

}  // namespace app
