#pragma once

#include <QAbstractProxyModel>
#include <QAbstractTableModel>
#include <QStringList>
#include <QVariant>
#include <QVector>

#include <vector>

// The rows of a finished report, read from the database in full: column
// titles and every cell's value, row after row.
struct ReportTable {
    QStringList titles;
    QVector<QVariant> cells; // row-major, titles.size() per row

    int columns() const { return titles.size(); }
    int rows() const { return titles.isEmpty() ? 0 : cells.size() / titles.size(); }
};

// The result table of a report. It holds every row in memory (the database
// connection is gone by the time it is shown) but offers them to a view in
// batches, as a view asks for more (canFetchMore/fetchMore), so that showing
// and sizing a large result stays quick. A cell's display text is its value's
// own text form, numbers with every digit and no exponent (cellText); the
// display role gives numbers as that text, so the table, the filter, the CSV
// and the printout show the same.
class ReportModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    explicit ReportModel(ReportTable table, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;

    // Offers every remaining row at once.
    void fetchAll();
    // All rows, offered or not.
    int totalRows() const { return m_table.rows(); }
    const ReportTable& table() const { return m_table; }
    // A cell's display text (an empty text beyond the table).
    QString text(int row, int column) const;
    // The display text of a value: numbers in fixed notation with the
    // shortest digits that read back as the same value, others as
    // QVariant::toString gives them.
    static QString cellText(const QVariant& value);

    // Rows offered per fetch.
    static constexpr int kBatch = 256;

private:
    ReportTable m_table;
    int m_offered = 0;
};

// The rows of a ReportModel that the filter leaves visible, in the model's
// order. Filters only ever hide rows, so successive filters narrow the
// table; showAll() brings every row back. Rows the source offers later are
// visible.
class ReportRowFilter : public QAbstractProxyModel
{
    Q_OBJECT

public:
    explicit ReportRowFilter(QObject* parent = nullptr);

    void setSourceModel(QAbstractItemModel* source) override;
    ReportModel* report() const;

    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex mapToSource(const QModelIndex& proxyIndex) const override;
    QModelIndex mapFromSource(const QModelIndex& sourceIndex) const override;
    // Column titles come straight from the source: the base class finds them
    // through row 0, which a result without (visible) rows does not have.
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // Hides every visible row whose cell in `column`, lower-cased, does not
    // contain `pattern` lower-cased (full Unicode lower-casing). A column
    // beyond the table reads as empty text. The whole result is fetched first.
    void hideRowsWithout(int column, const QString& pattern);
    // Shows every row offered so far.
    void showAll();
    // The source row of a visible row.
    int sourceRow(int row) const { return m_rows[row]; }

private:
    void rebuildAll();
    void sourceRowsInserted(const QModelIndex& parent, int first, int last);

    std::vector<int> m_rows; // source rows shown, ascending
};
