// The connection-report window. For now a shell: its caption and the name of the report it
// shows, which the main window sets before showing it; the grid and the export come later.
// UI thread only.
#pragma once

#include <QWidget>
#include <string>

class QLabel;

class ReportsWindow : public QWidget {
    Q_OBJECT
public:
    explicit ReportsWindow(QWidget* parent = nullptr);

    // Shows "Report type:" followed by the report's title when title is not empty.
    void showReportType(const std::string& title);

    QWidget* topBar;
    QLabel* reportTypeLabel;

    std::string reportName;  // name of the report shown (the name sent to the broker)
};
