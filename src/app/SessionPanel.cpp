#include "app/SessionPanel.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <utility>

#include "core/util/Log.h"

namespace {

constexpr int kPollMs = 1000;
constexpr int kEdgeMargin = 16;

void logPanel(const std::string& text) { util::logLine('i', "Main", text); }

bool present(broker::SupporterState state) {
    return state == broker::SupporterState::Connected ||
           state == broker::SupporterState::ConnectionLost;
}

QString titleText(broker::SupporterState state) {
    return state == broker::SupporterState::ConnectionLost
               ? "The connection to your supporter was lost, retrying..."
               : "Remote support session running";
}

}  // namespace

SessionPanel::SessionPanel(std::string serverOutputFile, Access access,
                           const std::string& supporterName)
    : QWidget(nullptr,
              Qt::Tool | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      m_watch(std::move(serverOutputFile)) {
    setObjectName("sessionPanel");
    setWindowTitle("Remote support");
    setAttribute(Qt::WA_ShowWithoutActivating);  // it never takes the keyboard from the user

    titleLabel = new QLabel(titleText(m_shownState), this);
    titleLabel->setWordWrap(true);
    QFont bold = titleLabel->font();
    bold.setBold(true);
    titleLabel->setFont(bold);
    supporterLabel = new QLabel(this);
    supporterLabel->setTextFormat(Qt::PlainText);
    supporterLabel->setText("Connected: " + supporterText(supporterName));
    QString rights = access.remoteControl ? "Can see your screen and control your computer"
                                          : "Can only see your screen";
    if (access.fileTransfer) rights += ", and transfer files";
    accessLabel = new QLabel(rights + ".", this);
    accessLabel->setWordWrap(true);
    recordingLabel = new QLabel("Your supporter is recording this session.", this);
    recordingLabel->setWordWrap(true);
    recordingLabel->setStyleSheet("color: #c62828; font-weight: bold;");
    recordingLabel->hide();
    endButton = new QPushButton("End session", this);
    endButton->setStyleSheet(
        "QPushButton { background-color: #c62828; color: white; font-weight: bold; "
        "padding: 6px 14px; border-radius: 4px; }"
        "QPushButton:focus { outline: 2px solid #1565c0; }");

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 10, 12, 12);
    column->addWidget(titleLabel);
    column->addWidget(supporterLabel);
    column->addWidget(accessLabel);
    column->addWidget(recordingLabel);
    column->addSpacing(4);
    column->addWidget(endButton, 0, Qt::AlignRight);
    setFixedWidth(300);

    const std::pair<QObject*, const char*> names[] = {{titleLabel, "titleLabel"},
                                                      {supporterLabel, "supporterLabel"},
                                                      {accessLabel, "accessLabel"},
                                                      {recordingLabel, "recordingLabel"},
                                                      {endButton, "endButton"}};
    for (const auto& [object, name] : names) object->setObjectName(name);

    pollTimer = new QTimer(this);
    pollTimer->setInterval(kPollMs);
    connect(pollTimer, &QTimer::timeout, this, &SessionPanel::pollServer);
    connect(endButton, &QPushButton::clicked, this, &SessionPanel::onEndClicked);
    pollTimer->start();
}

// The name comes from outside, so it is shown only if it has 1 to 63 characters, all ASCII
// letters, digits, hyphens or dots. "PC-7.office" passes; "Ann's PC" fails on the apostrophe and
// the space and becomes "your supporter".
QString SessionPanel::supporterText(const std::string& name) {
    bool plain = !name.empty() && name.size() <= 63;
    for (char c : name) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '-' || c == '.'))
            plain = false;
    }
    return plain ? QString::fromStdString(name) : QString("your supporter");
}

bool SessionPanel::supporterConnected() const { return present(m_watch.state()); }

void SessionPanel::pollServer() {
    const broker::SupporterState state = m_watch.poll();
    if (state == m_shownState) return;
    const bool wasConnected = present(m_shownState);
    m_shownState = state;
    titleLabel->setText(titleText(state));
    const bool connected = present(state);
    if (connected && wasConnected) {
        // Lost, or back: the same supporter, the same session.
        const bool lost = state == broker::SupporterState::ConnectionLost;
        logPanel(lost ? "connection to the supporter lost" : "connection to the supporter back");
        adjustSize();
        return;
    }
    logPanel(connected ? "supporter connected" : "supporter left");
    if (connected) {
        adjustSize();
        placeTopRight();
        show();
        raise();
    } else {
        hide();
    }
    if (onSupporterChanged) onSupporterChanged(connected);
}

void SessionPanel::setRecording(bool on) {
    if (recordingLabel->isVisibleTo(this) == on) return;
    logPanel(on ? "recording notice shown" : "recording notice hidden");
    recordingLabel->setVisible(on);
    if (isVisible()) adjustSize();
}

bool SessionPanel::supporterCame() {
    pollServer();
    return m_watch.state() != broker::SupporterState::Waiting;
}

void SessionPanel::placeTopRight() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    const QRect work = screen->availableGeometry();
    // Before the first show the frame size may not yet include the window borders; taking the
    // larger of the two sizes never goes below the panel's own. With a work area whose right() is
    // 1919 and a width of 300, the left edge is 1919 - 300 - 16 = 1603.
    const QSize outer = frameGeometry().size().expandedTo(size());
    move(work.right() - outer.width() - kEdgeMargin, work.top() + kEdgeMargin);
}

void SessionPanel::onEndClicked() {
    logPanel("session ended by the supported person");
    // Stopped before hiding, since a later tick that saw a supporter connect would bring the panel
    // back.
    pollTimer->stop();
    hide();
    if (onEndRequested) onEndRequested();
}

// hide() sends no close event, so pollServer and onEndClicked can still take the panel off the
// screen.
void SessionPanel::closeEvent(QCloseEvent* event) {
    // The panel goes only with the session: closing it would hide that someone is connected.
    event->ignore();
}
