// The reports window's table model over a broker::ReportTable: one row per report row, the
// column names as headers, every value as plain text (the broker's values are outside input
// and are never shown as markup). Sorting follows broker::ReportSorter's header-click rule.
// UI thread only.
#pragma once

#include <QAbstractTableModel>

#include "core/broker/ReportExport.h"
#include "core/broker/ReportTable.h"

namespace app {

class ReportTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit ReportTableModel(QObject* parent = nullptr) : QAbstractTableModel(parent) {}

    // Replaces the table shown; a new table starts a new run of header clicks.
    void setTable(broker::ReportTable table);
    void clear();
    bool hasTable() const { return m_hasTable; }
    const broker::ReportTable& table() const { return m_table; }
    // The header-click rule: the first click sorts descending, every further one flips.
    void sortByColumn(int column);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

private:
    broker::ReportTable m_table;
    broker::ReportSorter m_sorter;
    bool m_hasTable = false;
};

}  // namespace app
