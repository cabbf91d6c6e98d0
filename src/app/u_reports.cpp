/*
 * Builds a separate window with a single caption label, which rep_type_lat can rewrite as often as
 * the report changes.
 */
#include "app/u_reports.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

// Qt::Window keeps it a top-level window although the parent, when given, still owns and deletes
// it.
TfrmReports::TfrmReports(QWidget* parent) : QWidget(parent, Qt::Window) {
    setWindowTitle("Reports");
    resize(715, 548);
    Layout_Top = new QWidget(this);
    Label1 = new QLabel("Report &type", Layout_Top);
    auto* top = new QHBoxLayout(Layout_Top);
    top->addWidget(Label1);
    auto* column = new QVBoxLayout(this);
    column->addWidget(Layout_Top);
    column->addStretch();
}

void TfrmReports::rep_type_lat(const std::string& cim) {
    QString text = "Report type:";
    if (!cim.empty()) text += " " + QString::fromStdString(cim);
    Label1->setText(text);
}
