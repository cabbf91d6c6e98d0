// The progress window a remote-screen session shows while it connects, and the dialog routines
// every window shares: information box, Yes/No questions, one-field input, delayed focus.
// ProgressWindow lives on the UI thread; its flags are read by the owning session's task. The
// dialog routines may be called from any thread: the dialog always runs on the UI thread.
#pragma once

#include <QDialog>
#include <atomic>
#include <string>

class BusyIndicator;
class QLabel;
class QPushButton;
class QWidget;

// Modal results of the question dialogs.
inline constexpr int kMrCancel = 2;
inline constexpr int kMrYes = 6;
inline constexpr int kMrNo = 7;
inline constexpr int kMrNoToAll = 13;
inline constexpr int kMrYesToAll = 14;
inline constexpr int kMrNoAnswer = -99;  // no dialog was shown (the program is ending)

class ProgressWindow : public QDialog {
    Q_OBJECT
public:
    explicit ProgressWindow(QWidget* parent = nullptr);
    ~ProgressWindow() override;

    // Shows or hides the turning busy indicator.
    void setBusy(bool start);
    // Moves the busy indicator to the top of its area.
    void moveBusyIndicatorToTop();
    // The session's texts: the wait label gets, on lines of their own, the address with the
    // repeater ID (when there is one) in brackets and the partner's nickname; a reconnect
    // attempt's caption is "Reconnecting... ".
    void setSessionTexts(const std::string& address, const std::string& repeaterId,
                         const std::string& nickname, bool reconnecting);

    QWidget* waitRow;
    QLabel* waitLabel;
    QWidget* statusRow;
    QLabel* statusLabel;
    BusyIndicator* busyIndicator;
    QWidget* buttonRow;
    QPushButton* cancelButton;

    // Read by the owning session's task, hence atomic.
    std::atomic<bool> closed{false};  // the window has closed
    std::atomic<bool> closeAsked{false};
    std::atomic<bool> aborted{false};      // the user pressed Cancel
    std::atomic<bool> showAborted{true};  // cleared by a session that ends with an error

    void onCancelClicked();

protected:
    void showEvent(QShowEvent* event) override;    // handleShow
    void closeEvent(QCloseEvent* event) override;  // handleClose
    // Escape acts as Cancel (QDialog's own reject() also runs on every close).
    void keyPressEvent(QKeyEvent* event) override;
};

// Program-wide "the application is terminating" state: once set, showInfoBox does nothing, the
// questions answer kMrNoAnswer and askText answers false, and waiting callers return.
void setApplicationTerminating(bool terminating);
bool applicationTerminating();

// Shows an information box with OK. The UI thread returns at once (the box does not block
// it); any other caller waits until the box is closed, the application starts terminating,
// or - when timeout is positive - timeout milliseconds have passed.
void showInfoBox(const std::string& text, int timeout = 0);
// Information boxes shown and not yet closed.
int openInfoBoxes();
// Yes and No (plus Cancel with withCancel); the default button is Yes when defaultFlag is 1,
// else No. Blocks the caller until answered; returns kMrYes, kMrNo or kMrCancel.
int askYesNo(const std::string& text, int defaultFlag, bool withCancel = false);
// Yes, No, Cancel, No to all, Yes to all; default Yes when defaultFlag is 1, else No.
int askYesNoAll(const std::string& text, int defaultFlag);
// One-field input prefilled with text; caption "Question" when caption is empty. Blocks the
// caller; on true, text holds the field's text, on false it is unchanged.
bool askText(const std::string& caption, const std::string& prompt, std::string& text);
// Moves the focus to control after the current event handler has finished (used while a
// window is being shown). Dropped when control is destroyed first. Any thread.
void setFocusLater(QWidget* control);

// True when showInfoBox or askText opened a box since the last call; clears the mark. Read by
// the remote-screen window's keyboard handling.
bool takeDialogOpenedMark();

// Waits ms milliseconds in 25 ms steps, processing UI events between steps. UI thread.
void waitMs(int ms);

// Centres the window on the primary screen.
void centerOnScreen(QWidget* window);

// Asks the window manager for a title, a close button and no maximise button: for the
// fixed-size windows and the message boxes, where maximising does nothing. Call before showing.
void dropMaximiseButton(QWidget* window, bool minimise = false);
