// The connection-report window: the report's name, its table (alternating rows, whole-row
// selection, movable and resizable columns, a header click sorts), the pop-up menu with Close
// and the local-time option, and the CSV and HTML exports. The exports are written to the
// per-user folder, opened with the desktop's default application and kept there. Created once
// at start and shown again for every request. UI thread only.
#pragma once

#include <QWidget>
#include <functional>
#include <string>

#include "core/broker/ReportTable.h"

class QAction;
class QLabel;
class QMenu;
class QPushButton;
class QTableView;
namespace app {
class ReportTableModel;
}

class ReportsWindow : public QWidget {
    Q_OBJECT
public:
    // Opens an exported file; answers false when nothing could open it.
    using FileOpener = std::function<bool(const std::string& path)>;

    explicit ReportsWindow(QWidget* parent = nullptr);
    ~ReportsWindow() override;

    // Shows "Report type:" followed by the report's title when title is not empty.
    void showReportType(const std::string& title);
    // A report reply: shows the table scrolled to its last row and names the export files
    // after reportName.
    void showReport(broker::ReportTable table);
    // The pop-up menu's UseLocalTime check item.
    bool useLocalTime() const;
    // Replaces the desktop's default application (tests).
    void setFileOpener(FileOpener opener) { m_openFile = std::move(opener); }

    void exportCsv();
    void exportHtml();
    // Export files of the report shown; empty when none.
    const std::string& csvPath() const { return m_csvPath; }
    const std::string& htmlPath() const { return m_htmlPath; }

    QTableView* grid() const { return m_grid; }
    app::ReportTableModel* model() const { return m_model; }
    QMenu* popupMenu() const { return m_popupMenu; }
    QAction* useLocalTimeAction() const { return m_useLocalTime; }
    QPushButton* exportCsvButton() const { return m_exportCsvButton; }
    QPushButton* exportHtmlButton() const { return m_exportHtmlButton; }
    QPushButton* closeButton() const { return m_closeButton; }

    QWidget* topBar;
    QLabel* reportTypeLabel;

    std::string reportName;  // name of the report shown (the name sent to the broker)

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void createControls();
    void onHeaderClicked(int column);
    void resizeColumns();
    void showPopupMenu(const QPoint& globalPos);
    // Writes the export (replacing an older file) and opens it.
    void writeAndOpen(const std::string& path, const std::string& content);

    app::ReportTableModel* m_model;
    QTableView* m_grid;
    QWidget* m_bottomBar;
    QPushButton* m_exportCsvButton;
    QPushButton* m_exportHtmlButton;
    QPushButton* m_closeButton;
    QMenu* m_popupMenu;
    QAction* m_closeAction;
    QAction* m_useLocalTime;
    std::string m_csvPath;
    std::string m_htmlPath;
    FileOpener m_openFile;
};
