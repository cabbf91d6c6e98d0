// The connection-report window. For now a shell: its caption and the name of the report it
// shows, which the main window sets before showing it; the grid and the export come later.
// UI thread only.
#pragma once

#include <QWidget>
#include <string>

class QLabel;

class TfrmReports : public QWidget {
    Q_OBJECT
public:
    explicit TfrmReports(QWidget* parent = nullptr);

    // Shows "Report type:" followed by the report's title when cim is not empty.
    void rep_type_lat(const std::string& cim);

    QWidget* Layout_Top;
    QLabel* Label1;

    std::string fnev2;  // name of the report shown (the name sent to the broker)
};
