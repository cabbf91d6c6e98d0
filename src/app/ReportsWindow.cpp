#include "app/ReportsWindow.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

ReportsWindow::ReportsWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
    setWindowTitle("Reports");
    resize(715, 548);
    topBar = new QWidget(this);
    reportTypeLabel = new QLabel("Report &type", topBar);
    auto* top = new QHBoxLayout(topBar);
    top->addWidget(reportTypeLabel);
    auto* column = new QVBoxLayout(this);
    column->addWidget(topBar);
    column->addStretch();
}

void ReportsWindow::showReportType(const std::string& title) {
    QString text = "Report type:";
    if (!title.empty()) text += " " + QString::fromStdString(title);
    reportTypeLabel->setText(text);
}
