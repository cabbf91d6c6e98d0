// The shared dialog routines called from a background task and from the UI thread, and the
// progress window.
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QtTest>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "UiTestHelpers.h"
#include "app/BusyIndicator.h"
#include "app/ProgressWindow.h"

namespace {

// Runs one call on a background thread and records when it has returned.
class Task {
public:
    // The thread starts inside this initialiser, so the closure owns a moved copy of the call and
    // reaches the flag through this. The flag is set only after the call has returned, which makes
    // a false value mean the caller is still blocked. A Task must stay at one address while its
    // thread runs.
    explicit Task(std::function<void()> fn)
        : m_thread([this, fn = std::move(fn)] {
              fn();
              m_done = true;
          }) {}
    bool done() const { return m_done; }

private:
    // Atomic because the background thread writes it while the UI thread polls it. It stands
    // before the thread member so that it is initialised before the new thread can touch it.
    std::atomic<bool> m_done{false};
    std::jthread m_thread;  // last: joined first
};

// Records whether aborted was already set when the window received its close event.
class CloseWatcher : public QObject {
public:
    explicit CloseWatcher(ProgressWindow& window) : m_window(window) {
        // An event filter runs before the window handles the event itself, so the watcher sees the
        // state as it was when the close event arrived, not what a close handler sets afterwards.
        window.installEventFilter(this);
    }
    bool sawClose = false;
    bool abortedAtClose = false;

protected:
    // Copies the abort flag at the moment of closing; reading it after the click could not tell
    // which came first.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == &m_window && event->type() == QEvent::Close) {
            sawClose = true;
            abortedAtClose = m_window.aborted;
        }
        // False passes the event on, so watching does not keep the window from closing.
        return false;
    }

private:
    ProgressWindow& m_window;  // not owned; outlives the watcher
};

// Zero is QMessageBox::NoButton, so it cannot collide with a real button in the same column.
constexpr int kEscape = 0;  // answer column: press Escape instead of a button

}  // namespace

// The tests share process-wide state: the terminating flag, the dialog-opened mark and whichever
// modal box is open. A test may leave these changed, because cleanup resets them.
class DialogsTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { QGuiApplication::setApplicationDisplayName("Lumora"); }
    // Qt Test runs this after each test function and each data row, also after a failed check.
    // Boxes left open on purpose are closed here, the terminating flag is cleared so that later
    // dialogs appear again, and the mark is taken so that the next test starts without it.
    void cleanup() {
        ui_test::closeModals();
        setApplicationTerminating(false);
        takeDialogOpenedMark();
    }

    // A row gives the arguments, the exact button set and default expected, the answer, and the
    // number the call must return. The results are not Qt's button values: Yes is 6, No 7, Cancel
    // 2, No to all 13 and Yes to all 14. A default flag of 0 preselects No, 1 preselects Yes.
    void questionBlocksBackgroundCallerUntilAnswered_data() {
        QTest::addColumn<bool>("all");
        QTest::addColumn<int>("defaultFlag");
        QTest::addColumn<bool>("withCancel");
        QTest::addColumn<int>("buttons");
        QTest::addColumn<int>("defaultButton");
        QTest::addColumn<int>("answer");
        QTest::addColumn<int>("result");
        const int yesNo = QMessageBox::Yes | QMessageBox::No;
        const int yesNoCancel = yesNo | QMessageBox::Cancel;
        // The five-button question has Cancel in its set although the withCancel column is false;
        // that column is passed to askYesNo only.
        const int all = yesNoCancel | QMessageBox::NoToAll | QMessageBox::YesToAll;
        QTest::newRow("askYesNo default No, Yes")
            << false << 0 << false << yesNo << int(QMessageBox::No) << int(QMessageBox::Yes) << 6;
        QTest::newRow("askYesNo default Yes, No")
            << false << 1 << false << yesNo << int(QMessageBox::Yes) << int(QMessageBox::No) << 7;
        // Without a Cancel button Escape counts as No, giving 7 even though Yes is the default.
        // The next row adds Cancel, and the same key gives 2.
        QTest::newRow("askYesNo Escape answers No")
            << false << 1 << false << yesNo << int(QMessageBox::Yes) << kEscape << 7;
        QTest::newRow("askYesNo with Cancel, Escape")
            << false << 0 << true << yesNoCancel << int(QMessageBox::No) << kEscape << 2;
        QTest::newRow("all default No, No to all")
            << true << 0 << false << all << int(QMessageBox::No) << int(QMessageBox::NoToAll) << 13;
        QTest::newRow("all default Yes, Yes to all")
            << true << 1 << false << all << int(QMessageBox::Yes) << int(QMessageBox::YesToAll)
            << 14;
        QTest::newRow("all Escape cancels")
            << true << 1 << false << all << int(QMessageBox::Yes) << kEscape << 2;
    }

    // The background task calls the question and blocks. The box opens on this thread, where the
    // timer callback records its looks, checks that the task is still waiting and then answers.
    // The recorded values are compared only after the task has finished.
    void questionBlocksBackgroundCallerUntilAnswered() {
        QFETCH(bool, all);
        QFETCH(int, defaultFlag);
        QFETCH(bool, withCancel);
        QFETCH(int, buttons);
        QFETCH(int, defaultButton);
        QFETCH(int, answer);
        QFETCH(int, result);

        // The dialog runs in exec() on this thread, so it is answered from a timer.
        QString text;
        // The starting values differ from what is expected, so a callback that never ran fails the
        // checks below.
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        int shownButtons = 0;
        bool defaultMatches = false;
        bool waitingWhileShown = false;
        std::atomic<int> answered{-1};
        // Declared after the answer variable, so it is destroyed, and its thread joined, before
        // the variable that thread writes to. It is still empty when the callback is set up and is
        // filled before the event loop runs again.
        std::unique_ptr<Task> task;
        ui_test::answerWhenShown<QMessageBox>([&](QMessageBox* box) {
            text = box->text();
            icon = box->icon();
            shownButtons = int(box->standardButtons());
            defaultMatches =
                box->defaultButton() == box->button(QMessageBox::StandardButton(defaultButton));
            // Gives a caller that wrongly does not wait time to return. The flag must be sampled
            // before the click, since the answer releases the task.
            QTest::qWait(50);
            waitingWhileShown = !task->done();
            if (answer == kEscape) {
                QTest::keyClick(box, Qt::Key_Escape);
            } else {
                box->button(QMessageBox::StandardButton(answer))->click();
            }
        });
        task = std::make_unique<Task>([&] {
            answered = all ? askYesNoAll("Overwrite the file?", defaultFlag)
                           : askYesNo("Overwrite the file?", defaultFlag, withCancel);
        });
        // The polling macro runs the event loop between checks; without it neither the box nor the
        // answering timer would get its turn on this thread.
        QTRY_VERIFY(task->done());
        QCOMPARE(text, QString("Overwrite the file?"));
        QCOMPARE(icon, QMessageBox::Question);
        QCOMPARE(shownButtons, buttons);
        QVERIFY(defaultMatches);
        QVERIFY(waitingWhileShown);
        QCOMPARE(answered.load(), result);
    }

    // Here the call itself holds the thread until the box is answered, so the answer has to be
    // arranged before asking.
    void questionOnUiThreadRunsModalDialog() {
        ui_test::answerWhenShown<QMessageBox>(
            [](QMessageBox* box) { box->button(QMessageBox::Yes)->click(); });
        QCOMPARE(askYesNo("Close the connection?", 0, false), 6);
    }

    void infoBlocksBackgroundCallerUntilClosed() {
        Task task([] { showInfoBox("Transfer finished."); });
        QMessageBox* box = ui_test::waitForModal<QMessageBox>();
        QVERIFY(box != nullptr);
        QCOMPARE(box->text(), QString("Transfer finished."));
        QCOMPARE(box->icon(), QMessageBox::Information);
        QTest::qWait(300);  // longer than one 200 ms step of the waiting caller
        QVERIFY(!task.done());
        box->button(QMessageBox::Ok)->click();
        QTRY_VERIFY(task.done());
        // Taking the mark also clears it: the first call reports the dialog, the second finds
        // nothing.
        QVERIFY(takeDialogOpenedMark());
        QVERIFY(!takeDialogOpenedMark());
    }

    // Broker and partner texts reach these boxes: markup in them is shown, not applied.
    void boxesShowMarkupLiterally() {
        const QString text = "<b>x</b> & <i>y</i>";
        // Called on the UI thread, this returns with the box still open, so it can be inspected
        // directly. It is closed before the loop, leaving only the question to be answered.
        showInfoBox(text.toStdString());
        auto* info = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        QVERIFY(info != nullptr);
        QCOMPARE(info->text(), text);
        QCOMPARE(info->textFormat(), Qt::PlainText);
        info->close();
        for (const bool all : {false, true}) {
            QString shown;
            // Starts as AutoText, under which Qt would render this string as rich text, so the
            // later check needs the box to have been set to plain text.
            Qt::TextFormat format = Qt::AutoText;
            ui_test::answerWhenShown<QMessageBox>([&shown, &format](QMessageBox* box) {
                shown = box->text();
                format = box->textFormat();
                box->button(QMessageBox::No)->click();
            });
            const std::string asked = text.toStdString();
            QCOMPARE(all ? askYesNoAll(asked, 0) : askYesNo(asked, 0), 7);
            QCOMPARE(shown, text);
            QCOMPARE(format, Qt::PlainText);
        }
    }

    // The 300 ms limit frees the caller only; the box is still the active modal widget afterwards
    // and is closed by cleanup.
    void infoTimeOutReleasesCallerWhileBoxStaysOpen() {
        Task task([] { showInfoBox("Partner is busy.", 300); });
        QVERIFY(ui_test::waitForModal<QMessageBox>() != nullptr);
        QTRY_VERIFY_WITH_TIMEOUT(task.done(), 5000);
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        QVERIFY(box != nullptr);
        QCOMPARE(box->text(), QString("Partner is busy."));
    }

    void infoOnUiThreadReturnsAtOnceWithBoxOpen() {
        showInfoBox("Saved.");
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        QVERIFY(box != nullptr);
        QCOMPARE(box->text(), QString("Saved."));
        QVERIFY(box->isVisible());
    }

    // No time limit is passed and nobody closes the box, so the terminating flag is what lets the
    // caller go. It is set only once the box is up, to be sure the caller was already waiting.
    void terminatingReleasesWaitingInfoCaller() {
        Task task([] { showInfoBox("Still there?"); });
        QVERIFY(ui_test::waitForModal<QMessageBox>() != nullptr);
        setApplicationTerminating(true);
        QTRY_VERIFY(task.done());
    }

    void terminatingShowsNoDialog() {
        setApplicationTerminating(true);
        // These start at values the calls must overwrite: the question has to give kMrNoAnswer
        // rather than No, and the text prompt has to report false.
        std::atomic<int> question{0};
        std::atomic<bool> confirmed{true};
        std::string text = "unchanged";
        Task task([&] {
            showInfoBox("Bye.");
            question = askYesNo("Really?", 1, true);
            confirmed = askText("", "Name:", text);
        });
        QTRY_VERIFY(task.done());
        QCOMPARE(question.load(), kMrNoAnswer);
        QVERIFY(!confirmed);
        QCOMPARE(text, std::string("unchanged"));
        QCOMPARE(QApplication::activeModalWidget(), nullptr);
        QVERIFY(!takeDialogOpenedMark());
    }

    // An empty title argument falls back to "Question". The string is a plain one shared with the
    // task, and reading it here is sound only after done() reports true.
    void askTextReturnsTheEnteredText() {
        std::string text = "old name";
        QString title, label, prefilled;
        ui_test::answerWhenShown<QInputDialog>([&](QInputDialog* dialog) {
            title = dialog->windowTitle();
            label = dialog->labelText();
            prefilled = dialog->textValue();
            dialog->setTextValue("reports 2024");
            dialog->accept();
        });
        std::atomic<bool> confirmed{false};
        Task task([&] { confirmed = askText("", "New folder name:", text); });
        QTRY_VERIFY(task.done());
        QCOMPARE(title, QString("Question"));
        QCOMPARE(label, QString("New folder name:"));
        QCOMPARE(prefilled, QString("old name"));
        QVERIFY(confirmed);
        QCOMPARE(text, std::string("reports 2024"));
        QVERIFY(takeDialogOpenedMark());
    }

    void askTextCancelKeepsText() {
        std::string text = "old name";
        QString title;
        ui_test::answerWhenShown<QInputDialog>([&](QInputDialog* dialog) {
            title = dialog->windowTitle();
            // Text is changed before Escape to show that a cancelled edit is dropped rather than
            // copied back.
            dialog->setTextValue("something else");
            QTest::keyClick(dialog, Qt::Key_Escape);
        });
        std::atomic<bool> confirmed{true};
        Task task([&] { confirmed = askText("Rename", "Name:", text); });
        QTRY_VERIFY(task.done());
        QCOMPARE(title, QString("Rename"));
        QVERIFY(!confirmed);
        QCOMPARE(text, std::string("old name"));
    }

    void delayedSetFocusWaitsForTheCurrentHandler() {
        QWidget window;
        auto* first = new QPushButton("first", &window);
        auto* second = new QPushButton("second", &window);
        first->move(0, 0);
        second->move(0, 40);
        window.show();
        // Keyboard focus belongs to the active window, so the focus checks mean nothing before
        // activation.
        QVERIFY(QTest::qWaitForWindowActive(&window));
        first->setFocus();
        setFocusLater(second);
        QCOMPARE(QApplication::focusWidget(), first);  // not yet: the handler is still running
        QTRY_COMPARE(QApplication::focusWidget(), second);
    }

    void statusCancelSetsAbortedBeforeClosing() {
        ProgressWindow window;
        // Declared after the window, so the watcher goes first and its reference stays valid.
        CloseWatcher watcher(window);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTest::mouseClick(window.cancelButton, Qt::LeftButton);
        QVERIFY(watcher.sawClose);
        QVERIFY(watcher.abortedAtClose);
        QVERIFY(window.aborted);
        QVERIFY(window.closed);
        QVERIFY(!window.isVisible());
    }

    // Escape in the window counts as the user cancelling, whereas close() called from code sets
    // closed but leaves aborted false. Code that must tell the two apart has to read aborted, as
    // closed is true in both cases.
    void statusEscapeCancelsAndOwnerCloseDoesNot() {
        ProgressWindow escaped;
        escaped.show();
        QVERIFY(QTest::qWaitForWindowExposed(&escaped));
        QTest::keyClick(&escaped, Qt::Key_Escape);
        QVERIFY(escaped.aborted);
        QVERIFY(escaped.closed);

        ProgressWindow finished;
        finished.show();
        QVERIFY(QTest::qWaitForWindowExposed(&finished));
        finished.close();  // the session got its first frame
        QVERIFY(finished.closed);
        QVERIFY(!finished.aborted);
        QVERIFY(finished.showAborted);
    }

    // The session's wait text names where it connects and to whom; a reconnect attempt says
    // so in the caption. Without a repeater ID the address stands alone in the brackets.
    void statusWindowSessionTexts() {
        ProgressWindow first;
        first.setSessionTexts("relay.example", "123456789", "Anna <b>", false);
        QCOMPARE(first.waitLabel->text(), QString("Establishing handshake.   Please wait...\n"
                                                  "(relay.example 123456789)\nAnna <b>"));
        QCOMPARE(first.waitLabel->textFormat(), Qt::PlainText);
        QCOMPARE(first.windowTitle(), QString("Connecting..."));
        ProgressWindow again;
        again.setSessionTexts("10.0.0.5", "", "", true);
        QCOMPARE(again.waitLabel->text(),
                 QString("Establishing handshake.   Please wait...\n(10.0.0.5)\n"));
        QCOMPARE(again.windowTitle(), QString("Reconnecting... "));
    }

    void statusWindowLayoutAndScreenshot() {
        ProgressWindow window;
        QCOMPARE(window.windowTitle(), QString("Connecting..."));
        QCOMPARE(window.waitLabel->text(), QString("Establishing handshake.   Please wait..."));
        QCOMPARE(window.statusLabel->text(), QString());
        window.statusLabel->setText("Connecting to repeater");
        // Set before showing; visibility is checked only after exposure, because a child does not
        // count as visible while its window is hidden.
        window.setBusy(true);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(window.size(), QSize(300, 240));
        QVERIFY(window.busyIndicator->isVisible());
        QVERIFY(window.busyIndicator->isRunning());
        // Cancel is centred horizontally.
        const QRect cancel = window.cancelButton->geometry();
        // One pixel of slack covers integer rounding: a 100 pixel button at x 100 has its centre
        // at (100 + 199) / 2 = 149, while half of a 300 pixel row is 150.
        QVERIFY(qAbs(cancel.center().x() - window.buttonRow->width() / 2) <= 1);
        // The rows need at least 60 and 48 of the 240 pixels; these are lower bounds, not exact
        // heights.
        QVERIFY(window.waitRow->height() >= 240 / 4);
        QVERIFY(window.buttonRow->height() >= 240 / 5);
        QTest::qWait(100);  // let the indicator turn a few steps for the picture
        QVERIFY(ui_test::saveScreenshot(window, "status_window"));
        window.setBusy(false);
        QVERIFY(!window.busyIndicator->isVisible());
        QVERIFY(!window.busyIndicator->isRunning());
    }
};

// Creates the QApplication before running the slots. The moc include after it is needed because
// the Q_OBJECT class is defined in a source file.
QTEST_MAIN(DialogsTest)
#include "DialogsTest.moc"
