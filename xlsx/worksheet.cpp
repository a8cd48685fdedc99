// A sheet's cells in memory: finding, showing and writing them.
#include "xlsx/workbook_p.h"

#include <algorithm>
#include <cmath>

namespace xlsx {

Worksheet::Worksheet() : d(new Private) {}
Worksheet::~Worksheet() = default;

QString Worksheet::title() const
{
    return d->title;
}

// Rows can be present without any cell, so the first row that holds a cell is searched for; a
// sheet with no cells gives 0.
int Worksheet::firstRow() const
{
    for (const Row& r : d->rows)
        if (!r.cells.empty())
            return r.number;
    return 0;
}

// Mirrors firstRow from the end: the last row holding a cell, or 0 when there is none.
int Worksheet::lastRow() const
{
    for (auto it = d->rows.rbegin(); it != d->rows.rend(); ++it)
        if (!it->cells.empty())
            return it->number;
    return 0;
}

// Pairs are (column, row) and come in row order, then column order, because both rows and each
// row's cells are kept sorted.
std::vector<std::pair<int, int>> Worksheet::usedCells() const
{
    std::vector<std::pair<int, int>> places;
    for (const Row& r : d->rows)
        for (const Cell& c : r.cells)
            places.emplace_back(c.column, r.number);
    return places;
}

// The span from the first to the last used row, empty rows between included: first 3 and last 7
// give 5.
int Worksheet::rowCount() const
{
    const int first = firstRow();
    return first == 0 ? 0 : lastRow() - first + 1;
}

// Two binary searches, first over rows by number and then over that row's cells by column; both
// depend on the vectors staying sorted.
const Cell* Worksheet::Private::find(int column, int row) const
{
    auto r = std::lower_bound(rows.begin(), rows.end(), row, [](const Row& a, int n) { return a.number < n; });
    if (r == rows.end() || r->number != row)
        return nullptr;
    auto c = std::lower_bound(r->cells.begin(), r->cells.end(), column,
                              [](const Cell& a, int n) { return a.column < n; });
    if (c == r->cells.end() || c->column != column)
        return nullptr;
    return &*c;
}

// Finds the cell or inserts it, creating the row too (marked not loaded), so that both vectors
// stay sorted. Insertion into a vector can move its elements, so the returned reference holds only
// until the next call.
Cell& Worksheet::Private::place(int column, int row)
{
    auto r = std::lower_bound(rows.begin(), rows.end(), row, [](const Row& a, int n) { return a.number < n; });
    if (r == rows.end() || r->number != row)
        r = rows.insert(r, Row{row, false, {}});
    auto c = std::lower_bound(r->cells.begin(), r->cells.end(), column,
                              [](const Cell& a, int n) { return a.column < n; });
    if (c == r->cells.end() || c->column != column) {
        Cell cell;
        cell.number = 0;
        cell.column = column;
        cell.style = 0;
        // A new cell starts with no type bits set (an empty cell) and only the Created flag; the
        // caller sets its type.
        cell.type = Created;
        c = r->cells.insert(c, cell);
    }
    written = true;
    return *c;
}

// Numbers go through the number format chosen by the cell's style; a style beyond the style table,
// or one mapped to a negative index, falls back to the general format.
QString Worksheet::Private::display(const Cell& cell) const
{
    switch (cell.type & TypeMask) {
    case NumberCell: {
        const int f = cell.style < book->styleFormat.size() ? book->styleFormat[cell.style] : -1;
        if (f < 0)
            return NumberFormat::general(cell.number);
        return book->formats[f].format(cell.number, book->date1904);
    }
    case SharedText:
        return book->sharedTexts.get(book->shared[size_t(cell.index)]);
    case LocalText:
    case ErrorCell:
        return local.get(quint64(cell.index));
    case BoolCell:
        return cell.number != 0 ? QStringLiteral("TRUE") : QStringLiteral("FALSE");
    // When no date text can be made from the serial, the plain number is shown instead.
    case IsoDateCell: {
        const QString d = NumberFormat::dateText(cell.number, book->date1904);
        return d.isEmpty() ? NumberFormat::general(cell.number) : d;
    }
    default:
        return QString();
    }
}

QString Worksheet::text(int column, int row) const
{
    const Cell* cell = d->find(column, row);
    return cell ? d->display(*cell) : QString();
}

// Only number cells count; booleans and ISO dates fail even though they hold a number. The value
// pointer may be null to merely test the type.
bool Worksheet::number(int column, int row, double* value) const
{
    const Cell* cell = d->find(column, row);
    if (!cell || (cell->type & TypeMask) != NumberCell)
        return false;
    if (value)
        *value = cell->number;
    return true;
}

namespace {

// Rows and columns are counted from 1.
bool validPlace(int column, int row)
{
    return column >= 1 && column <= maxColumn && row >= 1 && row <= maxRow;
}

} // namespace

void Worksheet::setText(int column, int row, const QString& value)
{
    if (!validPlace(column, row))
        return;
    Cell& cell = d->place(column, row);
    cell.index = qint64(d->local.add(value));
    // The old type bits are dropped, but the Created and Formula flags are kept so that writing
    // the part knows what the cell was.
    cell.type = quint8((cell.type & (Created | Formula)) | Written | LocalText);
}

void Worksheet::setBool(int column, int row, bool value)
{
    if (!validPlace(column, row))
        return;
    Cell& cell = d->place(column, row);
    cell.number = value ? 1 : 0;
    cell.type = quint8((cell.type & (Created | Formula)) | Written | BoolCell);
}

void Worksheet::setInt(int column, int row, qint64 value)
{
    if (!validPlace(column, row))
        return;
    Cell& cell = d->place(column, row);
    cell.number = double(value);
    cell.type = quint8((cell.type & (Created | Formula)) | Written | NumberCell);
}

void Worksheet::setDouble(int column, int row, double value)
{
    if (!validPlace(column, row))
        return;
    Cell& cell = d->place(column, row);
    if (!std::isfinite(value)) {
        // A workbook cannot hold an infinite or undefined number: the cell
        // takes the error value a spreadsheet program shows for one.
        cell.index = qint64(d->local.add(QStringLiteral("#NUM!")));
        cell.type = quint8((cell.type & (Created | Formula)) | Written | ErrorCell);
        return;
    }
    cell.number = value;
    cell.type = quint8((cell.type & (Created | Formula)) | Written | NumberCell);
}

} // namespace xlsx
