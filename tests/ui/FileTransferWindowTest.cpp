// The file-transfer window on a private Xvfb (xcb platform). Without a session the protocol's
// reports are handed to the window directly, with fixed remote listings: listing, sorting,
// marking, the keyboard, drops and the copy run's questions. Against x11vnc with
// -ultrafilexfer (drive C: is its own file system) the window is opened from the remote-screen
// window's menu and copies files both ways, with the progress shown while they travel.
// Screenshots are kept under the build folder.
#include <QApplication>
#include <QComboBox>
#include <QDropEvent>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QTableView>
#include <QTimer>
#include <QUrl>
#include <QtTest>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "UiTestHelpers.h"
#include "app/FileTransferWindow.h"
#include "app/ProgressWindow.h"
#include "app/QtDispatcher.h"
#include "app/RemoteScreenWindow.h"
#include "app/SessionEndedNotice.h"
#include "core/transfer/FileTransfer.h"
#include "core/util/Clock.h"
#include "core/viewer/Session.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"
#include "support/X11vncServer.h"
#include "support/XvfbDisplay.h"

namespace fs = std::filesystem;
using app::FileTransferWindow;
using testing_support::FakeClock;
using testing_support::TempDir;
using testing_support::XvfbDisplay;

namespace {

QString rowNames(const transfer::FilePane& pane) {
    QStringList names;
    for (const transfer::FileRow& r : pane.rows()) names << QString::fromStdString(r.name);
    return names.join(' ');
}

// x11vnc's drive C: is the root of its file system.
std::string remotePath(const fs::path& local) {
    std::string text = "C:" + local.string() + "/";
    for (char& c : text)
        if (c == '/') c = '\\';
    return text;
}

// The window as the remote-screen window builds it, with recorded session hooks.
struct Fixture {
    QtDispatcher ui;
    FakeClock clock;
    transfer::FileTransfer ft{ui, clock};
    TempDir home;
    TempDir local;
    std::vector<bool> visibleCalls;
    int fullUpdates = 0;
    QPointer<FileTransferWindow> w;

    Fixture() {
        fs::create_directory(local.path() / "docs");
        testing_support::writeFile(local.path() / "report.txt", std::string(2048, 'r'));
        testing_support::writeFile(local.path() / "Readme.md", "hello");
        testing_support::writeFile(local.path() / "zeta.bin", std::string(10, 'z'));
        ft.rememberedLocalFolder = local.str();
        FileTransferWindow::SessionHooks hooks;
        hooks.setVisible = [this](bool v) { visibleCalls.push_back(v); };
        hooks.requestFullUpdate = [this] { ++fullUpdates; };
        w = new FileTransferWindow(nullptr, ft, std::move(hooks), clock, home.path().string());
        w->show();
    }
    ~Fixture() { delete w.data(); }

    // The peer's drive list and a listing of C:\Data\ with ".." and a clash with the local
    // report.txt.
    void listRemote() {
        w->permissionAnswered(true);
        w->remoteDrives("A:fC:lD:c");
        w->remoteFolderName("C:\\Data");
        w->remoteListing({{"..", true, 0, 0}, {"Backup", true, 0, 45000.5}},
                         {{"report.txt", false, 1234567, 45001.25},
                          {"archive.zip", false, 99, 45002.0},
                          {"Recent.log", false, 5, 45003.0}});
    }
};

void sendKey(QWidget* target, Qt::Key key, const QString& text = {},
             Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
    QApplication::sendEvent(target, &press);
}

// Gives a pane the focus. Qt delivers the focus event only while the window is active, which
// the window manager decides in its own time, so the event is also sent directly: the window
// makes a pane active when it gets the focus.
void focusPane(QWidget* view) {
    view->setFocus();
    QFocusEvent in(QEvent::FocusIn, Qt::OtherFocusReason);
    QApplication::sendEvent(view, &in);
}

void dropOn(QWidget* viewport, QMimeData* mime) {
    const QPointF at(20, 20);
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &enter);
    QDropEvent drop(at, Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &drop);
}

}  // namespace

class FileTransferWindowTest : public QObject {
    Q_OBJECT
private slots:
    void cleanup() { ui_test::closeModals(); }

    void opensWithBothPanesListed() {
        Fixture f;
        FileTransferWindow& w = *f.w;
        QCOMPARE(w.statusLabel()->text(), QString("Connecting. Please Wait..."));
        QVERIFY(!w.copyButton()->isEnabled());
        QVERIFY(w.stopButton()->isVisible());
        QCOMPARE(f.ft.rememberedLocalFolder, std::string());  // taken by the opening
        QCOMPARE(w.drives(true)->currentIndex(), -1);
        QCOMPARE(w.pathEdit(true)->text(), QString::fromStdString(f.local.str()));
        QCOMPARE(rowNames(w.localPane()), QString(".. docs Readme.md report.txt zeta.bin"));
        QCOMPARE(w.countEdit(true)->text(), QString("> 5 File(s)/Folder(s)"));
        QVERIFY(!f.visibleCalls.empty() && f.visibleCalls.back());

        f.listRemote();
        QVERIFY(w.copyButton()->isEnabled());
        QVERIFY(!w.stopButton()->isVisible());
        QStringList drives;
        for (int i = 0; i < w.drives(false)->count(); ++i) drives << w.drives(false)->itemText(i);
        QCOMPARE(drives, QStringList({"[ A: ] -  Floppy", "[ C: ] - Local Disk", "[ D: ] - CD-ROM",
                                      "[ My Documents ]", "[ Desktop ]"}));
        QCOMPARE(w.drives(false)->currentIndex(), 1);
        QCOMPARE(w.pathEdit(false)->text(), QString("C:\\Data\\"));
        QCOMPARE(rowNames(w.remotePane()), QString(".. Backup archive.zip Recent.log report.txt"));
        QAbstractItemModel* model = w.view(false)->model();
        QCOMPARE(model->headerData(1, Qt::Horizontal).toString(), QString("△ Name"));
        QCOMPARE(model->index(1, 2).data().toString(), QString("Folder"));
        QCOMPARE(model->index(4, 2).data().toString(), QString("1.177 MB"));
        QCOMPARE(model->index(4, 3).data().toString(), QString("2023/03/16 06:00"));

        // A drive root hides the peer's "..".
        w.remoteFolderName("C:\\");
        w.remoteListing({{"..", true, 0, 0}, {"Data", true, 0, 0}}, {});
        QCOMPARE(rowNames(w.remotePane()), QString("Data"));
        f.listRemote();

        w.resize(900, 600);
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QVERIFY(ui_test::saveScreenshot(w, "filetransfer_panes"));

        // In the open drive list a typed letter chooses that drive and closes the list; paging
        // keys and other characters do nothing.
        QComboBox* remoteDrives = w.drives(false);
        remoteDrives->showPopup();
        QVERIFY(remoteDrives->view()->isVisible());
        sendKey(remoteDrives->view(), Qt::Key_PageDown);
        sendKey(remoteDrives->view(), Qt::Key_1, "1");
        QCOMPARE(remoteDrives->currentIndex(), 1);
        sendKey(remoteDrives->view(), Qt::Key_D, "d");
        QCOMPARE(remoteDrives->currentText(), QString("[ D: ] - CD-ROM"));
        QTRY_VERIFY(!remoteDrives->view()->isVisible());
    }

    // A finger held on a row marks it; two taps on a folder between half a second and two
    // seconds apart open it.
    void touchMarksAndOpensRows() {
        Fixture f;
        FileTransferWindow& w = *f.w;
        f.listRemote();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QTableView* local = w.view(true);
        QPointingDevice* screen = QTest::createTouchDevice();
        auto rowCentre = [&](const std::string& name) {
            return local->visualRect(local->model()->index(w.localPane().find(name), 1)).center();
        };
        QTest::touchEvent(local->viewport(), screen)
            .press(0, rowCentre("zeta.bin"), local->viewport());
        f.clock.advance(600);
        QTest::touchEvent(local->viewport(), screen)
            .release(0, rowCentre("zeta.bin"), local->viewport());
        QTRY_VERIFY(w.countEdit(true)->text().contains("Selected: 1 item(s) 10 Bytes"));

        const QPoint docs = rowCentre("docs");
        f.clock.advance(3000);
        QTest::touchEvent(local->viewport(), screen).press(0, docs, local->viewport());
        QTest::touchEvent(local->viewport(), screen).release(0, docs, local->viewport());
        f.clock.advance(800);
        QTest::touchEvent(local->viewport(), screen).press(0, docs, local->viewport());
        QTest::touchEvent(local->viewport(), screen).release(0, docs, local->viewport());
        QTRY_COMPARE(w.pathEdit(true)->text(), QString::fromStdString(f.local.str() + "docs/"));
    }

    void keyboardSortsMarksSearchesAndSwitchesPanes() {
        Fixture f;
        FileTransferWindow& w = *f.w;
        f.listRemote();
        QTableView* remote = w.view(false);
        QTableView* local = w.view(true);
        QVERIFY(w.localActive());
        sendKey(local, Qt::Key_Tab);
        QVERIFY(!w.localActive());

        // Type-ahead: "r", "e" within 2 s finds "Recent.log" before "report.txt".
        sendKey(remote, Qt::Key_R, "r");
        f.clock.advance(500);
        sendKey(remote, Qt::Key_E, "e");
        QCOMPARE(remote->currentIndex().row(), w.remotePane().find("Recent.log"));
        f.clock.advance(2500);
        sendKey(remote, Qt::Key_B, "b");
        QCOMPARE(remote->currentIndex().row(), w.remotePane().find("Backup"));

        // Insert marks and moves down; "*" toggles every row but "..".
        sendKey(remote, Qt::Key_Insert);
        QCOMPARE(remote->currentIndex().row(), w.remotePane().find("Backup") + 1);
        sendKey(remote, Qt::Key_Insert);
        QCOMPARE(w.countEdit(false)->text(),
                 QString("> 5 File(s)/Folder(s)     Selected: 2 item(s) 99 Bytes"));
        const QModelIndex backupName = remote->model()->index(w.remotePane().find("Backup"), 1);
        QCOMPARE(backupName.data(Qt::BackgroundRole).value<QColor>(), QColor(Qt::yellow));
        sendKey(remote, Qt::Key_Asterisk, "*", Qt::KeypadModifier);
        QCOMPARE(w.remotePane().markedCount(), 2);  // Recent.log and report.txt
        QCOMPARE(w.remotePane().markedSize(), uint64_t{1234572});

        // "-" asks for a pattern and unmarks what matches.
        ui_test::answerWhenShown<QInputDialog>([](QInputDialog* d) {
            d->setTextValue("*.LOG");
            d->accept();
        });
        sendKey(remote, Qt::Key_Minus, "-", Qt::KeypadModifier);
        QCOMPARE(w.remotePane().markedCount(), 1);
        QVERIFY(ui_test::saveScreenshot(w, "filetransfer_marked"));

        // Header clicks: Size ascending, then descending; folders stay on top.
        remote->horizontalHeader()->sectionClicked(2);
        QCOMPARE(rowNames(w.remotePane()), QString(".. Backup Recent.log archive.zip report.txt"));
        remote->horizontalHeader()->sectionClicked(2);
        QCOMPARE(remote->model()->headerData(2, Qt::Horizontal).toString(), QString("▽ Size"));
        QCOMPARE(remote->model()->headerData(1, Qt::Horizontal).toString(), QString("Name"));
        QCOMPARE(rowNames(w.remotePane()), QString(".. Backup report.txt archive.zip Recent.log"));

        // Home/End and Tab back to the local pane; Enter opens a local folder after 200 ms.
        sendKey(remote, Qt::Key_End);
        QCOMPARE(remote->currentIndex().row(), 4);
        sendKey(remote, Qt::Key_Tab);
        QVERIFY(w.localActive());
        sendKey(local, Qt::Key_Home);
        sendKey(local, Qt::Key_Down);
        sendKey(local, Qt::Key_Return);
        QTRY_COMPARE(w.pathEdit(true)->text(), QString::fromStdString(f.local.str() + "docs/"));
        QCOMPARE(rowNames(w.localPane()), QString(".."));
        sendKey(local, Qt::Key_Left);
        QCOMPARE(w.pathEdit(true)->text(), QString::fromStdString(f.local.str()));
        QCOMPARE(w.localPane().cursorRow()->name, std::string("docs"));  // back on the folder

        // A "-" typed within a search is part of the name searched, not the Deselect dialog.
        bool asked = false;
        QTimer watch;
        watch.setInterval(5);
        QObject::connect(&watch, &QTimer::timeout, [&asked] {
            if (auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget())) {
                asked = true;
                dialog->reject();
            }
        });
        watch.start();
        f.clock.advance(2500);
        sendKey(local, Qt::Key_R, "r");
        sendKey(local, Qt::Key_E, "e");
        sendKey(local, Qt::Key_Minus, "-");
        QVERIFY(!asked);
        QCOMPARE(w.localPane().searchText(), std::string("re-"));
        QCOMPARE(w.localPane().cursorRow()->name, std::string("Readme.md"));
    }

    void localNewFolderRenameAndDeleteWriteHistory() {
        Fixture f;
        FileTransferWindow& w = *f.w;
        f.listRemote();
        ui_test::answerWhenShown<QInputDialog>([](QInputDialog* d) {
            d->setTextValue("fresh");
            d->accept();
        });
        w.createFolder();
        QVERIFY(fs::is_directory(f.local.path() / "fresh"));
        QCOMPARE(w.history()->itemText(0),
                 QString::fromStdString(" > Created Directory on Local Machine: " + f.local.str() +
                                        "fresh"));
        QCOMPARE(w.localPane().cursorRow()->name, std::string("fresh"));

        ui_test::answerWhenShown<QInputDialog>([](QInputDialog* d) {
            d->setTextValue("renamed");
            d->accept();
        });
        w.renameCurrent();
        QVERIFY(fs::is_directory(f.local.path() / "renamed"));
        QCOMPARE(w.history()->itemText(0),
                 QString::fromStdString(" > Renamed File On Local Machine: " + f.local.str() +
                                        "fresh -> renamed"));

        // An empty name is refused with a message.
        ui_test::answerWhenShown<QInputDialog>([](QInputDialog* d) {
            d->setTextValue("");
            d->accept();
        });
        w.renameCurrent();
        auto* box = ui_test::waitForModal<QMessageBox>(2000);
        QVERIFY(box != nullptr);
        QCOMPARE(box->text(), QString("Missing directory name !"));
        ui_test::closeModals();
        QVERIFY(fs::is_directory(f.local.path() / "renamed"));

        // Delete asks (default No); Yes removes the folder with its contents.
        testing_support::writeFile(f.local.path() / "renamed" / "inner.txt", "x");
        ui_test::answerWhenShown<QMessageBox>([](QMessageBox* m) {
            QVERIFY(m->text().startsWith("Delete   1   SELECTED item ?\n\n  DIRECTORY : renamed"));
            m->button(QMessageBox::Yes)->click();
        });
        w.deleteSelected();
        QVERIFY(!fs::exists(f.local.path() / "renamed"));
        QCOMPARE(w.history()->itemText(0),
                 QString::fromStdString(" > Deleted File On Local Machine: " + f.local.str() +
                                        "renamed"));
        QCOMPARE(w.history()->currentIndex(), 0);
    }

    void overwriteQuestionAndUnusableRemoteNames() {
        Fixture f;
        FileTransferWindow& w = *f.w;
        f.listRemote();
        QTableView* local = w.view(true);
        focusPane(local);
        w.view(true)->setCurrentIndex(local->model()->index(w.localPane().find("report.txt"), 1));

        // Copy asks first, then the overwrite question for the clashing name: No ends the run
        // without a transfer.
        QString confirmation;
        QString overwrite;
        ui_test::answerWhenShown<QMessageBox>([&](QMessageBox* m) {
            confirmation = m->text();
            m->button(QMessageBox::Yes)->click();
            ui_test::answerWhenShown<QMessageBox>([&](QMessageBox* q) {
                overwrite = q->text();
                QVERIFY(q->button(QMessageBox::YesToAll) && q->button(QMessageBox::NoToAll));
                ui_test::saveScreenshot(*q, "filetransfer_overwrite_question");
                q->button(QMessageBox::No)->click();
            });
        });
        w.copySelected();
        QCOMPARE(confirmation,
                 QString::fromStdString("Copy   1   SELECTED item ?\n\n  file : report.txt\n\n"
                                        "  from LOCAL : " +
                                        f.local.str() + "\n\n  to REMOTE : C:\\Data\\"));
        QCOMPARE(overwrite, QString("Overwrite REMOTE file : report.txt?"));
        QVERIFY(!w.copyRunning());
        QVERIFY(w.copyButton()->isEnabled());

        // Remote names that could leave the local folder never become a local path.
        w.remoteListing({}, {{"..\\evil", false, 1, 0}, {"C:boot", false, 1, 0}});
        auto* mime = new QMimeData;
        mime->setData(app::FilePaneModel::kRemoteRowsMime, "..\\evil\nC:boot\n");
        dropOn(local->viewport(), mime);
        delete mime;
        QVERIFY(!w.copyRunning());
        QVERIFY(w.history()->itemText(0).startsWith(" > Error - Remote name not usable"));
        QVERIFY(!fs::exists(f.local.path().parent_path() / "evil"));
    }

    void closingHandsBackFoldersAndTellsTheSession() {
        Fixture f;
        f.listRemote();
        f.fullUpdates = 0;
        f.w->close();
        QTRY_VERIFY(f.w.isNull());  // deleted after closing
        QCOMPARE(f.ft.rememberedLocalFolder, f.local.str());
        QCOMPARE(f.ft.rememberedRemoteFolder, std::string("C:\\Data\\"));
        QVERIFY(!f.ft.initialised());
        QCOMPARE(f.visibleCalls.back(), false);
        QVERIFY(f.fullUpdates >= 1);
    }

    // A live session against x11vnc: the menu opens the window, the remembered folders are
    // listed, a big file goes up with the progress shown, then comes back by dragging its
    // row onto the local pane, and a dropped file goes up through the remote-screen window.
    // x11vnc without its file transfer drops a viewer that asks for it: the menu item is grey
    // and choosing it anyway leaves the session running.
    void fileTransferGreyWhenThePartnerHasNone() {
        if (testing_support::findProgram("x11vnc").empty()) QSKIP("x11vnc is not installed");
        XvfbDisplay display(320, 240);
        testing_support::X11vncServer server(display);
        QtDispatcher ui;
        util::SystemClock clock;
        auto screen = std::make_unique<RemoteScreenWindow>(
            nullptr, ui_test::partnerRecord(server.port()), ui, clock);
        screen->Connect();
        QTRY_VERIFY_WITH_TIMEOUT(screen->session && screen->session->protocolReady(), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(screen->fileTransfer->connected(), 15000);
        screen->updateSubMenus();
        QVERIFY(screen->mnuFTP->isVisible());
        QVERIFY(!screen->mnuFTP->isEnabled());
        screen->mnuFTPClic();
        QVERIFY(screen->ftWindow.isNull());
        // A request would have made x11vnc close the connection by now.
        QTest::qWait(1500);
        QVERIFY(!screen->sessionFinished());
        screen->closedForGood = true;
        screen->close();
        QTRY_VERIFY_WITH_TIMEOUT(screen->sessionFinished(), 10000);
        screen.reset();
    }

    // An older partner's x11vnc offers file transfer without allowing it and drops the viewer
    // that asks: the notice says so before the usual lines.
    void refusalOfAnOlderPartnerIsExplained() {
        if (testing_support::findProgram("x11vnc").empty()) QSKIP("x11vnc is not installed");
        XvfbDisplay display(320, 240);
        testing_support::X11vncServer server(display, {"-ultrafilexfer", "-input", "KMBC"});
        QtDispatcher ui;
        util::SystemClock clock;
        auto screen = std::make_unique<RemoteScreenWindow>(
            nullptr, ui_test::partnerRecord(server.port()), ui, clock);
        screen->Connect();
        QTRY_VERIFY_WITH_TIMEOUT(screen->partnerScreenShown(), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(screen->fileTransfer->offered(), 15000);
        screen->mnuFTPClic();
        SessionEndedNotice* notice = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((notice = screen->findChild<SessionEndedNotice*>()) != nullptr,
                                 15000);
        QCOMPARE(notice->reasonLabel->text().section("\n\n", 0, 1),
                 QString("The partner's computer does not allow file transfer, and its "
                         "screen-sharing program ended the session when it was asked.\n\n"
                         "Your partner ended the session."));
        if (screen->ftWindow) screen->ftWindow->close();
        screen->closedForGood = true;
        screen->close();
        QTRY_VERIFY_WITH_TIMEOUT(screen->sessionFinished(), 10000);
        screen.reset();
    }

    void copiesBothWaysAgainstX11vnc() {
        if (testing_support::findProgram("x11vnc").empty()) QSKIP("x11vnc is not installed");
        XvfbDisplay display(320, 240);
        testing_support::X11vncServer server(display, {"-ultrafilexfer"});
        TempDir remote;
        TempDir local;
        std::string big(3 << 20, '\0');
        std::mt19937 gen(7);
        for (char& c : big) c = static_cast<char>(gen() & 0xff);
        testing_support::writeFile(local.path() / "big.bin", big);
        testing_support::writeFile(local.path() / "dropped.txt", "dropped on the screen");

        QtDispatcher ui;
        util::SystemClock clock;
        auto screen = std::make_unique<RemoteScreenWindow>(
            nullptr, ui_test::partnerRecord(server.port()), ui, clock);
        screen->Connect();
        QTRY_VERIFY_WITH_TIMEOUT(screen->session && screen->session->protocolReady(), 15000);
        screen->fileTransfer->rememberedLocalFolder = local.str();
        screen->fileTransfer->rememberedRemoteFolder = remotePath(remote.path());
        QTRY_VERIFY_WITH_TIMEOUT(screen->fileTransfer->offered(), 15000);
        screen->updateSubMenus();
        QVERIFY(screen->mnuFTP->isEnabled());
        screen->mnuFTPClic();
        QVERIFY(screen->ftWindow);
        FileTransferWindow& w = *screen->ftWindow;
        QTRY_COMPARE_WITH_TIMEOUT(w.pathEdit(false)->text(),
                                  QString::fromStdString(remotePath(remote.path())), 15000);
        QTRY_VERIFY(w.copyButton()->isEnabled());
        QCOMPARE(rowNames(w.localPane()), QString(".. big.bin dropped.txt"));

        // Upload big.bin: confirmation Yes, then watch the bars and Stop while it runs. The
        // sender is slowed down (as for a hidden window) so that the run can be watched.
        screen->fileTransfer->setThrottled(true);
        focusPane(w.view(true));
        QVERIFY(w.localActive());
        w.view(true)->setCurrentIndex(w.view(true)->model()->index(1, 1));
        ui_test::answerWhenShown<QMessageBox>(
            [](QMessageBox* m) { m->button(QMessageBox::Yes)->click(); });
        w.copySelected();
        QTRY_VERIFY_WITH_TIMEOUT(w.stopButton()->isVisible() && w.fileBar()->value() > 0, 20000);
        QVERIFY(!w.copyButton()->isEnabled());
        QVERIFY(w.statusLabel()->text().startsWith(">>> Sending File: "));
        QCOMPARE(w.totalBar()->maximum(), 100);
        const int firstFile = w.fileBar()->value();
        QTRY_VERIFY_WITH_TIMEOUT(w.fileBar()->value() > firstFile, 10000);
        QCOMPARE(w.totalBar()->value(), w.fileBar()->value());  // first item: base 0
        QVERIFY(ui_test::saveScreenshot(w, "filetransfer_copy_in_progress"));
        screen->fileTransfer->setThrottled(false);
        QTRY_VERIFY_WITH_TIMEOUT(!w.copyRunning(), 60000);
        QCOMPARE(w.statusLabel()->text(), QString(" > File sent"));
        QTRY_VERIFY_WITH_TIMEOUT(w.remotePane().contains("big.bin"), 15000);
        QCOMPARE(testing_support::readFile(remote.path() / "big.bin").size(), big.size());

        // Back again: the remote row dragged onto the local pane, after the local copy left.
        fs::rename(local.path() / "big.bin", local.path() / "original.bin");
        focusPane(w.view(true));
        QVERIFY(w.localActive());
        w.refreshActive();
        QVERIFY(!w.localPane().contains("big.bin"));
        const QModelIndex row = w.view(false)->model()->index(w.remotePane().find("big.bin"), 1);
        QMimeData* mime = w.view(false)->model()->mimeData({row});
        dropOn(w.view(true)->viewport(), mime);
        delete mime;
        QTRY_VERIFY_WITH_TIMEOUT(!w.copyRunning(), 60000);
        QVERIFY(w.history()->itemText(0).contains("received from Remote Machine"));
        QVERIFY(testing_support::readFile(local.path() / "big.bin") == big);
        QVERIFY(w.localPane().contains("big.bin"));

        // A file dropped on the remote-screen window goes into the remote folder shown.
        auto* files = new QMimeData;
        files->setUrls(
            {QUrl::fromLocalFile(QString::fromStdString((local.path() / "dropped.txt").string()))});
        dropOn(screen.get(), files);
        delete files;
        QTRY_VERIFY_WITH_TIMEOUT(fs::exists(remote.path() / "dropped.txt"), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!w.copyRunning(), 20000);
        QCOMPARE(testing_support::readFile(remote.path() / "dropped.txt"),
                 std::string("dropped on the screen"));

        // Deleting on the partner's side gives every button back and lists the folder again.
        QTRY_VERIFY_WITH_TIMEOUT(w.remotePane().contains("dropped.txt"), 15000);
        focusPane(w.view(false));
        QVERIFY(!w.localActive());
        w.view(false)->setCurrentIndex(
            w.view(false)->model()->index(w.remotePane().find("dropped.txt"), 1));
        ui_test::answerWhenShown<QMessageBox>(
            [](QMessageBox* m) { m->button(QMessageBox::Yes)->click(); });
        w.deleteSelected();
        QTRY_VERIFY_WITH_TIMEOUT(!fs::exists(remote.path() / "dropped.txt"), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(w.copyButton()->isEnabled(), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(
            w.remotePane().contains("big.bin") && !w.remotePane().contains("dropped.txt"), 15000);
        for (QPushButton* b : w.findChildren<QPushButton*>()) {
            if (b != w.stopButton()) QVERIFY2(b->isEnabled(), qPrintable(b->text()));
        }

        // Closing tells the session and forgets the window.
        w.close();
        QTRY_VERIFY(screen->ftWindow.isNull());
        QVERIFY(!screen->fileTransfer->initialised());
        screen->closedForGood = true;
        screen->close();
        QTRY_VERIFY_WITH_TIMEOUT(screen->sessionFinished(), 10000);
        screen.reset();
    }
};

// The X server must exist, and the program must be told to use it, before QApplication is
// created: QTEST_MAIN cannot do that.
int main(int argc, char** argv) {
    std::unique_ptr<XvfbDisplay> display;
    try {
        display = std::make_unique<XvfbDisplay>(1024, 768);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "FileTransferWindowTest: %s\n", e.what());
        return 1;
    }
    for (const auto& [name, value] : display->clientEnv())
        qputenv(name.c_str(), QByteArray::fromStdString(value));
    qputenv("QT_QPA_PLATFORM", "xcb");
    int status = 0;
    {
        QApplication app(argc, argv);
        app.setAttribute(Qt::AA_Use96Dpi, true);
        FileTransferWindowTest test;
        status = QTest::qExec(&test, argc, argv);
    }
    return status;
}

#include "FileTransferWindowTest.moc"
