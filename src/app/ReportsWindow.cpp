#include "app/ReportsWindow.h"

#include <QAction>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTableView>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>

#include "app/ProgressWindow.h"
#include "app/ReportTableModel.h"
#include "core/broker/ReportExport.h"
#include "core/platform/Paths.h"
#include "core/util/Log.h"

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

// The default for m_openFile; setFileOpener can put another function in its place. The result
// tells whether the desktop accepted the request, and writeAndOpen shows a message when it did
// not.
bool openWithDefaultApplication(const std::string& path) {
    return QDesktopServices::openUrl(QUrl::fromLocalFile(qs(path)));
}

}  // namespace

ReportsWindow::ReportsWindow(QWidget* parent)
    : QWidget(parent, Qt::Window), m_openFile(openWithDefaultApplication) {
    setWindowTitle("Reports");
    resize(715, 548);
    createControls();
}

ReportsWindow::~ReportsWindow() = default;

void ReportsWindow::createControls() {
    topBar = new QWidget(this);
    reportTypeLabel = new QLabel("Report &type", topBar);
    reportTypeLabel->setTextFormat(Qt::PlainText);
    auto* top = new QHBoxLayout(topBar);
    top->addWidget(reportTypeLabel, 1);

    m_model = new app::ReportTableModel(this);
    m_grid = new QTableView(this);
    m_grid->setModel(m_model);
    m_grid->setAlternatingRowColors(true);
    m_grid->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_grid->setSelectionMode(QAbstractItemView::SingleSelection);
    m_grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // With Qt's own sorting on, the view would also call the model's sort() on a click; sections
    // are made clickable by hand below so that onHeaderClicked alone handles it.
    m_grid->setSortingEnabled(false);  // the header-click rule is ours
    QHeaderView* header = m_grid->horizontalHeader();
    header->setSectionsMovable(true);
    header->setSectionsClickable(true);
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setHighlightSections(false);
    connect(header, &QHeaderView::sectionClicked, this, &ReportsWindow::onHeaderClicked);

    m_bottomBar = new QWidget(this);
    m_exportCsvButton = new QPushButton("Export to CSV", m_bottomBar);
    m_exportHtmlButton = new QPushButton("Export to HTML", m_bottomBar);
    m_closeButton = new QPushButton("Close", m_bottomBar);
    connect(m_exportCsvButton, &QPushButton::clicked, this, &ReportsWindow::exportCsv);
    connect(m_exportHtmlButton, &QPushButton::clicked, this, &ReportsWindow::exportHtml);
    connect(m_closeButton, &QPushButton::clicked, this, &QWidget::close);
    auto* bottom = new QHBoxLayout(m_bottomBar);
    bottom->addWidget(m_exportCsvButton);
    bottom->addWidget(m_exportHtmlButton);
    bottom->addStretch();
    bottom->addWidget(m_closeButton);

    m_popupMenu = new QMenu(this);
    m_closeAction = m_popupMenu->addAction("Close");
    m_closeAction->setShortcut(QKeySequence(Qt::Key_Escape));
    m_closeAction->setShortcutContext(Qt::WindowShortcut);
    connect(m_closeAction, &QAction::triggered, this, &QWidget::close);
    m_useLocalTime = m_popupMenu->addAction("UseLocalTime");
    m_useLocalTime->setCheckable(true);
    m_useLocalTime->setChecked(true);
    addAction(m_closeAction);  // Escape works without the menu open
    // The grid and both bars each ask for the menu themselves. The position arrives in the asking
    // widget's coordinates, so the lambda keeps that widget and maps from it rather than from the
    // window.
    for (QWidget* w : {static_cast<QWidget*>(m_grid), topBar, m_bottomBar}) {
        w->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(w, &QWidget::customContextMenuRequested, this,
                [this, w](const QPoint& pos) { showPopupMenu(w->mapToGlobal(pos)); });
    }

    auto* column = new QVBoxLayout(this);
    column->addWidget(topBar);
    column->addWidget(m_grid, 1);
    column->addWidget(m_bottomBar);
}

void ReportsWindow::showPopupMenu(const QPoint& globalPos) { m_popupMenu->popup(globalPos); }

void ReportsWindow::showReportType(const std::string& title) {
    QString text = "Report type:";
    if (!title.empty()) text += " " + qs(title);
    reportTypeLabel->setText(text);
}

bool ReportsWindow::useLocalTime() const { return m_useLocalTime->isChecked(); }

void ReportsWindow::showReport(broker::ReportTable table) {
    m_model->setTable(std::move(table));
    resizeColumns();
    const int rows = m_model->rowCount();
    if (rows > 0) m_grid->selectRow(rows - 1);
    m_grid->scrollToBottom();
    try {
        const std::string folder = platform::userFolder();
        m_csvPath = folder + reportName + ".csv";
        m_htmlPath = folder + reportName + ".htm";
    } catch (const std::exception& e) {
        // The table is still shown; only the exports are unavailable.
        util::logLine('e', "Main", std::string("report export folder: ") + e.what());
        showInfoBox(e.what());
    }
}

void ReportsWindow::resizeColumns() {
    const QFontMetrics metrics = m_grid->fontMetrics();
    const QFontMetrics headerMetrics = m_grid->horizontalHeader()->fontMetrics();
    const auto textWidth = [&](const std::string& text) {
        const QString t = QString::fromStdString(text);
        return std::max(metrics.horizontalAdvance(t), headerMetrics.horizontalAdvance(t));
    };
    const int em = metrics.horizontalAdvance(QLatin1Char('M'));
    const broker::ReportTable& table = m_model->table();
    for (size_t i = 0; i < table.columns.size(); ++i) {
        m_grid->setColumnWidth(static_cast<int>(i),
                               broker::reportColumnWidth(table, i, textWidth, em));
    }
}

// Sorting is followed by the computed widths again, so a width dragged by hand lasts until the
// next header click.
void ReportsWindow::onHeaderClicked(int column) {
    m_model->sortByColumn(column);
    resizeColumns();
}

// The table passed on is the one the sorter works on, so the export has the rows in the order
// shown.
void ReportsWindow::exportCsv() {
    if (m_csvPath.empty() || !m_model->hasTable()) return;
    writeAndOpen(m_csvPath, broker::reportCsv(m_model->table()));
}

void ReportsWindow::exportHtml() {
    if (m_htmlPath.empty() || !m_model->hasTable()) return;
    writeAndOpen(m_htmlPath, broker::reportHtml(m_model->table(), broker::kConnectionsReportTitle));
}

void ReportsWindow::writeAndOpen(const std::string& path, const std::string& content) {
    try {
        broker::writeReportFile(path, content);
    } catch (const std::exception& e) {
        util::logLine('e', "Main", "report export " + path + ": " + e.what());
        showInfoBox("The report could not be saved to " + path + ": " + e.what());
        return;
    }
    if (!m_openFile(path)) {
        showInfoBox("The report was saved to " + path + ", but no program was found to open it.");
    }
}

void ReportsWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    centerOnScreen(this);
}

void ReportsWindow::closeEvent(QCloseEvent* event) {
    showReportType("");
    m_model->clear();
    // What the user exported stays: it was opened for them or its place was named to them.
    m_csvPath.clear();
    m_htmlPath.clear();
    event->accept();
}
