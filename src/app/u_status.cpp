/*
 * Provides the message, question and text-input boxes, a few UI helpers and the small connection
 * status window. The box functions hand their work to the UI thread through QtDispatcher and
 * return a neutral result once the application is terminating. Questions and text input run a
 * nested event loop until answered, while mb_info shows its box without blocking the UI thread and
 * makes just other threads wait. Two process-wide atomics tie this together: one stops new boxes
 * and ends waits at shutdown, the other remembers that a box was opened until takeDialogOpenedMark
 * collects it.
 */
#include "app/u_status.h"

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

// Atomic because threads waiting in mb_info poll it while another thread may set it.
std::atomic<bool> g_terminating{false};
std::atomic<bool> g_dialogOpened{false};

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

// Returns kMrNoAnswer when no box could be shown, or when the box was destroyed along with its
// parent while it was open. Callers must treat that value separately from No and Cancel.
int askQuestion(const std::string& text, QMessageBox::StandardButtons buttons,
                QMessageBox::StandardButton defaultButton) {
    if (g_terminating || qApp == nullptr) return kMrNoAnswer;
    int result = kMrNoAnswer;
    QtDispatcher::syncOn(qApp, [&] {
        // Heap-allocated and guarded: the parent window may be destroyed while exec() runs.
        QPointer<QMessageBox> box =
            new QMessageBox(QMessageBox::Question, dialogTitle(), QString::fromStdString(text),
                            buttons, QApplication::activeWindow());
        box->setDefaultButton(defaultButton);
        box->exec();
        // The QPointer is null here if the box was deleted during exec(); result then keeps its
        // initial value and there is nothing left to delete.
        if (box) {
            result = modalResult(box->standardButton(box->clickedButton()));
            delete box;
        }
    });
    return result;
}

// Shared between a waiting mb_info caller and its box, which may outlive the call.
struct InfoBoxState {
    std::mutex lock;
    std::condition_variable changed;
    bool closed = false;  // guarded by lock
    // The flag changes under the lock, so a waiter cannot miss it between testing closed and going
    // to sleep. Notifying after the unlock lets the woken thread take the lock straight away.
    void markClosed() {
        {
            std::scoped_lock guard(lock);
            closed = true;
        }
        changed.notify_all();
    }
};

}  // namespace

TfrmStatus::TfrmStatus(QWidget* parent) : QDialog(parent) {
    setWindowTitle("Connecting...");
    setFixedSize(300, 240);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(0xF5, 0xF5, 0xF5));  // whitesmoke
    setPalette(pal);
    setAutoFillBackground(true);

    Layout1 = new QWidget(this);
    lblWait = new QLabel("Establishing handshake.   Please wait...", Layout1);
    lblWait->setAlignment(Qt::AlignCenter);
    lblWait->setWordWrap(false);
    auto* row1 = new QHBoxLayout(Layout1);
    row1->addWidget(lblWait);

    Layout2 = new QWidget(this);
    lblStatus = new QLabel(Layout2);
    QFont statusFont = lblStatus->font();
    statusFont.setPointSize(14);
    lblStatus->setFont(statusFont);
    lblStatus->setAlignment(Qt::AlignCenter);
    AniIndicator1 = new BusyIndicator(Layout2);
    auto* middle = new QVBoxLayout(Layout2);
    middle->addWidget(lblStatus);
    middle->addWidget(AniIndicator1, 1, Qt::AlignCenter);

    Layout3 = new QWidget(this);
    btnCancel = new QPushButton("Cancel", Layout3);
    auto* row3 = new QHBoxLayout(Layout3);
    row3->addStretch();
    row3->addWidget(btnCancel);
    row3->addStretch();

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(Layout1);
    column->addWidget(Layout2, 1);
    column->addWidget(Layout3);
    Layout1->setFixedHeight(kLayout1DesignHeight);
    Layout3->setFixedHeight(kLayout3DesignHeight);

    connect(btnCancel, &QPushButton::clicked, this, &TfrmStatus::btnCancelClick);

    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        move(screen->geometry().topLeft() + QPoint(3, 3));
    }
}

TfrmStatus::~TfrmStatus() {
    try {
        util::log_line('d', "StatusWindow", "destroyed");
    } catch (...) {
        // A destructor must not throw; a log that cannot be written is not worth more.
    }
}

void TfrmStatus::Animation(bool start) {
    AniIndicator1->setRunning(start);
    AniIndicator1->setVisible(start);
}

void TfrmStatus::Ani2Top() {
    Layout2->layout()->setAlignment(AniIndicator1, Qt::AlignTop | Qt::AlignHCenter);
}

void TfrmStatus::btnCancelClick() {
    // Tells the owner that the user cancelled. Closing the window by its frame sets closed in
    // closeEvent but leaves aborted as it was.
    aborted = true;
    close();
}

void TfrmStatus::showEvent(QShowEvent* event) {
    // The Cancel button is centred by the stretches around it.
    const int client = height();
    Layout1->setFixedHeight(std::max(kLayout1DesignHeight, client / 4));
    Layout3->setFixedHeight(std::max(kLayout3DesignHeight, client / 5));
    QDialog::showEvent(event);
}

void TfrmStatus::closeEvent(QCloseEvent* event) {
    closed = true;
    QDialog::closeEvent(event);
}

void TfrmStatus::keyPressEvent(QKeyEvent* event) {
    // QDialog's own Escape handling would reject the dialog without setting aborted, so the key
    // takes the same path as the Cancel button.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        btnCancelClick();
        return;
    }
    QDialog::keyPressEvent(event);
}

void setApplicationTerminating(bool terminating) { g_terminating = terminating; }

bool applicationTerminating() { return g_terminating; }

// On the UI thread this returns as soon as the box is shown. On another thread it waits until the
// box is closed, the timeout passes or the application terminates; a timeout of 0 or less means no
// limit. After a timeout the box stays on the screen.
void mb_info(const std::string& text, int timeout) {
    if (g_terminating || qApp == nullptr) return;
    g_dialogOpened = true;
    const auto start = std::chrono::steady_clock::now();
    // Shared ownership: after a timeout the caller is gone, yet the box's handlers still write to
    // this state when the user finally closes it.
    auto state = std::make_shared<InfoBoxState>();
    QtDispatcher::syncOn(qApp, [&text, state] {
        // Not exec(): the box must not block the UI thread.
        auto* box = new QMessageBox(QMessageBox::Information, dialogTitle(),
                                    QString::fromStdString(text), QMessageBox::Ok);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowModality(Qt::ApplicationModal);
        QObject::connect(box, &QMessageBox::finished, box, [state] { state->markClosed(); });
        // Covers a box that is destroyed without finishing. After a normal close both signals
        // arrive, and marking twice does no harm.
        QObject::connect(box, &QObject::destroyed, qApp, [state] { state->markClosed(); });
        box->show();
    });
    // Waiting here would block the very thread that has to process the click on OK.
    if (onUiThread()) return;

    std::unique_lock guard(state->lock);
    while (!state->closed && !g_terminating) {
        // Termination does not notify the condition variable, so the wait is cut into slices of at
        // most 200 ms to notice it.
        auto step = std::chrono::milliseconds(200);
        if (timeout > 0) {
            const auto left =
                start + std::chrono::milliseconds(timeout) - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) break;
            // The cast drops fractions: with 0.4 ms left it gives 0, and the loop would spin. The
            // extra millisecond makes that a wait of 1 ms.
            step = std::min(step, std::chrono::duration_cast<std::chrono::milliseconds>(left) +
                                      std::chrono::milliseconds(1));
        }
        state->changed.wait_for(guard, step);
    }
}

// A defaultFlag of 1 preselects Yes; every other value preselects No.
int mb_kerd(const std::string& text, int defaultFlag, bool withCancel) {
    QMessageBox::StandardButtons buttons = QMessageBox::Yes | QMessageBox::No;
    if (withCancel) buttons |= QMessageBox::Cancel;
    return askQuestion(text, buttons, defaultFlag == 1 ? QMessageBox::Yes : QMessageBox::No);
}

int mb_kerd_all(const std::string& text, int defaultFlag) {
    const QMessageBox::StandardButtons buttons = QMessageBox::Yes | QMessageBox::No |
                                                 QMessageBox::Cancel | QMessageBox::NoToAll |
                                                 QMessageBox::YesToAll;
    return askQuestion(text, buttons, defaultFlag == 1 ? QMessageBox::Yes : QMessageBox::No);
}

// text is both the initial value and the result; it changes only when the user confirms.
bool inputKuery(const std::string& caption, const std::string& prompt, std::string& text) {
    if (g_terminating || qApp == nullptr) return false;
    g_dialogOpened = true;
    bool confirmed = false;
    QtDispatcher::syncOn(qApp, [&] {
        QPointer<QInputDialog> dialog = new QInputDialog(QApplication::activeWindow());
        dialog->setWindowTitle(caption.empty() ? QString("Question")
                                               : QString::fromStdString(caption));
        dialog->setInputMode(QInputDialog::TextInput);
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

void DelayedSetFocus(QWidget* control) {
    if (control == nullptr) return;
    // The call is bound to control, so Qt discards it if the widget is destroyed before the queue
    // gets there.
    QMetaObject::invokeMethod(
        control, [control] { control->setFocus(); }, Qt::QueuedConnection);
}

// Reads and clears in one atomic step, so each mark is reported to a single caller.
bool takeDialogOpenedMark() { return g_dialogOpened.exchange(false); }

// Waits while the event loop keeps running. Timers, clicks and broker replies are handled inside
// this call, so callers must expect their own state to change and test it again afterwards.
void wait_ms(int ms) {
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        // Slices of at most 25 ms, cut to what is left: with 10 ms remaining, step is 10.
        const int step = static_cast<int>(std::min<qint64>(25, deadline.remainingTime()));
        QCoreApplication::processEvents(QEventLoop::AllEvents, step);
        QThread::msleep(static_cast<unsigned long>(std::max(0, step)));
    }
}

void centerOnScreen(QWidget* window) {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (window == nullptr || screen == nullptr) return;
    const QRect area = screen->geometry();
    // The frame size includes the title bar and borders, so the window is centred as the user sees
    // it: a 300 wide frame on a 1920 wide screen starts at (1920 - 300) / 2 = 810.
    const QSize size = window->frameGeometry().size();
    window->move(area.x() + (area.width() - size.width()) / 2,
                 area.y() + (area.height() - size.height()) / 2);
}
