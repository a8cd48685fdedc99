#pragma once

#include "model/identytype.h"
#include "model/records.h"

#include <QDate>
#include <QString>

class QSaveFile;

#include <functional>
#include <optional>
#include <string>
#include <vector>

class Human;
class QIODevice;

namespace xlsx {
class Workbook;
class Worksheet;
} // namespace xlsx

// The Excel person-list tool: every row of a sheet names a person (ENP, SNILS,
// or names and birth date); the tool looks each one up and writes the chosen
// fields into a CSV file beside the workbook or back into the sheet. Plain
// functions over the sheet, the lookups and an output device; the window's
// slot (excelslot.cpp) reads the form, switches busy mode and shows the
// outcome. The payments checker shares the workbook opening and the outcome.
namespace ExcelTool {

// ---- shared by the Excel tools

// How a run ended. Stopped: the stop test asked for it before a row.
struct Outcome {
    enum Status { Done, Stopped, Failed };
    Status status = Done;
    QString text; // Failed: why (a device's error text for a write failure)
    int rows = 0; // rows processed
    int lostDigits = 0; // rows not looked up: an identifier stored as a number that has lost digits
    int failed = 0;     // rows that could not be checked: a lookup or statement that failed, a cell not read
    int noKey = 0;      // rows with nothing to look up by (an empty identifier, a title row): never asked
};

// The final message's line for rows that could not be checked ("" for none).
QString failedSummary(int rows);
// True when rows were read but not one of them could be checked (failed or
// lost digits, besides rows with nothing to look up by): such a run does not
// replace an earlier output.
bool checkedNothing(const Outcome& outcome);
// The message then, naming the output that was not written; the rows it
// counts are those with something to look up by.
QString checkedNothingMessage(const Outcome& outcome, const QString& outputName);
// The CSV output of a run that the window's close stopped: the lines of the
// rows done so far replace an earlier file, unless not one of those rows
// could be checked (checkedNothing; said in the day log), and a failed
// replace is logged.
void endStoppedOutput(QSaveFile& file, const Outcome& outcome, const QString& outputName);

// What a run calls between rows: stopRequested before each row (it lets
// pending events run and says whether to stop), progress after each row with
// the row number, yield before each case written.
struct Hooks {
    std::function<bool()> stopRequested;
    std::function<void(int row)> progress;
    std::function<void()> yield;
};

// The stop test of a run in the window: lets pending events run on its first
// call and then whenever intervalMs have passed since they last ran (so the
// window repaints and a close is seen), and tells whether *flag is set.
std::function<bool()> stopTest(const bool* flag, int intervalMs = 20);

// The output beside the workbook: the absolute path up to the last "." of
// the file's name (the whole path when the name has none) followed by
// "_out.csv".
QString outputName(const QString& workbookPath);

// "Cannot write file <name>: <reason>".
QString cannotWriteText(const QString& name, const QString& reason);

// A row or column number typed into a field: digits only (blanks around them
// allowed), from 1 up to max. Otherwise none, and refusal names the field.
std::optional<int> positiveNumber(const QString& text, const QString& fieldName, int max, QString* refusal);

// Limits of a worksheet.
constexpr int kMaxColumn = 16384;
constexpr int kMaxRow = 1048576;

// Opens the workbook and the sheet titled exactly `title`. On a refusal the
// message for the user is set (the layer's own sentence for a file it cannot
// read) and, when the day log has a line for it, logged.
struct OpenedSheet {
    xlsx::Worksheet* sheet = nullptr; // owned by the workbook
    QString message;                  // set when sheet is null
};
OpenedSheet openSheet(xlsx::Workbook& workbook, const QString& path, const QString& title);

// The last row to process: the sheet's last used row (0 for an empty sheet).
int lastRow(const xlsx::Worksheet& sheet);

// A date as a list holds it: a text "yyyy-MM-dd", "dd.MM.yyyy" or "d.M.yyyy"
// (blanks around it allowed), a date cell (the layer shows it as
// "dd.MM.yyyy"), or eight digits of day, month and year with or without
// separators ("01051980", "01/05/1980"). Invalid for any other text. Both
// tools read their dates through it.
QDate cellDate(const QString& cellText);

// A birth date as the lookups take it: "yyyy-MM-dd" for a text that
// cellDate reads; any other text unchanged.
std::string lookupDate(const QString& cellText);

// An identifier cell (ENP, SNILS, policy number). A text cell gives its text.
// A number cell gives the exact digits of the number it holds, not its
// displayed text (which may be in exponent form or carry separators); zeros
// that its format shows before those digits stay. A number that cannot be an
// exact identifier (above 2^53, with a fraction, or shown in exponent form by
// its format) has lost digits: lostDigits is set and text is empty.
struct IdentifierCell {
    QString text;
    QString shown; // the cell's displayed text
    bool lostDigits = false;
};
IdentifierCell identifierCell(const xlsx::Worksheet& sheet, int column, int row);

// The day log's line for such a row: "Row <row>, column <column> ('<shown>'):
// stored as a number and has lost digits; store the column as text".
QString lostDigitsText(int row, int column, const QString& shown);

// ---- the person-list tool

enum class Source { None, Regional, Federal };
enum class IdKind { Enp, Snils, Names };

// The output fields, in the order they are written.
struct Fields {
    bool enp = false, snils = false, polis = false, active = false, fio = false, dul = false, dr = false,
         ds = false, smo = true, dbeg = false, dend = false, lpu = false, dattach = false, cases = false;
};

// The tab as typed.
struct Form {
    Source source = Source::Regional;
    IdKind kind = IdKind::Enp;
    QString targetColumn = QStringLiteral("1");
    QString surnameColumn, firstNameColumn, patronymicColumn, birthDateColumn;
    bool singleCell = false;
    bool writeBack = false;
    QString writeColumn;
    QString startRow = QStringLiteral("1");
    Fields fields;
};

// A column, and for single-cell names a word of the cell (from 1).
struct CellRef {
    int column = 0;
    int word = 0;
};

// The form read: every number the chosen mode uses.
struct Options {
    Source source = Source::Regional;
    IdKind kind = IdKind::Enp;
    bool singleCell = false; // names in one cell: regional source only
    bool writeBack = false;
    int targetColumn = 0;
    CellRef surname, firstName, patronymic;
    int birthDateColumn = 0;
    int writeColumn = 0;
    int startRow = 1;
    Fields fields;
};

// Reads the form. The fields the chosen mode reads must hold numbers from 1;
// otherwise none, with a refusal that names the field.
std::optional<Options> readForm(const Form& form, QString* refusal);

// One row's lookup: what the chosen mode reads from the row's cells.
struct RowQuery {
    bool lookUp = false; // false when no source is chosen
    IdentyType kind = IdentyType::ENP;
    std::string value, sF, sI, sO, sDR;
    bool noAtt = true;   // regional source: skip the attachment
    bool cases = false;  // regional source with the cases field
    // Why the row cannot be looked up (a birth date that cannot be read);
    // empty when it can.
    QString problem;
    // Names and birth date: the row cannot be a person (a row of headings or
    // of column numbers, see notAPerson) and is passed over as a title.
    bool title = false;
    // Whether the row holds what a lookup needs: the identifier, or surname,
    // first name and birth date. Without it no lookup asks anything.
    bool hasKey() const
    {
        if (title)
            return false;
        return kind == IdentyType::FIO ? !sF.empty() && !sI.empty() && !sDR.empty() : !value.empty();
    }
};
// Whether a row of the names mode whose birth date cannot be read cannot be
// a person either: every cell read holds a whole number (a row of column
// numbers), or the birth date holds no digit, the surname cell holds no
// surname (fewer than two letters, or a heading) and the row names its
// columns (a name cell such as "Фамилия", "Имя", "Отчество", "ФИО",
// "Surname", or a birth date such as "Дата рождения", "Дата", "ДР", "Д.р.").
// A row with a surname and a date that cannot be read ("1 мая", "не
// указана", "дата рождения не указана") is a person.
bool notAPerson(const QString& surname, const QString& firstName, const QString& patronymic,
                const QString& birthDate);

// cell(column) gives the row's cell text.
RowQuery rowQuery(const Options& options, const std::function<QString(int column)>& cell);

// The words of a single cell: split at every blank (two blanks give an empty
// word), filled up with empty words to at least three.
QStringList cellWords(const QString& text);

// The CSV line of one person (without its LF): the chosen fields, each
// followed by ";". A null person gives the empty record's line.
std::string csvLine(const Human* person, const Fields& fields);
// The line of a row that could not be checked: every field empty, so that
// it claims nothing (not even "0" for the flag and the insurer code).
std::string uncheckedCsvLine(const Fields& fields);

// Writes one person's fields into row `row` from column `firstColumn` on, then
// nine cells per case when the cases field is chosen. A null person writes the
// empty record's values. Returns the column after the last one written.
int writeCells(xlsx::Worksheet& sheet, int row, int firstColumn, const Human* person, const Fields& fields,
               const std::vector<Case>& cases);

// The lookups a run uses; the window passes its own.
struct Lookups {
    // A new record owned by the caller, or null. failed is set true when the
    // lookup itself failed (a statement, the federal call), which is not
    // "nobody found".
    std::function<Human*(const RowQuery&, bool* failed)> person;
    // The person's paid cases; ok false when they could not be read.
    std::function<std::vector<Case>(const RowQuery&, bool* ok)> cases;
};

struct RunResult {
    Outcome outcome;     // lostDigits and failed: rows not checked
    int casesFailed = 0; // rows whose cases could not be read
};

// Processes rows startRow..lastRow(sheet): into `csv` (one line per row, the
// cases table after a person that has cases) or, with writeBack, into the
// sheet itself (saving is the caller's). A row with nothing to look up by
// (an empty identifier, a title row) is not asked for and counted as noKey:
// it is written as nobody found. A row that is not checked is named
// in the day log and counted: one whose ENP or SNILS cell has lost digits
// (identifierCell, outcome.lostDigits), one whose birth date cannot be read
// or whose lookup failed (outcome.failed). Such a row never reads as nobody
// found: its CSV line has every field empty (uncheckedCsvLine), and its
// cells in the sheet are left as they were. A failed write ends the run as
// Failed with the device's error text.
RunResult run(const Options& options, xlsx::Worksheet& sheet, const Lookups& lookups, QIODevice* csv,
              const Hooks& hooks);

// Fixed texts.
extern const char* const kSmevNotConnected;
extern const char* const kFileNotFound;
extern const char* const kNoSheets;
extern const char* const kSheetNotFound;
extern const char* const kDoneCsv;
extern const char* const kDoneWriteBack;
extern const char* const kLostDigits; // the reason in lostDigitsText

// The final message's line for rows not looked up for lost digits ("" for none).
QString lostDigitsSummary(int rows);

// The day log's line for a row that could not be checked: "Row <row>: could
// not be checked: <why>".
QString uncheckedText(int row, const QString& why);

} // namespace ExcelTool
