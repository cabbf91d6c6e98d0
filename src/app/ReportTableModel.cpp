#include "app/ReportTableModel.h"

#include <utility>

namespace app {

void ReportTableModel::setTable(broker::ReportTable table) {
    beginResetModel();
    m_table = std::move(table);
    m_sorter = broker::ReportSorter();
    m_hasTable = true;
    endResetModel();
}

void ReportTableModel::clear() {
    beginResetModel();
    m_table = broker::ReportTable();
    m_hasTable = false;
    endResetModel();
}

void ReportTableModel::sortByColumn(int column) {
    // Before the first table and after clear there are no columns, so a click is ignored here.
    if (column < 0 || static_cast<size_t>(column) >= m_table.columns.size()) return;
    emit layoutAboutToBeChanged();
    m_sorter.sortByColumn(m_table, static_cast<size_t>(column));
    emit layoutChanged();
}

int ReportTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_table.rows.size());
}

int ReportTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_table.columns.size());
}

QVariant ReportTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || role != Qt::DisplayRole) return {};
    const auto& row = m_table.rows.at(static_cast<size_t>(index.row()));
    const auto column = static_cast<size_t>(index.column());
    // A row may hold fewer values than there are columns; the cells past its end show as blank.
    if (column >= row.size()) return QString();
    return QString::fromStdString(broker::ReportTable::text(row[column]));
}

QVariant ReportTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole) return {};
    if (orientation == Qt::Vertical) return section + 1;
    if (section < 0 || static_cast<size_t>(section) >= m_table.columns.size()) return {};
    return QString::fromStdString(
        broker::reportColumnTitle(m_table.columns[static_cast<size_t>(section)]));
}

}  // namespace app
