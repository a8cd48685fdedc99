#pragma once

#include <QString>
#include <QStringList>

class QIODevice;

#include <memory>
#include <utility>
#include <vector>

// A small .xlsx layer of our own: it loads a workbook package, reads cells as
// the text a spreadsheet program shows, writes cells back and saves the whole
// package again, keeping every part it does not touch as it was. It offers
// what the Excel tools need and nothing more.
namespace xlsx {

class Worksheet;

class Workbook
{
public:
    Workbook();
    ~Workbook();
    Workbook(const Workbook&) = delete;
    Workbook& operator=(const Workbook&) = delete;

    // Loads the workbook at path. On failure returns false, leaves the
    // workbook empty and sets error to one sentence that names the file and
    // the reason (shown to the user as it stands).
    bool load(const QString& path, QString* error = nullptr);
    // The same from the bytes of a workbook file, or from a device read to
    // its end; fileName only names the file in the error sentence.
    bool loadData(const QByteArray& bytes, const QString& fileName, QString* error = nullptr);
    bool loadDevice(QIODevice* device, const QString& fileName, QString* error = nullptr);

    // Sheet titles in the workbook's order.
    QStringList sheetTitles() const;
    int sheetCount() const;

    // The worksheet whose title equals title exactly (letter case counts), or
    // null. The workbook owns it.
    Worksheet* sheetByTitle(const QString& title);

    // Writes the package to path through a temporary file beside it, renamed
    // over the target only when complete. On failure the target is untouched,
    // false is returned and error holds one sentence naming the file.
    bool save(const QString& path, QString* error = nullptr);
    // Writes the whole package as a zip archive to device (save() runs it on
    // a QSaveFile). On failure error holds the reason.
    bool write(QIODevice* device, QString* error = nullptr);

private:
    struct Private;
    std::unique_ptr<Private> d;
    friend class Worksheet;
};

// True when the workbook holds a worksheet titled exactly title (byte for
// byte, letter case included); false otherwise, also for a workbook without
// sheets.
bool sheetExists(const Workbook& workbook, const QString& title);

class Worksheet
{
public:
    QString title() const;

    // The number of rows of the used range: from the first to the last row
    // that holds a cell (0 for an empty sheet), whatever the sheet's stated
    // dimension says.
    int rowCount() const;
    // First and last used row (0 for an empty sheet).
    int firstRow() const;
    int lastRow() const;
    // The places (column, row) of the cells the sheet holds, row by row and
    // left to right in each row.
    std::vector<std::pair<int, int>> usedCells() const;

    // The cell's displayed text following its number format; a date cell
    // reads as "dd.MM.yyyy"; an empty or missing cell reads as "". Column and
    // row count from 1. Numbers show "." as the decimal point and a blank
    // between thousands ("1 234.50" under "#,##0.00"; "1234.5" under
    // General, where a whole number below 2^53 shows all its digits);
    // booleans read "TRUE" / "FALSE", error values as stored ("#N/A"), a
    // formula as its last saved value.
    QString text(int column, int row) const;
    // The number a number cell holds, whatever its format shows (a date cell
    // gives its serial number, a formula its last saved number). False for
    // texts, booleans, errors, ISO date cells and empty or missing cells.
    bool number(int column, int row, double* value) const;

    // Writing: the cell takes the value and its type (a text is stored so that
    // every reader shows it as text); the cell keeps its style. Places
    // outside the sheet (column or row below 1, beyond XFD1048576) are
    // ignored. A double that is not finite is stored as the error "#NUM!".
    void setText(int column, int row, const QString& value);
    void setBool(int column, int row, bool value);
    void setInt(int column, int row, qint64 value);
    void setDouble(int column, int row, double value);

    ~Worksheet();

private:
    friend class Workbook;
    Worksheet();
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace xlsx
