/*
 * Builds a small dialog from the given texts and turns its ending into one callback. Close, Escape
 * and the title bar end as a rejection, Reconnect sets m_reconnecting and accepts, and both routes
 * meet in done(). There the flag picks the handler, which is queued on the parent instead of being
 * called directly.
 */
#include "app/SessionEndedNotice.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <utility>

namespace {
QString qs(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

// Without a name the sentence leaves the partner out, so an empty nickname gives no gap in the
// text.
std::string SessionEndedNotice::headline(const std::string& partner) {
    if (partner.empty()) return "The session has ended.";
    return "The session with " + partner + " has ended.";
}

SessionEndedNotice::SessionEndedNotice(QWidget* parent, const Texts& texts,
                                       std::function<void()> onClose,
                                       std::function<void()> onReconnect)
    : QDialog(parent), m_onClose(std::move(onClose)), m_onReconnect(std::move(onReconnect)) {
    setObjectName("sessionEndedNotice");
    setWindowTitle("Session ended");
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setWindowFlag(Qt::WindowMaximizeButtonHint, false);
    setModal(false);

    auto* headlineLabel = new QLabel(qs(headline(texts.partner)), this);
    QFont bold = headlineLabel->font();
    bold.setBold(true);
    headlineLabel->setFont(bold);
    headlineLabel->setTextFormat(Qt::PlainText);  // names come from the partner

    reasonLabel = new QLabel(qs(texts.reason), this);
    reasonLabel->setTextFormat(Qt::PlainText);  // error texts come from the peer chain
    reasonLabel->setWordWrap(true);
    reasonLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);

    attemptsLabel = new QLabel(this);
    attemptsLabel->setTextFormat(Qt::PlainText);
    // A limit of 0 means reconnecting is not offered, so the line is hidden; 2 made with a limit
    // of 5 reads "Reconnect attempts: 2 of 5".
    if (texts.attemptsAllowed > 0) {
        attemptsLabel->setText(qs("Reconnect attempts: " + std::to_string(texts.attemptsMade) +
                                  " of " + std::to_string(texts.attemptsAllowed)));
    } else {
        attemptsLabel->hide();
    }

    reconnectButton = new QPushButton("Reconnect", this);
    closeButton = new QPushButton("Close", this);
    closeButton->setDefault(true);
    reconnectButton->setVisible(texts.attemptsAllowed > 0 && m_onReconnect);
    connect(closeButton, &QPushButton::clicked, this, &QDialog::reject);
    connect(reconnectButton, &QPushButton::clicked, this, [this] {
        // Must be set before accept(), which calls done() at once, and done() reads the flag to
        // choose the handler.
        m_reconnecting = true;
        accept();
    });

    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    buttons->addWidget(reconnectButton);
    buttons->addWidget(closeButton);
    auto* column = new QVBoxLayout(this);
    column->addWidget(headlineLabel);
    column->addWidget(reasonLabel);
    column->addWidget(attemptsLabel);
    column->addLayout(buttons);
    setMinimumWidth(340);
}

// Overridden because accept() and reject() both pass through it, which makes it the one place to
// report the ending.
void SessionEndedNotice::done(int result) {
    QDialog::done(result);
    // The handlers may close or reconnect the window that owns this notice: run them after
    // the dialog has finished its own work.
    auto handler = m_reconnecting ? m_onReconnect : m_onClose;
    // Both are emptied after the chosen one is copied, so a second call to done() finds no handler
    // and nothing runs twice.
    m_onClose = nullptr;
    m_onReconnect = nullptr;
    // The owner is the context: the notice itself is deleted once it has closed.
    QObject* context = parent() != nullptr ? parent() : QCoreApplication::instance();
    // Queued, so the handler runs from the event loop after this call has returned. If the context
    // object is destroyed first, Qt drops the call.
    if (handler) QMetaObject::invokeMethod(context, std::move(handler), Qt::QueuedConnection);
}
