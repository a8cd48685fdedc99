/*
 * Holds a finished report's whole table in memory and announces its rows to views a batch at a
 * time; m_offered counts the rows announced so far. cellText gives the single text form of a
 * value: data uses it for numbers, and text uses it for any cell. ReportRowFilter is a flat proxy
 * whose ascending list of source rows is the visible set. The source's insert and reset signals
 * keep that list in step. hideRowsWithout first forces every row in, then narrows the list by a
 * case-insensitive substring test on ReportModel::text.
 */
#include "tools/reportmodel.h"

#include <QLocale>

#include <algorithm>

QString ReportModel::cellText(const QVariant& value)
{
    // A null value of any type gives empty text, before its type is looked at.
    if (value.isNull())
        return QString();
    switch (value.userType()) {
    case QMetaType::Double:
    case QMetaType::Float:
        // Every digit the value needs, never an exponent: 1234567.5 stays
        // 1234567.5, and a sum of 1e20 is written out.
        return QString::number(value.toDouble(), 'f', QLocale::FloatingPointShortest);
    default:
        return value.toString();
    }
}

namespace {

bool isNumber(const QVariant& value)
{
    switch (value.userType()) {
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        return true;
    default:
        return false;
    }
}

} // namespace

ReportModel::ReportModel(ReportTable table, QObject* parent)
    : QAbstractTableModel(parent)
    , m_table(std::move(table))
{
    // Starts with one batch at most: 1000 rows offer 256 at first, while 100 rows offer all 100.
    m_offered = std::min(kBatch, m_table.rows());
}

int ReportModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : m_offered; }

int ReportModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : m_table.columns();
}

QVariant ReportModel::data(const QModelIndex& index, int role) const
{
    // Rows past m_offered exist in m_table but have not been announced, so they must read as empty
    // until a fetch inserts them.
    if (role != Qt::DisplayRole || !index.isValid() || index.row() >= m_offered
        || index.column() >= m_table.columns())
        return QVariant();
    // Cells are row-major: with 3 columns, row 2 column 1 is cell 2*3+1 = 7.
    const QVariant& value = m_table.cells.at(index.row() * m_table.columns() + index.column());
    // A number is shown as its text (the one the export writes): a view would
    // otherwise format it itself, with six digits and an exponent
    // (1.23457e+06) or the locale's group separators.
    // A missing number (NULL) is an empty text, not "0".
    if (isNumber(value))
        return cellText(value);
    return value;
}

QVariant ReportModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < m_table.columns())
        return m_table.titles.at(section);
    return QAbstractTableModel::headerData(section, orientation, role);
}

bool ReportModel::canFetchMore(const QModelIndex& parent) const
{
    return !parent.isValid() && m_offered < m_table.rows();
}

void ReportModel::fetchMore(const QModelIndex& parent)
{
    if (!canFetchMore(parent))
        return;
    // With 1000 rows and 768 offered, next is 1000, so rows 768..999 are inserted.
    const int next = std::min(m_offered + kBatch, m_table.rows());
    // Qt requires the begin call while the old row count is still reported, so m_offered changes
    // only between begin and end.
    beginInsertRows(QModelIndex(), m_offered, next - 1);
    m_offered = next;
    endInsertRows();
}

void ReportModel::fetchAll()
{
    if (m_offered >= m_table.rows())
        return;
    // One notification covers every remaining row, where fetchMore would need several.
    beginInsertRows(QModelIndex(), m_offered, m_table.rows() - 1);
    m_offered = m_table.rows();
    endInsertRows();
}

QString ReportModel::text(int row, int column) const
{
    // Reads m_table directly, so rows not yet offered have text too.
    if (row < 0 || row >= m_table.rows() || column < 0 || column >= m_table.columns())
        return QString();
    return cellText(m_table.cells.at(row * m_table.columns() + column));
}

// ---- the filter

ReportRowFilter::ReportRowFilter(QObject* parent)
    : QAbstractProxyModel(parent)
{
}

void ReportRowFilter::setSourceModel(QAbstractItemModel* source)
{
    // The reset spans the disconnect, the switch and the rebuild, so no view sees m_rows sized for
    // the old source.
    beginResetModel();
    if (sourceModel())
        disconnect(sourceModel(), nullptr, this, nullptr);
    QAbstractProxyModel::setSourceModel(source);
    if (source) {
        connect(source, &QAbstractItemModel::rowsInserted, this, &ReportRowFilter::sourceRowsInserted);
        connect(source, &QAbstractItemModel::modelAboutToBeReset, this, [this] { beginResetModel(); });
        // The row list must match the new source's row count before views are told the reset is
        // over.
        connect(source, &QAbstractItemModel::modelReset, this, [this] {
            rebuildAll();
            endResetModel();
        });
    }
    rebuildAll();
    endResetModel();
}

ReportModel* ReportRowFilter::report() const { return qobject_cast<ReportModel*>(sourceModel()); }

QModelIndex ReportRowFilter::index(int row, int column, const QModelIndex& parent) const
{
    if (parent.isValid() || row < 0 || column < 0 || row >= rowCount() || column >= columnCount())
        return QModelIndex();
    return createIndex(row, column);
}

QModelIndex ReportRowFilter::parent(const QModelIndex&) const { return QModelIndex(); }

int ReportRowFilter::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int ReportRowFilter::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() || !sourceModel() ? 0 : sourceModel()->columnCount();
}

QModelIndex ReportRowFilter::mapToSource(const QModelIndex& proxyIndex) const
{
    if (!proxyIndex.isValid() || !sourceModel() || proxyIndex.row() >= rowCount())
        return QModelIndex();
    // Visible row r is source row m_rows[r].
    return sourceModel()->index(m_rows[proxyIndex.row()], proxyIndex.column());
}

QModelIndex ReportRowFilter::mapFromSource(const QModelIndex& sourceIndex) const
{
    if (!sourceIndex.isValid())
        return QModelIndex();
    // m_rows is ascending, so a binary search works: with {0, 3, 7}, source row 7 maps to row 2,
    // and a hidden row 5 maps to an invalid index.
    const auto it = std::lower_bound(m_rows.begin(), m_rows.end(), sourceIndex.row());
    if (it == m_rows.end() || *it != sourceIndex.row())
        return QModelIndex();
    return createIndex(static_cast<int>(it - m_rows.begin()), sourceIndex.column());
}

QVariant ReportRowFilter::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && sourceModel())
        return sourceModel()->headerData(section, orientation, role);
    return QAbstractProxyModel::headerData(section, orientation, role);
}

void ReportRowFilter::hideRowsWithout(int column, const QString& pattern)
{
    ReportModel* source = report();
    if (!source)
        return;
    // fetchAll emits rowsInserted, which appends the new rows to m_rows before the loop below
    // reads it, so every row is tested.
    source->fetchAll();
    const QString wanted = pattern.toLower();
    std::vector<int> kept;
    kept.reserve(m_rows.size());
    const bool inTable = column >= 0 && column < source->columnCount();
    for (int row : m_rows) {
        const QString cell = inTable ? source->text(row, column) : QString();
        if (cell.toLower().contains(wanted))
            kept.push_back(row);
    }
    // When nothing is dropped, no reset is emitted and views keep their state.
    if (kept.size() == m_rows.size())
        return;
    beginResetModel();
    m_rows.swap(kept);
    endResetModel();
}

void ReportRowFilter::showAll()
{
    beginResetModel();
    rebuildAll();
    endResetModel();
}

void ReportRowFilter::rebuildAll()
{
    m_rows.clear();
    // Only rows the source has offered are counted, not the whole table.
    const int n = sourceModel() ? sourceModel()->rowCount() : 0;
    m_rows.reserve(n);
    for (int i = 0; i < n; ++i)
        m_rows.push_back(i);
}

void ReportRowFilter::sourceRowsInserted(const QModelIndex& parent, int first, int last)
{
    if (parent.isValid())
        return;
    // Rows arrive at the end only (fetchMore).
    const int at = static_cast<int>(m_rows.size());
    // New source rows lie past every row already listed, so appending keeps m_rows ascending. With
    // 10 visible rows, source rows 256..511 become rows 10..265.
    beginInsertRows(QModelIndex(), at, at + (last - first));
    for (int r = first; r <= last; ++r)
        m_rows.push_back(r);
    endInsertRows();
}
