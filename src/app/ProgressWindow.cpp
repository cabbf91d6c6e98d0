/*
 * Implements the small window shown while a session is being set up, and the helpers for message,
 * question and text boxes. The box helpers create their widgets inside QtDispatcher::syncOn, and
 * the question and text helpers have the lambda write to the caller's locals, so it must finish
 * before syncOn returns. showInfoBox opens its box without blocking the UI thread and makes only
 * callers on other threads wait. Once the terminating flag is set, new boxes are refused and
 * waiting showInfoBox callers are let go. The progress window records the user's decision in
 * aborted and closed and leaves the reaction to whoever reads them.
 */
#include "app/ProgressWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDeadlineTimer>
#include <QFont>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QThread>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "app/BusyIndicator.h"
#include "app/QtDispatcher.h"
#include "core/util/Log.h"

namespace {

constexpr int kLayout1DesignHeight = 40;
constexpr int kLayout3DesignHeight = 44;

std::atomic<bool> g_terminating{false};
// Sticky mark set by showInfoBox and askText; it stays set until takeDialogOpenedMark clears it.
std::atomic<bool> g_dialogOpened{false};
// Goes up when showInfoBox creates a box and down when that box is destroyed, not when its caller
// stops waiting.
std::atomic<int> g_openInfoBoxes{0};

bool onUiThread() { return QThread::currentThread() == qApp->thread(); }

QString dialogTitle() { return QGuiApplication::applicationDisplayName(); }

int modalResult(QMessageBox::StandardButton button) {
    switch (button) {
        case QMessageBox::Yes:
            return kMrYes;
        case QMessageBox::No:
            return kMrNo;
        case QMessageBox::NoToAll:
            return kMrNoToAll;
        case QMessageBox::YesToAll:
            return kMrYesToAll;
        default:
            return kMrCancel;  // Cancel, or closed without a button
    }
}

// Returns kMrNoAnswer when nothing could be asked: the application is ending, there is no
// application object, or the box was destroyed while open. Callers must treat that as a result of
// its own, apart from kMrCancel.
int askQuestion(const std::string& text, QMessageBox::StandardButtons buttons,
                QMessageBox::StandardButton defaultButton) {
    if (g_terminating || qApp == nullptr) return kMrNoAnswer;
    int result = kMrNoAnswer;
    QtDispatcher::syncOn(qApp, [&] {
        // Heap-allocated and guarded: the parent window may be destroyed while exec() runs.
        QPointer<QMessageBox> box =
            new QMessageBox(QMessageBox::Question, dialogTitle(), QString::fromStdString(text),
                            buttons, QApplication::activeWindow());
        box->setTextFormat(Qt::PlainText);  // texts from peers and the broker are never markup
        dropMaximiseButton(box);
        box->setDefaultButton(defaultButton);
        box->exec();
        // The pointer is null if the parent took the box with it during exec(); reading the button
        // or deleting the box again would then touch freed memory.
        if (box) {
            result = modalResult(box->standardButton(box->clickedButton()));
            delete box;
        }
    });
    return result;
}

// Shared between a waiting showInfoBox caller and its box, which may outlive the call.
struct InfoBoxState {
    std::mutex lock;
    std::condition_variable changed;
    bool closed = false;  // guarded by lock
    // Runs on finished and again on destroyed; the second call changes nothing. The lock is
    // released before notifying so that a woken waiter can take it at once.
    void markClosed() {
        {
            std::scoped_lock guard(lock);
            closed = true;
        }
        changed.notify_all();
    }
};

}  // namespace

// Stacks three rows: the wait text, the status with the busy indicator, and the Cancel button. The
// outer rows have fixed heights and the middle one stretches over the rest.
ProgressWindow::ProgressWindow(QWidget* parent) : QDialog(parent) {
    setWindowTitle("Connecting...");
    setFixedSize(300, 240);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(0xF5, 0xF5, 0xF5));  // whitesmoke
    setPalette(pal);
    setAutoFillBackground(true);

    waitRow = new QWidget(this);
    waitLabel = new QLabel("Establishing handshake.   Please wait...", waitRow);
    waitLabel->setAlignment(Qt::AlignCenter);
    waitLabel->setWordWrap(false);
    waitLabel->setTextFormat(Qt::PlainText);  // the nickname comes from outside
    auto* row1 = new QHBoxLayout(waitRow);
    row1->addWidget(waitLabel);

    statusRow = new QWidget(this);
    statusLabel = new QLabel(statusRow);
    QFont statusFont = statusLabel->font();
    statusFont.setPointSize(14);
    statusLabel->setFont(statusFont);
    statusLabel->setAlignment(Qt::AlignCenter);
    busyIndicator = new BusyIndicator(statusRow);
    auto* middle = new QVBoxLayout(statusRow);
    middle->addWidget(statusLabel);
    middle->addWidget(busyIndicator, 1, Qt::AlignCenter);

    buttonRow = new QWidget(this);
    cancelButton = new QPushButton("Cancel", buttonRow);
    auto* row3 = new QHBoxLayout(buttonRow);
    row3->addStretch();
    row3->addWidget(cancelButton);
    row3->addStretch();

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(waitRow);
    column->addWidget(statusRow, 1);
    column->addWidget(buttonRow);
    waitRow->setFixedHeight(kLayout1DesignHeight);
    buttonRow->setFixedHeight(kLayout3DesignHeight);

    connect(cancelButton, &QPushButton::clicked, this, &ProgressWindow::onCancelClicked);

    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        move(screen->geometry().topLeft() + QPoint(3, 3));
    }
}

// Writes three lines, for example the wait text, "(host 42)" and the nickname; an empty repeaterId
// leaves just "(host)". The title changes only when reconnecting is true, and a later call with
// false does not restore it.
void ProgressWindow::setSessionTexts(const std::string& address, const std::string& repeaterId,
                                     const std::string& nickname, bool reconnecting) {
    std::string where = address;
    if (!repeaterId.empty()) where += " " + repeaterId;
    waitLabel->setText(QString("Establishing handshake.   Please wait...") + "\n(" +
                       QString::fromStdString(where) + ")\n" + QString::fromStdString(nickname));
    if (reconnecting) setWindowTitle("Reconnecting... ");
}

ProgressWindow::~ProgressWindow() {
    try {
        util::logLine('d', "StatusWindow", "destroyed");
    } catch (...) {
        // A destructor must not throw; a log that cannot be written is not worth more.
    }
}

// Hiding the stopped indicator also takes it out of the layout, so the status text gets its space.
void ProgressWindow::setBusy(bool start) {
    busyIndicator->setRunning(start);
    busyIndicator->setVisible(start);
}

void ProgressWindow::moveBusyIndicatorToTop() {
    statusRow->layout()->setAlignment(busyIndicator, Qt::AlignTop | Qt::AlignHCenter);
}

// aborted is set before close() leads to closed being set, so code that sees closed can already
// tell a cancel from a plain close by the title bar, which sets closed alone.
void ProgressWindow::onCancelClicked() {
    aborted = true;
    close();
}

// Gives the outer rows a share of the height but never less than their design heights. At 240 the
// wait row gets 60 and the button row 48, leaving 132 for the status.
void ProgressWindow::showEvent(QShowEvent* event) {
    // The Cancel button is centred by the stretches around it.
    const int client = height();
    waitRow->setFixedHeight(std::max(kLayout1DesignHeight, client / 4));
    buttonRow->setFixedHeight(std::max(kLayout3DesignHeight, client / 5));
    QDialog::showEvent(event);
}

void ProgressWindow::closeEvent(QCloseEvent* event) {
    closed = true;
    QDialog::closeEvent(event);
}

// QDialog would answer a plain Escape with reject(), which leaves aborted unset; going through
// onCancelClicked makes the key equal to the Cancel button.
void ProgressWindow::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        onCancelClicked();
        return;
    }
    QDialog::keyPressEvent(event);
}

// Does not close a question or text box that is already open; its exec() still runs until the box
// ends.
void setApplicationTerminating(bool terminating) { g_terminating = terminating; }

bool applicationTerminating() { return g_terminating; }

int openInfoBoxes() { return g_openInfoBoxes; }

// A timeout of 0 or less waits until the box is closed. When a positive timeout runs out only the
// caller goes on; the box stays open, which is why the state is shared and not on the stack.
void showInfoBox(const std::string& text, int timeout) {
    if (g_terminating || qApp == nullptr) return;
    g_dialogOpened = true;
    const auto start = std::chrono::steady_clock::now();
    auto state = std::make_shared<InfoBoxState>();
    QtDispatcher::syncOn(qApp, [&text, state] {
        // Not exec(): the box must not block the UI thread.
        auto* box = new QMessageBox(QMessageBox::Information, dialogTitle(),
                                    QString::fromStdString(text), QMessageBox::Ok);
        box->setTextFormat(Qt::PlainText);  // texts from peers and the broker are never markup
        dropMaximiseButton(box);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowModality(Qt::ApplicationModal);
        QObject::connect(box, &QMessageBox::finished, box, [state] { state->markClosed(); });
        // Also releases the waiter when the box is destroyed without having finished.
        QObject::connect(box, &QObject::destroyed, qApp, [state] {
            state->markClosed();
            --g_openInfoBoxes;
        });
        ++g_openInfoBoxes;
        box->show();
    });
    // Waiting here on the UI thread would stop the very events that let the user close the box.
    if (onUiThread()) return;

    std::unique_lock guard(state->lock);
    while (!state->closed && !g_terminating) {
        // Nothing signals the condition when g_terminating is set, so the wait is cut into slices
        // of at most 200 ms to notice it.
        auto step = std::chrono::milliseconds(200);
        if (timeout > 0) {
            const auto left =
                start + std::chrono::milliseconds(timeout) - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) break;
            // The cast rounds down, so 0.4 ms left would become a zero wait and spin; the extra
            // millisecond prevents that. A timeout of 500 waits about 200, 200 and 101 ms.
            step = std::min(step, std::chrono::duration_cast<std::chrono::milliseconds>(left) +
                                      std::chrono::milliseconds(1));
        }
        state->changed.wait_for(guard, step);
    }
}

// Only a defaultFlag of exactly 1 preselects Yes; any other value preselects No.
int askYesNo(const std::string& text, int defaultFlag, bool withCancel) {
    QMessageBox::StandardButtons buttons = QMessageBox::Yes | QMessageBox::No;
    if (withCancel) buttons |= QMessageBox::Cancel;
    return askQuestion(text, buttons, defaultFlag == 1 ? QMessageBox::Yes : QMessageBox::No);
}

int askYesNoAll(const std::string& text, int defaultFlag) {
    const QMessageBox::StandardButtons buttons = QMessageBox::Yes | QMessageBox::No |
                                                 QMessageBox::Cancel | QMessageBox::NoToAll |
                                                 QMessageBox::YesToAll;
    return askQuestion(text, buttons, defaultFlag == 1 ? QMessageBox::Yes : QMessageBox::No);
}

// text is both the suggested value and the result. It is overwritten only on OK, so after false it
// still holds what the caller passed.
bool askText(const std::string& caption, const std::string& prompt, std::string& text) {
    if (g_terminating || qApp == nullptr) return false;
    g_dialogOpened = true;
    bool confirmed = false;
    QtDispatcher::syncOn(qApp, [&] {
        QPointer<QInputDialog> dialog = new QInputDialog(QApplication::activeWindow());
        dialog->setWindowTitle(caption.empty() ? QString("Question")
                                               : QString::fromStdString(caption));
        dialog->setInputMode(QInputDialog::TextInput);
        dropMaximiseButton(dialog);
        dialog->setLabelText(QString::fromStdString(prompt));
        dialog->setTextValue(QString::fromStdString(text));
        const int answer = dialog->exec();
        if (dialog) {
            confirmed = answer == QDialog::Accepted;
            if (confirmed) text = dialog->textValue().toStdString();
            delete dialog;
        }
    });
    return confirmed;
}

// The queued call runs once control returns to the event loop, after the current handler has
// finished. With control as the context, the call is dropped if the widget is destroyed first.
void setFocusLater(QWidget* control) {
    if (control == nullptr) return;
    QMetaObject::invokeMethod(
        control, [control] { control->setFocus(); }, Qt::QueuedConnection);
}

// Reads and clears in one atomic step, so a mark set by another thread in between cannot be lost.
bool takeDialogOpenedMark() { return g_dialogOpened.exchange(false); }

// Events are handled during the wait, so other handlers can run, and even destroy things, before
// it returns; callers must check their state again afterwards, as onRefreshIdClicked does with
// m_destroyed. When idle, 60 ms passes as sleeps of about 25, 25 and 10.
void waitMs(int ms) {
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        const int step = static_cast<int>(std::min<qint64>(25, deadline.remainingTime()));
        QCoreApplication::processEvents(QEventLoop::AllEvents, step);
        QThread::msleep(static_cast<unsigned long>(std::max(0, step)));
    }
}

// Keeps only the window type bits and rebuilds the hints, so other flags set earlier are lost.
// Call it before show(): setWindowFlags hides a visible window.
void dropMaximiseButton(QWidget* window, bool minimise) {
    // CustomizeWindowHint makes the window manager show only the buttons named here.
    Qt::WindowFlags flags = (window->windowFlags() & Qt::WindowType_Mask) |
                            Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                            Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    if (minimise) flags |= Qt::WindowMinimizeButtonHint;
    window->setWindowFlags(flags);
}

// Centres on the whole primary screen, including space taken by panels. A 300 by 240 window on
// 1920 by 1080 lands at offset 810, 420.
void centerOnScreen(QWidget* window) {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (window == nullptr || screen == nullptr) return;
    const QRect area = screen->geometry();
    const QSize size = window->frameGeometry().size();
    window->move(area.x() + (area.width() - size.width()) / 2,
                 area.y() + (area.height() - size.height()) / 2);
}
