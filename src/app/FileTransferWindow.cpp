#include "app/FileTransferWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>
#include <QPalette>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QStatusBar>
#include <QStyle>
#include <QTableView>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "app/ProgressWindow.h"
#include "core/transfer/FolderArchive.h"
#include "core/util/Clock.h"
#include "core/util/Log.h"
#include "core/viewer/InputTranslation.h"

namespace app {

namespace fs = std::filesystem;
using transfer::FilePane;
using transfer::FileRow;

namespace {

constexpr const char* kTag = "FtpWindow";
constexpr int kRowHeight = 21;

QString qs(const std::string& s) { return QString::fromStdString(s); }

// Sections other than 2 and 3 count as the name, the icon column 0 too; headerData and sortBy turn
// that one away before asking.
transfer::SortColumn columnOf(int section) {
    return section == 2   ? transfer::SortColumn::Size
           : section == 3 ? transfer::SortColumn::Modified
                          : transfer::SortColumn::Name;
}

// A result without a case of its own counts as Cancel, so nothing is overwritten without an
// explicit yes.
transfer::OverwriteAnswer overwriteAnswer(int modalResult) {
    switch (modalResult) {
        case kMrYes:
            return transfer::OverwriteAnswer::Yes;
        case kMrYesToAll:
            return transfer::OverwriteAnswer::YesToAll;
        case kMrNoToAll:
            return transfer::OverwriteAnswer::NoToAll;
        case kMrNo:
            return transfer::OverwriteAnswer::No;
        default:
            return transfer::OverwriteAnswer::Cancel;
    }
}

// Name and kind are filled in for a single row only; for three rows the summary holds just the
// count 3.
transfer::ItemSummary summaryOf(const FilePane& pane, const std::vector<int>& rows) {
    transfer::ItemSummary s;
    s.count = static_cast<int>(rows.size());
    if (rows.size() == 1) {
        const FileRow& r = pane.rows()[static_cast<size_t>(rows.front())];
        s.name = r.name;
        s.folder = r.folder;
    }
    return s;
}

}  // namespace

// --- FilePaneModel -----------------------------------------------------------------------------

FilePaneModel::FilePaneModel(transfer::FilePane& pane, bool remote, QObject* parent)
    : QAbstractTableModel(parent), m_pane(pane), m_remote(remote) {}

// The pane has already changed when this is called, so the empty reset merely makes the view read
// everything again. A reset drops the view's current row, which is why callers follow it with
// moveCursor. The captions are refreshed as well because they depend on the sort order.
void FilePaneModel::reload() {
    beginResetModel();
    endResetModel();
    emit headerDataChanged(Qt::Horizontal, 0, 3);
}

void FilePaneModel::rowChanged(int row) { emit dataChanged(index(row, 0), index(row, 3)); }

void FilePaneModel::setActive(bool active) {
    m_active = active;
    // An empty pane has no last row to name in the signal.
    if (m_pane.rowCount() > 0) emit dataChanged(index(0, 0), index(m_pane.rowCount() - 1, 3));
}

int FilePaneModel::rowCount(const QModelIndex& parent) const {
    // A table has no children, so a valid parent has neither rows nor columns.
    return parent.isValid() ? 0 : m_pane.rowCount();
}

int FilePaneModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 4; }

QVariant FilePaneModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= m_pane.rowCount()) return {};
    const FileRow& row = m_pane.rows()[static_cast<size_t>(index.row())];
    if (role == Qt::DecorationRole && index.column() == 0) {
        return QApplication::style()->standardIcon(row.folder ? QStyle::SP_DirIcon
                                                              : QStyle::SP_FileIcon);
    }
    if (role == Qt::DisplayRole) {
        switch (index.column()) {
            case 1:
                return qs(row.name);
            case 2:
                return row.folder ? QString("Folder") : qs(transfer::sizeText(row.size, 3));
            case 3:
                return qs(row.date);
            default:
                return {};
        }
    }
    if (role == Qt::TextAlignmentRole && index.column() == 2)
        return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
    // Marked rows are yellow; the icon column keeps its own background.
    if (role == Qt::BackgroundRole && index.column() != 0) {
        if (row.selected) return QColor(Qt::yellow);
        // An inactive pane is painted white explicitly; an active one returns nothing and gets the
        // view's own background.
        if (!m_active) return QColor(Qt::white);
    }
    return {};
}

QVariant FilePaneModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section == 0) return {};
    return qs(transfer::headerCaption(columnOf(section), m_pane.sortOrder()));
}

Qt::ItemFlags FilePaneModel::flags(const QModelIndex& index) const {
    Qt::ItemFlags f = QAbstractTableModel::flags(index);
    // Rows can be dragged out of the remote pane only, which is the direction paneDrop accepts for
    // them.
    if (m_remote && index.isValid()) f |= Qt::ItemIsDragEnabled;
    return f;
}

QStringList FilePaneModel::mimeTypes() const { return {kRemoteRowsMime}; }

QMimeData* FilePaneModel::mimeData(const QModelIndexList& indexes) const {
    // The view passes one index per column, so the set folds the four cells of a row into one
    // entry.
    std::set<int> rows;
    for (const QModelIndex& i : indexes) rows.insert(i.row());
    // A marked row drags every marked row with it.
    bool markedDragged = false;
    for (int r : rows)
        if (r < m_pane.rowCount() && m_pane.rows()[static_cast<size_t>(r)].selected)
            markedDragged = true;
    // With rows 2, 5 and 7 marked, dragging 5 takes all three, while dragging the unmarked row 3
    // takes row 3 alone.
    if (markedDragged)
        for (int r = 0; r < m_pane.rowCount(); ++r)
            if (m_pane.rows()[static_cast<size_t>(r)].selected) rows.insert(r);
    QString names;
    for (int r : rows) {
        // The drag carries names, one per line, instead of row numbers; paneDrop looks them up
        // again, so rows sorted or listed anew in between do no harm. The parent entry is left
        // out.
        if (r >= m_pane.rowCount() || m_pane.rows()[static_cast<size_t>(r)].isParent()) continue;
        names += qs(m_pane.rows()[static_cast<size_t>(r)].name) + "\n";
    }
    auto* mime = new QMimeData;
    mime->setData(kRemoteRowsMime, names.toUtf8());
    return mime;
}

// --- Building the window -----------------------------------------------------------------------

FileTransferWindow::FileTransferWindow(QWidget* owner, transfer::FileTransfer& ft,
                                       SessionHooks hooks, util::Clock& clock, std::string home)
    : QWidget(owner, Qt::Window),
      m_ft(ft),
      m_hooks(std::move(hooks)),
      m_clock(clock),
      m_home(std::move(home)) {
    setWindowTitle("File Transfer");
    // Must be set before createPane, which takes the title, the dragging and the kind of model
    // from it.
    m_local.local = true;
    m_remote.local = false;

    auto* layout = new QVBoxLayout(this);
    auto* panes = new QHBoxLayout;
    panes->addWidget(createPane(m_local), 1);
    panes->addWidget(createPane(m_remote), 1);
    layout->addLayout(panes, 1);

    auto* historyRow = new QHBoxLayout;
    historyRow->addWidget(new QLabel("History", this));
    m_history = new QComboBox(this);
    m_history->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    historyRow->addWidget(m_history, 1);
    layout->addLayout(historyRow);

    auto* buttons = new QGridLayout;
    const auto button = [this](const char* caption) { return new QPushButton(caption, this); };
    m_copy = button("Copy [F5]");
    m_rename = button("Rename [F6]");
    m_delete = button("Delete [F8]");
    m_newFolder = button("New Folder [F7]");
    m_minimize = button("Minimize");
    m_close = button("Close [F10]");
    int column = 0;
    for (QPushButton* b : {m_copy, m_rename, m_delete, m_newFolder, m_minimize, m_close}) {
        b->setFocusPolicy(Qt::NoFocus);
        buttons->addWidget(b, 0, column++);
    }
    // Under the buttons: the file bar as wide as Copy to Delete, the whole-run bar as wide as
    // New Folder and Minimize, Stop under Close.
    m_fileBar = new QProgressBar(this);
    m_totalBar = new QProgressBar(this);
    for (QProgressBar* bar : {m_fileBar, m_totalBar}) {
        bar->setRange(0, 100);
        bar->setValue(0);
        bar->setTextVisible(false);
    }
    m_stop = button("Stop");
    m_stop->setFocusPolicy(Qt::NoFocus);
    m_stop->hide();
    auto* progressLabel = new QLabel("Progress", this);
    auto* fileBarRow = new QHBoxLayout;
    fileBarRow->addWidget(progressLabel);
    fileBarRow->addWidget(m_fileBar, 1);
    buttons->addLayout(fileBarRow, 1, 0, 1, 3);
    buttons->addWidget(m_totalBar, 1, 3, 1, 2);
    buttons->addWidget(m_stop, 1, 5);
    layout->addLayout(buttons);

    auto* statusBar = new QStatusBar(this);
    statusBar->setSizeGripEnabled(false);
    m_status = new QLabel(this);
    statusBar->addWidget(m_status, 1);
    layout->addWidget(statusBar);

    connect(m_copy, &QPushButton::clicked, this, &FileTransferWindow::copySelected);
    connect(m_rename, &QPushButton::clicked, this, &FileTransferWindow::renameCurrent);
    connect(m_delete, &QPushButton::clicked, this, &FileTransferWindow::deleteSelected);
    connect(m_newFolder, &QPushButton::clicked, this, &FileTransferWindow::createFolder);
    connect(m_minimize, &QPushButton::clicked, this, &FileTransferWindow::minimizeWindow);
    connect(m_close, &QPushButton::clicked, this, &FileTransferWindow::closeWindow);
    connect(m_stop, &QPushButton::clicked, this, &FileTransferWindow::stopTransfer);

    m_transferTimer = new QTimer(this);
    m_transferTimer->setInterval(100);
    connect(m_transferTimer, &QTimer::timeout, this, &FileTransferWindow::pollTransfer);
    m_localListTimer = new QTimer(this);
    m_localListTimer->setSingleShot(true);
    m_localListTimer->setInterval(200);
    connect(m_localListTimer, &QTimer::timeout, this, &FileTransferWindow::listLocal);
    m_deleteTimer = new QTimer(this);
    m_deleteTimer->setInterval(100);
    connect(m_deleteTimer, &QTimer::timeout, this, &FileTransferWindow::deleteRemoteStep);

    createActions();

    int width = 740;
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        width = std::clamp(screen->geometry().width() * 3 / 4, 720, 1000);
    // The width is three quarters of the screen, held between 720 and 1000: a screen of 1920 gives
    // 1440 and so 1000, one of 1024 gives 768.
    setMinimumSize(720, 600);
    resize(width, 600);
    centerOnScreen(this);
    showCount(m_local);
    showCount(m_remote);
    setActive(true);
    // Comes last because the observer methods use the widgets and timers built above.
    m_ft.setObserver(this);
}

FileTransferWindow::~FileTransferWindow() {
    // closeEvent does this too; here it covers a window destroyed without being closed, so that
    // m_ft keeps no pointer to it.
    m_ft.setObserver(nullptr);
    util::logLine('d', kTag, "destroyed");
}

QWidget* FileTransferWindow::createPane(Side& side) {
    auto* box = new QWidget(this);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* title = new QLineEdit(side.local ? "LOCAL MACHINE" : "REMOTE MACHINE", box);
    title->setReadOnly(true);
    title->setFocusPolicy(Qt::NoFocus);
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);

    auto* row = new QHBoxLayout;
    side.drives = new QComboBox(box);
    side.root = new QPushButton("\\", box);
    side.up = new QPushButton("...", box);
    for (QPushButton* b : {side.root, side.up}) {
        b->setFixedWidth(32);
        b->setFocusPolicy(Qt::NoFocus);
    }
    row->addWidget(side.drives, 1);
    row->addWidget(side.root);
    row->addWidget(side.up);
    layout->addLayout(row);

    side.path = new QLineEdit(box);
    side.path->setReadOnly(true);
    side.path->setFocusPolicy(Qt::NoFocus);
    layout->addWidget(side.path);

    // The second argument tells the model whether it shows the remote side, hence the negation.
    side.model = new FilePaneModel(side.pane, !side.local, this);
    side.view = new QTableView(box);
    side.view->setModel(side.model);
    side.view->setSelectionBehavior(QAbstractItemView::SelectRows);
    side.view->setSelectionMode(QAbstractItemView::SingleSelection);
    side.view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    side.view->setTabKeyNavigation(false);
    side.view->setShowGrid(false);
    side.view->setWordWrap(false);
    side.view->verticalHeader()->hide();
    side.view->verticalHeader()->setDefaultSectionSize(kRowHeight);
    side.view->setIconSize(QSize(16, 16));
    QHeaderView* header = side.view->horizontalHeader();
    header->setSectionsClickable(true);
    header->setSectionResizeMode(0, QHeaderView::Fixed);
    header->resizeSection(0, 25);
    header->setSectionResizeMode(1, QHeaderView::Stretch);
    header->resizeSection(2, 80);
    header->resizeSection(3, 140);
    header->setHighlightSections(false);
    // Mouse and drop events go to the viewport, keys and focus to the view itself, so both need
    // the filter.
    side.view->viewport()->installEventFilter(this);
    side.view->installEventFilter(this);
    side.view->viewport()->setAcceptDrops(true);
    if (!side.local) {
        side.view->setDragEnabled(true);
        side.view->setDragDropMode(QAbstractItemView::DragDrop);
        side.view->setDefaultDropAction(Qt::CopyAction);
    }
    layout->addWidget(side.view, 1);

    side.count = new QLineEdit(box);
    side.count->setReadOnly(true);
    side.count->setFocusPolicy(Qt::NoFocus);
    layout->addWidget(side.count);

    // The handlers below keep this pointer; it stays valid because both sides are members of the
    // window.
    Side* s = &side;
    connect(header, &QHeaderView::sectionClicked, this,
            [this, s](int section) { sortBy(*s, section); });
    connect(side.view, &QTableView::doubleClicked, this,
            [this, s](const QModelIndex& index) { openRow(*s, index.row()); });
    connect(side.root, &QPushButton::clicked, this, [this, s] { goRoot(*s); });
    connect(side.up, &QPushButton::clicked, this, [this, s] { goUp(*s); });
    // An open drive list receives the keys in its own view, which is where driveListKey has to
    // catch them.
    side.drives->view()->installEventFilter(this);
    connect(side.drives, &QComboBox::activated, this, [this, s](int index) {
        if (s->local)
            chooseLocalDrive(index);
        else
            chooseRemoteDrive(index);
    });
    // Has to follow setModel, which gives the view a new selection model. An invalid index is
    // skipped, so the pane keeps its last cursor.
    connect(side.view->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [s](const QModelIndex& current) {
                if (current.isValid()) s->pane.setCursor(current.row());
            });
    return box;
}

void FileTransferWindow::createActions() {
    const auto shortcut = [this](const QKeySequence& keys, auto handler) {
        auto* s = new QShortcut(keys, this);
        s->setContext(Qt::WindowShortcut);
        connect(s, &QShortcut::activated, this, handler);
    };
    shortcut(QKeySequence(Qt::ALT | Qt::Key_F1), [this] {
        m_local.drives->setFocus();
        m_local.drives->showPopup();
    });
    shortcut(QKeySequence(Qt::ALT | Qt::Key_F2), [this] {
        m_remote.drives->setFocus();
        m_remote.drives->showPopup();
    });
    shortcut(QKeySequence(Qt::Key_F5), [this] { copySelected(); });
    shortcut(QKeySequence(Qt::Key_F6), [this] { renameCurrent(); });
    shortcut(QKeySequence(Qt::Key_F7), [this] { createFolder(); });
    shortcut(QKeySequence(Qt::Key_F8), [this] { deleteSelected(); });
    shortcut(QKeySequence(Qt::SHIFT | Qt::Key_Delete), [this] { deleteSelected(); });
    shortcut(QKeySequence(Qt::Key_F10), [this] { closeWindow(); });
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_R), [this] { refreshActive(); });
    // These three sort the local pane whichever pane is active; the numbers are table sections: 1
    // name, 3 modified, 2 size.
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_F3), [this] { sortBy(m_local, 1); });
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_F5), [this] { sortBy(m_local, 3); });
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_F6), [this] { sortBy(m_local, 2); });
}

// --- Showing, minimising, closing --------------------------------------------------------------

void FileTransferWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The event comes again when a hidden window is shown, and the set-up below must not be
    // repeated then.
    if (!m_shown) {
        m_shown = true;
        if (!m_ft.initialised()) {
            const std::vector<std::string> items = transfer::localDriveItems(m_home);
            for (const std::string& item : items) m_local.drives->addItem(qs(item));
            m_local.drives->setCurrentIndex(0);
            chooseLocalDrive(0);
            setWindowTitle("File Transfer " + qs(m_ft.desktopName()));
            // Nothing can be used until permissionAnswered(true) enables it.
            enableButtons(false);
            // Close stays usable while the permission answer is awaited.
            m_close->setEnabled(true);
            m_status->setText("Connecting. Please Wait...");
            requestPermissionWhenConnected();
        }
        setActive(true);
        m_local.view->setFocus();
    }
    // Undoes the throttling that changeEvent sets while the window is minimised.
    m_ft.setThrottled(false);
    if (m_hooks.setVisible) m_hooks.setVisible(true);
}

void FileTransferWindow::requestPermissionWhenConnected() {
    // The session may have reached its message loop a moment before the transfer was told.
    if (m_ft.connected()) {
        m_ft.requestPermission();
        return;
    }
    // Tries again every 100 ms, with no limit. The window is the timer's context, so a pending
    // call is dropped when it is destroyed.
    QTimer::singleShot(100, this, &FileTransferWindow::requestPermissionWhenConnected);
}

void FileTransferWindow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange) return;
    const bool minimised = isMinimized();
    // Minimising throttles the transfer and hands attention back to the session: it is told that
    // this window is not visible and asked for a full update. Restoring reverses the first two and
    // requests no update.
    m_ft.setThrottled(minimised);
    if (m_hooks.setVisible) m_hooks.setVisible(!minimised && isVisible());
    if (minimised && m_hooks.requestFullUpdate) m_hooks.requestFullUpdate();
}

void FileTransferWindow::minimizeWindow() { showMinimized(); }

void FileTransferWindow::closeWindow() {
    // enableButtons(false) shows Stop, so a usable Stop button means that something is in progress
    // and has to be ended first.
    if (m_stop->isVisible() && m_stop->isEnabled()) stopTransfer();
    close();
}

void FileTransferWindow::closeForSessionEnd() {
    m_closing = true;
    close();
}

void FileTransferWindow::closeEvent(QCloseEvent* event) {
    // The timers stop first so that no tick works on a closing window. The observer is still
    // attached while the run is stopped and the transfer aborted, and is detached after
    // windowClosed.
    m_transferTimer->stop();
    m_deleteTimer->stop();
    m_localListTimer->stop();
    if (m_run) m_run->stop();
    if (m_ft.busy()) m_ft.abort();
    // The next window picks these up in chooseLocalDrive and chooseRemoteDrive.
    m_ft.rememberedLocalFolder = m_local.pane.folder();
    m_ft.rememberedRemoteFolder = m_remote.pane.folder();
    if (m_shown) m_ft.windowClosed();
    m_ft.setObserver(nullptr);
    if (m_hooks.setVisible) m_hooks.setVisible(false);
    if (m_hooks.requestFullUpdate) m_hooks.requestFullUpdate();
    // Set only now, so that this close deletes the window once the event is accepted.
    setAttribute(Qt::WA_DeleteOnClose);
    event->accept();
}

// --- The observer ------------------------------------------------------------------------------

void FileTransferWindow::permissionAnswered(bool allowed) {
    if (allowed) {
        enableButtons(true);
        return;
    }
    // Disabling also shows Stop and disables Close, and both are undone here: there is nothing to
    // stop, and closing is all that is left to do.
    enableButtons(false);
    m_stop->hide();
    m_close->setEnabled(true);
    showInfoBox(transfer::kTransferDisabledText);
}

void FileTransferWindow::remoteDrives(const std::string& drives) {
    const std::vector<std::string> items = transfer::remoteDriveItems(drives, m_ft.desktopUnix());
    // A repeated drive list keeps the chosen position and reads no folder. The first time the box
    // is empty and previous is -1, so the default drive is selected and read.
    const int previous = m_remote.drives->currentIndex();
    m_remote.drives->clear();
    for (const std::string& item : items) m_remote.drives->addItem(qs(item));
    if (previous >= 0 && previous < m_remote.drives->count()) {
        m_remote.drives->setCurrentIndex(previous);
        return;
    }
    const int index = transfer::defaultRemoteDrive(items);
    m_remote.drives->setCurrentIndex(index);
    // setCurrentIndex does not emit activated, so the folder has to be read by an explicit call.
    chooseRemoteDrive(index);
}

void FileTransferWindow::remoteFolderName(const std::string& path) {
    // A path of one character or none is ignored, and the pane keeps its folder.
    if (path.size() > 1) {
        m_remote.pane.setFolder(path);
        m_remote.path->setText(qs(m_remote.pane.folder()));
    }
}

void FileTransferWindow::remoteListing(const std::vector<transfer::RemoteEntry>& folders,
                                       const std::vector<transfer::RemoteEntry>& files) {
    m_remote.pane.setFolder(m_remote.pane.folder());
    m_remote.path->setText(qs(m_remote.pane.folder()));
    m_remote.pane.setRows(transfer::remoteRows(m_remote.pane.folder(), folders, files));
    showRows(m_remote);
    m_remoteListed = true;
    // Uploads asked for early wait for this listing because startCopy takes the names already
    // present from the target's rows.
    if (!m_pendingUploads.empty() && !m_run) {
        const std::vector<std::string> paths = std::move(m_pendingUploads);
        // A vector that was moved from has no defined content, so it is emptied explicitly.
        m_pendingUploads.clear();
        startCopy(true, uploadItems(paths));
    }
}

void FileTransferWindow::refreshRemoteFolder() { readRemote(m_remote.pane.folder()); }

void FileTransferWindow::transferStarted() { enableButtons(false); }

void FileTransferWindow::addHistory(const std::string& line) {
    m_history->insertItem(0, qs(line));
    m_history->setCurrentIndex(0);
}

void FileTransferWindow::showStatus(const std::string& text) { m_status->setText(qs(text)); }

void FileTransferWindow::showProgress(int32_t percent) {
    m_fileBar->setValue(percent);
    // The total bar adds the current item's percent to the base of the items before it: base 200
    // and 40 percent show 240.
    m_totalBar->setValue(m_progressBase + percent);
}

void FileTransferWindow::transferEnded(bool /*ok*/) {
    // The run's timer sees the flags fall; look at once rather than at the next tick.
    if (m_waitingForTransfer)
        QTimer::singleShot(0, this, &FileTransferWindow::pollTransfer);
    else if (!m_run)
        enableButtons(true);
}

// --- Panes -------------------------------------------------------------------------------------

FileTransferWindow::Side& FileTransferWindow::sideOf(const QObject* watched) {
    // Anything that is not the remote view or its viewport counts as local, so callers must pass a
    // widget of one of the panes.
    if (watched == m_remote.view || watched == m_remote.view->viewport()) return m_remote;
    return m_local;
}

// Changes the flag and the colours but not the keyboard focus. It can therefore be called from the
// FocusIn event, while switchPane moves the focus itself.
void FileTransferWindow::setActive(bool local) {
    m_localActive = local;
    for (Side* s : {&m_local, &m_remote}) {
        const bool active = s->local == local;
        s->model->setActive(active);
        // The inactive pane hides its cursor row's highlight.
        QPalette palette = s->view->style()->standardPalette();
        // The view's current row stays selected while the pane is inactive, so its highlight is
        // painted white with black text. Starting from the standard palette each time brings the
        // normal colours back.
        if (!active) {
            for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive}) {
                palette.setColor(g, QPalette::Highlight, Qt::white);
                palette.setColor(g, QPalette::HighlightedText, Qt::black);
            }
        }
        s->view->setPalette(palette);
    }
}

void FileTransferWindow::switchPane() {
    // Set before the focus moves, so that the FocusIn event finds the flag already right and does
    // nothing more.
    setActive(!m_localActive);
    active().view->setFocus();
}

void FileTransferWindow::showCount(Side& side) { side.count->setText(qs(side.pane.countText())); }

// For use after the pane's rows were replaced: the model is reset first, since the cursor can only
// be placed on rows the view knows.
void FileTransferWindow::showRows(Side& side) {
    side.model->reload();
    moveCursor(side, side.pane.cursor());
    showCount(side);
    m_fileBar->setValue(0);
    // During a run the total bar belongs to copyStep, and a listing in between must not reset its
    // range.
    if (!m_run) {
        m_totalBar->setRange(0, 100);
        m_totalBar->setValue(0);
    }
}

void FileTransferWindow::moveCursor(Side& side, int row) {
    // An empty pane has no index to select. The row is read back from the pane below so that view
    // and pane agree on the cursor.
    if (side.pane.rowCount() == 0) return;
    side.pane.setCursor(row);
    const QModelIndex index = side.model->index(side.pane.cursor(), 1);
    side.view->setCurrentIndex(index);
    side.view->scrollTo(index);
}

// The one switch between idle and busy. Stop is the mirror image of the other buttons, visible
// exactly while they are disabled, and Minimize is left alone so the window can be put away during
// a transfer.
void FileTransferWindow::enableButtons(bool enable) {
    m_buttonsEnabled = enable;
    for (Side* s : {&m_local, &m_remote}) {
        s->drives->setEnabled(enable);
        s->view->setEnabled(enable);
        s->root->setEnabled(enable);
        s->up->setEnabled(enable);
    }
    for (QPushButton* b : {m_copy, m_rename, m_delete, m_newFolder, m_close}) b->setEnabled(enable);
    m_stop->setVisible(!enable);
    m_stop->setEnabled(!enable);
    // A disabled view loses the keyboard focus, so the active pane gets it back here.
    if (enable) active().view->setFocus();
}

// Reads the folder at once, on the UI thread; it is also what the 200 ms timer started by openRow
// calls.
void FileTransferWindow::listLocal() {
    m_local.path->setText(qs(m_local.pane.folder()));
    m_local.pane.setRows(transfer::listLocalFolder(m_local.pane.folder()));
    showRows(m_local);
}

// Empties the pane before asking, so that no old row can be acted on while the answer is awaited;
// copySelected and createFolder refuse an empty pane. The rows arrive later in remoteListing.
void FileTransferWindow::readRemote(const std::string& folder) {
    m_remote.pane.clear();
    showRows(m_remote);
    m_ft.readDirectory(folder);
}

void FileTransferWindow::chooseLocalDrive(int index) {
    std::string folder =
        transfer::localDrivePath(m_local.drives->itemText(index).toStdString(), m_home);
    // The folder remembered from an earlier window wins over the drive, once: it is cleared here,
    // so the next choice follows the list again. Index -1 leaves the box blank because the folder
    // need not lie on the drive it showed.
    if (!m_ft.rememberedLocalFolder.empty()) {
        folder = m_ft.rememberedLocalFolder;
        m_ft.rememberedLocalFolder.clear();
        m_local.drives->setCurrentIndex(-1);
    }
    m_local.pane.setFolder(folder);
    listLocal();
}

void FileTransferWindow::chooseRemoteDrive(int index) {
    std::string folder = transfer::remoteDrivePath(m_remote.drives->itemText(index).toStdString());
    // Same rule as for the local side: a remembered folder replaces the drive for this one call.
    if (!m_ft.rememberedRemoteFolder.empty()) {
        folder = m_ft.rememberedRemoteFolder;
        m_ft.rememberedRemoteFolder.clear();
        m_remote.drives->setCurrentIndex(-1);
    }
    readRemote(folder);
}

void FileTransferWindow::openRow(Side& side, int row) {
    if (row < 0 || row >= side.pane.rowCount()) return;
    // A copy, because the steps below may replace the rows that a reference would point into.
    const FileRow entry = side.pane.rows()[static_cast<size_t>(row)];
    if (entry.isParent()) {
        goUp(side);
        return;
    }
    if (side.local) {
        const std::string path = side.pane.folder() + entry.name;
        if (entry.folder) {
            side.pane.setFolder(path);
            // Puts the cursor on the parent entry once the new folder is listed.
            side.pane.rememberEntry("..", true);
            // Starting the single-shot timer again restarts its 200 ms, so folders opened in quick
            // succession are listed once, for the last of them.
            m_localListTimer->start();
        } else {
            QDesktopServices::openUrl(QUrl::fromLocalFile(qs(path)));
        }
        return;
    }
    if (!entry.folder) return;  // remote files are not opened
    side.pane.rememberEntry("..", true);
    // The separator is added here because the request names a folder by its full path, while a
    // local path goes to setFolder without one.
    readRemote(side.pane.folder() + entry.name + transfer::kRemoteSeparator);
}

void FileTransferWindow::goUp(Side& side) {
    const auto [parent, name] = transfer::parentFolder(side.pane.folder(), side.pane.separator());
    // Remembers the folder being left, so that the cursor lands on it in the parent's list: going
    // up from photos puts it on photos.
    if (!name.empty()) side.pane.rememberEntry(name, true);
    if (side.local) {
        side.pane.setFolder(parent);
        listLocal();
    } else {
        // The pane's folder is not changed here; remoteFolderName sets it from the partner's
        // answer.
        readRemote(parent);
    }
}

void FileTransferWindow::goRoot(Side& side) {
    const auto [root, below] = transfer::rootFolder(side.pane.folder(), side.pane.separator());
    // Remembers the entry directly below the root on the path just left, as goUp does for one
    // level.
    if (!below.empty()) side.pane.rememberEntry(below, true);
    if (side.local) {
        side.pane.setFolder(root);
        listLocal();
    } else {
        readRemote(root);
    }
}

void FileTransferWindow::sortBy(Side& side, int column) {
    // The icon column 0 cannot be sorted by.
    if (column < 1) return;
    // The new order depends on the present one as well as on the column clicked. The header shows
    // it after the reload, and the cursor is taken from the pane again because its row may have
    // moved.
    side.pane.setSortOrder(transfer::clickHeader(side.pane.sortOrder(), columnOf(column)));
    side.model->reload();
    moveCursor(side, side.pane.cursor());
}

void FileTransferWindow::markPattern(Side& side, bool set) {
    std::string pattern;
    // A cancelled prompt and an empty pattern both leave the marks as they are.
    if (!askText("", transfer::markPatternPrompt(set), pattern) || pattern.empty()) return;
    side.pane.markMatching(pattern, set);
    side.model->reload();
    moveCursor(side, side.pane.cursor());
    showCount(side);
}

void FileTransferWindow::refreshActive() {
    if (!m_buttonsEnabled) return;
    if (m_localActive) {
        // Has to come before the listing replaces the rows; the cursor then returns to the same
        // entry instead of the same row number.
        m_local.pane.rememberCursor();
        listLocal();
    } else {
        m_remote.pane.rememberCursor();
        readRemote(m_remote.pane.folder());
    }
}

// --- Keyboard and mouse in the panes -------------------------------------------------------------

// An open drive list: a typed letter chooses the first drive of that letter and closes the
// list; Left, Right, PgUp and PgDn do nothing; the list's own keys do the rest.
bool FileTransferWindow::driveListKey(Side& side, QKeyEvent* event) {
    // True swallows the key, false leaves it to the list.
    switch (event->key()) {
        case Qt::Key_Left:
        case Qt::Key_Right:
        case Qt::Key_PageUp:
        case Qt::Key_PageDown:
            return true;
        case Qt::Key_Up:
        case Qt::Key_Down:
        case Qt::Key_Home:
        case Qt::Key_End:
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Escape:
            return false;
        default:
            break;
    }
    const QString text = event->text();
    // Keys that produce no single printable character are left to the list.
    if (text.size() != 1 || !text[0].isPrint()) return false;
    if (text[0].unicode() >= 0x80) return true;  // only the ASCII letters choose
    std::vector<std::string> items;
    for (int i = 0; i < side.drives->count(); ++i) {
        items.push_back(side.drives->itemText(i).toStdString());
    }
    const int index = transfer::driveItemForLetter(items, static_cast<char>(text[0].unicode()));
    // A letter without a drive is swallowed, so the list's own search does not move the selection.
    if (index < 0) return true;
    // A change from code does not emit activated, so the chosen drive is opened explicitly below.
    side.drives->setCurrentIndex(index);
    side.drives->hidePopup();
    if (side.local) {
        chooseLocalDrive(index);
    } else {
        chooseRemoteDrive(index);
    }
    return true;
}

bool FileTransferWindow::eventFilter(QObject* watched, QEvent* event) {
    // Events arrive while the panes are still being built.
    if (m_local.view == nullptr || m_remote.view == nullptr)
        return QWidget::eventFilter(watched, event);
    // The lists are handled before the panes because they are not pane widgets and would be passed
    // on by the check below.
    if (watched == m_local.drives->view() || watched == m_remote.drives->view()) {
        return event->type() == QEvent::KeyPress &&
               driveListKey(watched == m_local.drives->view() ? m_local : m_remote,
                            static_cast<QKeyEvent*>(event));
    }
    const bool isPane = watched == m_local.view || watched == m_remote.view ||
                        watched == m_local.view->viewport() || watched == m_remote.view->viewport();
    if (!isPane) return QWidget::eventFilter(watched, event);
    Side& side = sideOf(watched);
    switch (event->type()) {
        case QEvent::FocusIn:
            if (side.local != m_localActive) setActive(side.local);
            break;
        case QEvent::KeyPress:
            // Key events are taken from the view alone, those of the viewport go on to the default
            // handling.
            if (watched == side.view) return paneKey(side, static_cast<QKeyEvent*>(event));
            break;
        case QEvent::MouseButtonPress:
            // paneMouseRelease measures from here how long a finger was held.
            m_pressMs = m_clock.nowMs();
            break;
        case QEvent::MouseButtonRelease:
            return paneMouseRelease(side, static_cast<QMouseEvent*>(event));
        case QEvent::DragEnter:
        case QEvent::DragMove:
        case QEvent::Drop:
            return paneDrop(side, event);
        default:
            break;
    }
    return QWidget::eventFilter(watched, event);
}

bool FileTransferWindow::paneKey(Side& side, QKeyEvent* event) {
    const Qt::KeyboardModifiers mods =
        event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier);
    const QString text = event->text();
    switch (event->key()) {
        case Qt::Key_Tab:
        case Qt::Key_Backtab:
            switchPane();
            return true;
        case Qt::Key_Insert:
            if (side.pane.mark(side.pane.cursor(), transfer::Mark::Toggle))
                side.model->rowChanged(side.pane.cursor());
            showCount(side);
            if (side.pane.cursor() + 1 < side.pane.rowCount())
                moveCursor(side, side.pane.cursor() + 1);
            return true;
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Right:
            openRow(side, side.pane.cursor());
            return true;
        case Qt::Key_Left:
            goUp(side);
            return true;
        case Qt::Key_Home:
        case Qt::Key_End:
            if (mods & Qt::ControlModifier) return false;
            moveCursor(side, event->key() == Qt::Key_Home ? 0 : side.pane.rowCount() - 1);
            return true;
        default:
            break;
    }
    // The keypad's "*", "+" and "-" always mark; typed on the main keyboard while a name is
    // being searched they are part of it.
    const bool marking =
        (event->modifiers() & Qt::KeypadModifier) || !side.pane.searching(m_clock.nowMs());
    if (text == "*" && marking) {
        side.pane.toggleAll();
        side.model->reload();
        moveCursor(side, side.pane.cursor());
        showCount(side);
        return true;
    }
    if ((text == "+" || text == "-") && marking) {
        markPattern(side, text == "+");
        return true;
    }
    if (!text.isEmpty() && text.at(0).isPrint() &&
        !(mods & (Qt::ControlModifier | Qt::AltModifier))) {
        const int row = side.pane.typeAhead(text.toStdString(), m_clock.nowMs());
        if (row >= 0) moveCursor(side, row);
        return true;
    }
    return false;
}

// Returns false on every path, so the view handles the release as well. The order of the cases
// matters: Ctrl or the right button toggles one row, Shift a range, and the last two cases apply
// to touch, first a long hold and then a tap that opens the row.
bool FileTransferWindow::paneMouseRelease(Side& side, QMouseEvent* event) {
    const int row = side.view->indexAt(event->position().toPoint()).row();
    if (row < 0) return false;
    side.pane.setCursor(row);
    bool changed = false;
    if ((event->modifiers() & Qt::ControlModifier) || event->button() == Qt::RightButton) {
        changed = side.pane.mark(row, transfer::Mark::Toggle);
    } else if (event->modifiers() & Qt::ShiftModifier) {
        // Runs before setLastClicked below moves the last clicked row to this one.
        side.pane.toggleRange(row);
        changed = true;
    } else if (event->source() != Qt::MouseEventNotSynthesized &&
               event->button() == Qt::LeftButton &&
               m_clock.nowMs() - m_pressMs >= viewer::kLongTapMs) {
        // A finger held on a row marks it.
        changed = side.pane.mark(row, transfer::Mark::Toggle);
    } else if (event->source() != Qt::MouseEventNotSynthesized &&
               event->button() == Qt::LeftButton && side.pane.tap(row, m_clock.nowMs())) {
        side.pane.setLastClicked(row);
        openRow(side, row);
        // Leaves early because openRow may have changed folder or rows, and the row number would
        // no longer fit.
        return false;
    }
    side.pane.setLastClicked(row);
    if (changed) {
        // A range can change several rows, so everything is read again, which makes it necessary
        // to place the cursor anew.
        side.model->reload();
        moveCursor(side, row);
        showCount(side);
    }
    return false;
}

bool FileTransferWindow::paneDrop(Side& side, QEvent* event) {
    auto* drop = static_cast<QDropEvent*>(event);
    const QMimeData* mime = drop->mimeData();
    // A source of null means that the drag comes from another application; drags from inside this
    // one do not count as uploads.
    const bool filesToRemote = !side.local && mime->hasUrls() && drop->source() == nullptr;
    const bool rowsToLocal = side.local && mime->hasFormat(FilePaneModel::kRemoteRowsMime);
    if (!(filesToRemote || rowsToLocal) || !m_buttonsEnabled || m_run) {
        // An ignored enter or move shows that the place takes no drop. True is returned in both
        // cases, so the table's own drop handling does not see the event.
        if (event->type() != QEvent::Drop) drop->ignore();
        return true;
    }
    drop->setDropAction(Qt::CopyAction);
    drop->accept();
    // Entering and moving only accept the drag; the copy starts at the drop itself.
    if (event->type() != QEvent::Drop) return true;
    if (filesToRemote) {
        std::vector<std::string> paths;
        for (const QUrl& url : mime->urls())
            if (url.isLocalFile()) paths.push_back(url.toLocalFile().toStdString());
        startCopy(true, uploadItems(paths));
    } else {
        std::vector<int> rows;
        const QString names = QString::fromUtf8(mime->data(FilePaneModel::kRemoteRowsMime));
        for (const QString& name : names.split('\n', Qt::SkipEmptyParts)) {
            const int row = m_remote.pane.find(name.toStdString());
            // A name that has gone from the remote list since the drag began is skipped.
            if (row >= 0) rows.push_back(row);
        }
        startCopy(false, itemsOf(m_remote, rows));
    }
    return true;
}

// --- Copy runs ---------------------------------------------------------------------------------

std::vector<transfer::CopyItem> FileTransferWindow::itemsOf(Side& side,
                                                            const std::vector<int>& rows) {
    std::vector<transfer::CopyItem> items;
    for (int r : rows) {
        const FileRow& row = side.pane.rows()[static_cast<size_t>(r)];
        // The parent entry is no item to copy.
        if (row.isParent()) continue;
        if (!side.local && !transfer::isSafeName(row.name)) {
            // Never part of a local path: the name could leave the local folder.
            addHistory(" > Error - Remote name not usable on this machine: " + row.name);
            continue;
        }
        // The last field keeps the row number; for an item with a row, pollTransfer takes the mark
        // away after success.
        items.push_back({row.name, side.pane.folder() + row.name, row.folder, r});
    }
    return items;
}

std::vector<transfer::CopyItem> FileTransferWindow::uploadItems(
    const std::vector<std::string>& localPaths) {
    std::vector<transfer::CopyItem> items;
    for (const std::string& p : localPaths) {
        fs::path path(p);
        // A path that ends in a separator has no file name: /data/photos/ becomes /data/photos,
        // whose name is photos.
        if (!path.has_filename()) path = path.parent_path();
        std::error_code ec;
        // With the error code a path that cannot be examined counts as a file instead of throwing.
        // Row -1 says that the item did not come from a pane, so no mark is removed for it later.
        items.push_back({path.filename().string(), path.string(), fs::is_directory(path, ec), -1});
    }
    return items;
}

// Starts at once when a remote listing is there and nothing is running. Otherwise the paths join
// the queue, behind those of earlier calls, and remoteListing or finishCopy starts them together.
void FileTransferWindow::uploadWhenReady(const std::vector<std::string>& localPaths) {
    if (m_remoteListed && !m_run && m_buttonsEnabled) {
        startCopy(true, uploadItems(localPaths));
        return;
    }
    m_pendingUploads.insert(m_pendingUploads.end(), localPaths.begin(), localPaths.end());
}

void FileTransferWindow::copySelected() {
    // A pane without rows has not been listed yet, for the remote side usually because the answer
    // is still on its way.
    if (!m_buttonsEnabled || m_run || m_local.pane.rowCount() == 0 || m_remote.pane.rowCount() == 0)
        return;
    Side& from = active();
    const std::vector<int> rows = from.pane.operationRows();
    if (rows.empty()) return;
    const std::string question = transfer::copyQuestion(
        summaryOf(from.pane, rows), from.local, m_local.pane.folder(), m_remote.pane.folder());
    // Only an explicit Yes goes on; a closed question counts as a No.
    if (askYesNo(question, 1) != kMrYes) return;
    startCopy(from.local, itemsOf(from, rows));
}

void FileTransferWindow::startCopy(bool upload, std::vector<transfer::CopyItem> items) {
    // An empty list would give a run with nothing to do, and a second run would replace the one in
    // progress.
    if (items.empty() || m_run) return;
    const Side& target = upload ? m_remote : m_local;
    // The names present in the target as listed now; the run uses them to decide where the
    // overwrite question is needed.
    std::set<std::string> names;
    for (const FileRow& r : target.pane.rows()) names.insert(r.name);
    m_run = std::make_unique<transfer::CopyRun>(upload, std::move(items), std::move(names));
    // Comes after m_run is set, so that both signs of a copy in progress are up before the first
    // step.
    enableButtons(false);
    m_totalBar->setRange(0, m_run->progressMaximum());
    m_totalBar->setValue(0);
    copyStep();
}

void FileTransferWindow::copyStep() {
    while (m_run) {
        switch (m_run->next()) {
            case transfer::CopyRun::Step::Ask: {
                const transfer::CopyItem& item = m_run->current();
                const int answer = askYesNoAll(
                    transfer::overwriteQuestion(!m_run->upload(), item.folder, item.name), 0);
                if (!m_run) return;  // the window closed meanwhile
                m_run->answer(overwriteAnswer(answer));
                break;
            }
            case transfer::CopyRun::Step::Transfer: {
                const transfer::CopyItem& item = m_run->current();
                m_progressBase = m_run->progressBase();
                m_fileBar->setValue(0);
                m_totalBar->setValue(m_progressBase);
                if (m_run->upload()) {
                    m_ft.offerLocalFile(item.source, m_remote.pane.folder());
                } else if (item.folder) {
                    m_ft.requestRemoteFolder(m_remote.pane.folder() + item.name,
                                             m_local.pane.folder() + item.name, m_run->replacing());
                } else {
                    m_ft.requestRemoteFile(m_remote.pane.folder() + item.name,
                                           m_local.pane.folder() + item.name, m_run->replacing());
                }
                m_waitingForTransfer = true;
                m_transferTimer->start();
                return;
            }
            case transfer::CopyRun::Step::Finished:
                finishCopy();
                return;
        }
    }
}

void FileTransferWindow::pollTransfer() {
    // Called by the timer and by transferEnded. Whichever comes second finds the flag already
    // cleared, so an item is not counted twice.
    if (!m_run || !m_waitingForTransfer) return;
    if (m_ft.sending() || m_ft.receiving()) return;
    m_transferTimer->stop();
    m_waitingForTransfer = false;
    // The failure flag belongs to the direction of the run: sending for an upload, receiving for a
    // download.
    const bool ok = m_run->upload() ? !m_ft.sendFailed() : !m_ft.receiveFailed();
    if (ok) {
        // A sent item is no longer marked.
        Side& from = m_run->upload() ? m_local : m_remote;
        // Found again by name because the pane may have been sorted or listed anew since the run
        // began. Items dropped from outside have row -1 and nothing to unmark.
        const int row = from.pane.find(m_run->current().name);
        if (m_run->current().row >= 0 && row >= 0 && from.pane.mark(row, transfer::Mark::Unmark)) {
            from.model->rowChanged(row);
            showCount(from);
        }
    }
    // The run has to hear the outcome before copyStep asks it for the next item.
    m_run->ended(ok);
    copyStep();
}

void FileTransferWindow::finishCopy() {
    // Read before the reset below destroys the run. The reset in turn has to precede the listing,
    // because showRows leaves the total bar alone while a run exists.
    const bool upload = m_run->upload();
    m_run.reset();
    m_progressBase = 0;
    if (upload) {
        // The side that received the items is listed again, with the cursor back on its entry.
        m_remote.pane.rememberCursor();
        readRemote(m_remote.pane.folder());
    } else {
        m_local.pane.rememberCursor();
        listLocal();
    }
    enableButtons(true);
    if (!m_pendingUploads.empty() && m_remoteListed) {
        const std::vector<std::string> paths = std::move(m_pendingUploads);
        m_pendingUploads.clear();
        startCopy(true, uploadItems(paths));
    }
}

// Does not destroy the run: pollTransfer still sees the transfer end, and copyStep then leads to
// finishCopy, which tidies up.
void FileTransferWindow::stopTransfer() {
    m_ft.abort();
    if (m_run) m_run->stop();
    active().view->setFocus();
}

// --- Delete, new folder, rename ----------------------------------------------------------------

void FileTransferWindow::deleteSelected() {
    if (!m_buttonsEnabled || m_run || !m_remoteDeletes.empty()) return;
    Side& side = active();
    const std::vector<int> rows = side.pane.operationRows();
    if (rows.empty()) return;
    if (askYesNo(
            transfer::deleteQuestion(summaryOf(side.pane, rows), side.local, side.pane.folder()),
            0) != kMrYes)
        return;
    side.pane.rememberCursor();
    std::vector<FileRow> entries;
    for (int r : rows) entries.push_back(side.pane.rows()[static_cast<size_t>(r)]);
    if (side.local) {
        deleteLocal(entries);
        return;
    }
    for (const FileRow& e : entries) m_remoteDeletes.push_back(m_remote.pane.folder() + e.name);
    enableButtons(false);
    m_stop->hide();
    deleteRemoteStep();
    // The tick after the last delete gives the buttons back and lists the folder again.
    m_deleteTimer->start();
}

// A failure is written to the history with its message and the next entry is tried, since the
// error code overload does not throw for file system errors. The list is read again once, after
// the last entry.
void FileTransferWindow::deleteLocal(const std::vector<FileRow>& rows) {
    for (const FileRow& row : rows) {
        const std::string path = m_local.pane.folder() + row.name;
        std::error_code ec;
        // remove_all removes a link itself, never what it points to.
        fs::remove_all(fs::path(path), ec);
        addHistory(transfer::deletedHistory(path, ec ? ec.message() : std::string()));
    }
    listLocal();
}

void FileTransferWindow::deleteRemoteStep() {
    if (m_remoteDeletes.empty()) {
        m_deleteTimer->stop();
        enableButtons(true);
        readRemote(m_remote.pane.folder());
        return;
    }
    // One path is sent per call, from the front, so the deletions go out in the order of the rows.
    m_ft.deleteRemote(m_remoteDeletes.front());
    m_remoteDeletes.erase(m_remoteDeletes.begin());
}

void FileTransferWindow::createFolder() {
    if (!m_buttonsEnabled || m_run) return;
    Side& side = active();
    // A listed folder is needed: while the remote pane is empty, its new content is still awaited.
    if (side.pane.rowCount() == 0) return;
    std::string name;
    if (!askText("", transfer::newFolderPrompt(side.local), name)) return;
    if (name.empty()) {
        showInfoBox(transfer::missingFolderNameText());
        return;
    }
    if (side.local) {
        const std::string path = side.pane.folder() + name;
        std::error_code ec;
        // For a folder that already exists create_directory returns false without an error, so one
        // is made up here and the history does not report a creation.
        if (!fs::create_directory(fs::path(path), ec) && !ec)
            ec = std::make_error_code(std::errc::file_exists);
        addHistory(transfer::createdHistory(path, ec ? ec.message() : std::string()));
        // Done after a failure too, which puts the cursor on the existing folder of that name.
        side.pane.rememberEntry(name, true);
        listLocal();
        return;
    }
    // Stored before the request, ready for the listing that arrives later.
    side.pane.rememberEntry(name, true);
    m_ft.createRemoteDirectory(side.pane.folder() + name);
}

void FileTransferWindow::renameCurrent() {
    if (!m_buttonsEnabled || m_run) return;
    Side& side = active();
    // Renaming works on the row under the cursor and pays no attention to marks.
    const FileRow* current = side.pane.cursorRow();
    if (current == nullptr || current->isParent()) return;
    // Copied because the prompt below runs its own event loop, in which a new listing could
    // replace the row behind the pointer.
    const FileRow row = *current;
    // The prompt starts with the present name, and leaving it unchanged ends without touching
    // anything.
    std::string name = row.name;
    if (!askText("", transfer::renamePrompt(side.local, row.folder), name)) return;
    if (name.empty()) {
        showInfoBox(transfer::missingNameText(row.folder));
        return;
    }
    if (name == row.name) return;
    if (side.local) {
        std::error_code ec;
        fs::rename(fs::path(side.pane.folder() + row.name), fs::path(side.pane.folder() + name),
                   ec);
        addHistory(transfer::renamedHistory(side.pane.folder(), row.name, name,
                                            ec ? ec.message() : std::string()));
        // The cursor goes to the new name, or stays with the old one when the renaming failed.
        side.pane.rememberEntry(ec ? row.name : name, row.folder);
        listLocal();
        return;
    }
    // The partner's answer is not known yet, so the cursor is set for the new name in advance.
    side.pane.rememberEntry(name, row.folder);
    m_ft.renameRemote(side.pane.folder() + row.name, side.pane.folder() + name);
}

}  // namespace app
