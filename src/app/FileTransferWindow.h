// The two-pane file-transfer window of one remote-screen session: the local file system on
// the left, the partner's drives and folders on the right, copy/rename/delete/new folder on
// either side, a history list, a status line and two progress bars. The rules (rows, sorting,
// marks, paths, texts, copy runs) live in transfer::FilePane and transfer::CopyRun; this class
// shows them and forwards actions to transfer::FileTransfer, whose observer it is.
// Created by the remote-screen window on first use; deletes itself when closed. UI thread only:
// the protocol's calls arrive through the dispatcher on the UI thread, and a copy run waits for
// each transfer with a 100 ms timer, never blocking the event loop.
#pragma once

#include <QAbstractTableModel>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/transfer/CopyRun.h"
#include "core/transfer/FilePane.h"
#include "core/transfer/FileTransfer.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTableView;
class QTimer;
namespace util {
class Clock;
}

namespace app {

// The rows of one pane for a table view: icon, Name, Size, Modified; marked rows yellow.
class FilePaneModel : public QAbstractTableModel {
    Q_OBJECT
public:
    // The mime type of rows dragged out of the remote pane (their names, one a line).
    static constexpr const char* kRemoteRowsMime = "application/x-lumora-remote-rows";

    // pane is not owned and must outlive the model.
    FilePaneModel(transfer::FilePane& pane, bool remote, QObject* parent);
    // The rows, marks or sort order changed.
    void reload();
    void rowChanged(int row);
    void setActive(bool active);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QStringList mimeTypes() const override;
    QMimeData* mimeData(const QModelIndexList& indexes) const override;

private:
    transfer::FilePane& m_pane;
    bool m_remote;
    bool m_active = false;
};

class FileTransferWindow : public QWidget, public transfer::TransferObserver {
    Q_OBJECT
public:
    // What the window asks of the session it belongs to.
    struct SessionHooks {
        std::function<void(bool visible)> setVisible;  // the window is shown and not minimised
        std::function<void()> requestFullUpdate;       // a full incremental framebuffer update
    };

    // ft and clock are not owned and must outlive the window; home is the user's home folder
    // (the local drive list's special folders are found in it). Registers as ft's observer.
    FileTransferWindow(QWidget* owner, transfer::FileTransfer& ft, SessionHooks hooks,
                       util::Clock& clock, std::string home);
    ~FileTransferWindow() override;

    // Uploads local files and folders into the remote folder shown, as soon as a remote
    // listing is there (drops on the remote-screen window).
    void uploadWhenReady(const std::vector<std::string>& localPaths);
    // Closes for good without asking (the session is ending).
    void closeForSessionEnd();

    // --- transfer::TransferObserver ---------------------------------------------------------
    void permissionAnswered(bool allowed) override;
    void remoteDrives(const std::string& drives) override;
    void remoteFolderName(const std::string& path) override;
    void remoteListing(const std::vector<transfer::RemoteEntry>& folders,
                       const std::vector<transfer::RemoteEntry>& files) override;
    void refreshRemoteFolder() override;
    void transferStarted() override;
    void addHistory(const std::string& line) override;
    void showStatus(const std::string& text) override;
    void showProgress(int32_t percent) override;
    void transferEnded(bool ok) override;

    // --- Actions (buttons and keys) ---------------------------------------------------------
    void copySelected();
    void deleteSelected();
    void renameCurrent();
    void createFolder();
    void refreshActive();
    void stopTransfer();
    void minimizeWindow();
    void switchPane();
    // A copy run is going on.
    bool copyRunning() const { return m_run != nullptr; }

    // For tests: the panes and controls.
    const transfer::FilePane& localPane() const { return m_local.pane; }
    const transfer::FilePane& remotePane() const { return m_remote.pane; }
    bool localActive() const { return m_localActive; }
    QTableView* view(bool local) const { return local ? m_local.view : m_remote.view; }
    QComboBox* drives(bool local) const { return local ? m_local.drives : m_remote.drives; }
    QLineEdit* pathEdit(bool local) const { return local ? m_local.path : m_remote.path; }
    QLineEdit* countEdit(bool local) const { return local ? m_local.count : m_remote.count; }
    QComboBox* history() const { return m_history; }
    QLabel* statusLabel() const { return m_status; }
    QProgressBar* fileBar() const { return m_fileBar; }
    QProgressBar* totalBar() const { return m_totalBar; }
    QPushButton* stopButton() const { return m_stop; }
    QPushButton* copyButton() const { return m_copy; }

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Side {
        explicit Side(char separator) : pane(separator) {}
        transfer::FilePane pane;
        bool local = true;
        QComboBox* drives = nullptr;
        QPushButton* root = nullptr;
        QPushButton* up = nullptr;
        QLineEdit* path = nullptr;
        QLineEdit* count = nullptr;
        QTableView* view = nullptr;
        FilePaneModel* model = nullptr;
    };

    QWidget* createPane(Side& side);
    void createActions();
    Side& active() { return m_localActive ? m_local : m_remote; }
    Side& other() { return m_localActive ? m_remote : m_local; }
    Side& sideOf(const QObject* watched);
    void setActive(bool local);
    // Shows side's rows, cursor and count after a change.
    void showRows(Side& side);
    void showCount(Side& side);
    void moveCursor(Side& side, int row);
    void enableButtons(bool enable);
    void requestPermissionWhenConnected();

    // Listing and moving around.
    void listLocal();
    void readRemote(const std::string& folder);
    void chooseLocalDrive(int index);
    void chooseRemoteDrive(int index);
    void openRow(Side& side, int row);
    void goUp(Side& side);
    void goRoot(Side& side);
    void sortBy(Side& side, int column);
    void markPattern(Side& side, bool set);
    bool paneKey(Side& side, QKeyEvent* event);
    bool driveListKey(Side& side, QKeyEvent* event);
    bool paneMouseRelease(Side& side, QMouseEvent* event);
    bool paneDrop(Side& side, QEvent* event);

    // Copy runs.
    void startCopy(bool upload, std::vector<transfer::CopyItem> items);
    void copyStep();
    void pollTransfer();
    void finishCopy();
    std::vector<transfer::CopyItem> itemsOf(Side& side, const std::vector<int>& rows);
    std::vector<transfer::CopyItem> uploadItems(const std::vector<std::string>& localPaths);
    void deleteLocal(const std::vector<transfer::FileRow>& rows);
    void deleteRemoteStep();
    void closeWindow();

    transfer::FileTransfer& m_ft;
    SessionHooks m_hooks;
    util::Clock& m_clock;
    int64_t m_pressMs = 0;  // the clock's time of the last press in a pane (long taps)
    std::string m_home;
    Side m_local{transfer::kLocalSeparator};
    Side m_remote{transfer::kRemoteSeparator};
    bool m_localActive = true;
    bool m_shown = false;
    bool m_closing = false;
    bool m_remoteListed = false;
    bool m_buttonsEnabled = true;
    std::unique_ptr<transfer::CopyRun> m_run;
    bool m_waitingForTransfer = false;
    int32_t m_progressBase = 0;
    std::vector<std::string> m_pendingUploads;
    std::vector<std::string> m_remoteDeletes;  // remote paths still to delete, 100 ms apart

    QComboBox* m_history = nullptr;
    QProgressBar* m_fileBar = nullptr;
    QProgressBar* m_totalBar = nullptr;
    QPushButton* m_stop = nullptr;
    QPushButton* m_copy = nullptr;
    QPushButton* m_rename = nullptr;
    QPushButton* m_delete = nullptr;
    QPushButton* m_newFolder = nullptr;
    QPushButton* m_minimize = nullptr;
    QPushButton* m_close = nullptr;
    QLabel* m_status = nullptr;
    QTimer* m_transferTimer = nullptr;   // 100 ms: has the current transfer of a run ended?
    QTimer* m_localListTimer = nullptr;  // 200 ms: deferred local listing after opening a folder
    QTimer* m_deleteTimer = nullptr;     // 100 ms: next remote delete
};

}  // namespace app
