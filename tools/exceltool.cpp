/*
 * Carries out the Excel person-list tool. readForm turns the window's texts into checked Options,
 * openSheet loads the workbook and finds the sheet, and run walks the rows from startRow to the
 * last one. For each row identifierCell recovers an ENP's or SNILS's exact digits, rowQuery builds
 * the lookup from the cells, and the caller's Lookups fetch the person and cases. The results go
 * into cells from writeColumn on, or out as a ';'-separated CSV line. Outcome counts processed,
 * failed, lost-digit and key-less rows, and checkedNothing uses these counts to decide whether the
 * output is kept. Hooks let the caller stop the run, show progress and yield to the event loop.
 */
#include "tools/exceltool.h"

#include "app/mainwindow.h"
#include "model/daylog.h"
#include "model/human.h"
#include "model/normalizers.h"
#include "model/savefile.h"
#include "registers/cases.h"
#include "xlsx/numberformat.h"
#include "xlsx/workbook.h"

#include <QCoreApplication>
#include <QDate>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QIODevice>
#include <QSaveFile>

#include <cmath>
#include <memory>

namespace ExcelTool {

const char* const kSmevNotConnected = "SMEV DB is not connected \n so impossible to get data \n nothing to do";
const char* const kFileNotFound = "File not found?!";
const char* const kNoSheets = "Excel file is not connected \n nothing to do";
const char* const kSheetNotFound = "Spreadsheet not found.";
const char* const kDoneCsv = "Processing done \n check *out.csv or source file in original folder";
const char* const kDoneWriteBack = "Done! \n";
// Shared by the per-row log line and the end-of-run summary, so both give the same advice.
const char* const kLostDigits = "stored as a number and has lost digits; store the column as text";

// ---- shared

std::function<bool()> stopTest(const bool* flag, int intervalMs)
{
    // The timer is held by a shared pointer, so every copy of the returned function shares one
    // clock. It is invalid on the first call, so events are processed at once. The flag is read
    // after those events, so a close handled in them is seen in the same call.
    auto timer = std::make_shared<QElapsedTimer>();
    return [flag, intervalMs, timer] {
        if (!timer->isValid() || timer->elapsed() >= intervalMs) {
            QCoreApplication::processEvents();
            timer->start();
        }
        return *flag;
    };
}

QString outputName(const QString& workbookPath)
{
    const QString path = QFileInfo(workbookPath).absoluteFilePath();
    // Only a point of the file's own name counts: one in a folder's name
    // would put the output outside the workbook's folder.
    const int dot = path.lastIndexOf(QLatin1Char('.'));
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    // Example: "/d/list.xlsx" gives "/d/list_out.csv", while "/d/v1.2/list" has its last dot
    // before the last slash and gives "/d/v1.2/list_out.csv".
    return (dot <= slash ? path : path.left(dot)) + QStringLiteral("_out.csv");
}

QString cannotWriteText(const QString& name, const QString& reason)
{
    return QStringLiteral("Cannot write file %1: %2").arg(name, reason);
}

std::optional<int> positiveNumber(const QString& text, const QString& fieldName, int max, QString* refusal)
{
    const QString t = text.trimmed();
    // At most nine digits keep toInt below 2^31. Signs, inner spaces and other characters refuse
    // the text: " 12 " gives 12, while "+12", "1 2" and "0" are refused.
    bool digits = !t.isEmpty() && t.size() <= 9;
    for (const QChar c : t)
        digits = digits && c >= QLatin1Char('0') && c <= QLatin1Char('9');
    const int n = digits ? t.toInt() : 0;
    if (n >= 1 && n <= max)
        return n;
    // The refusal quotes the text as typed, before trimming.
    if (refusal) {
        *refusal = t.isEmpty()
            ? QStringLiteral("The field \"%1\" is empty: it must hold a number from 1 to %2.").arg(fieldName).arg(max)
            : QStringLiteral("The field \"%1\" must hold a number from 1 to %2, not \"%3\".")
                  .arg(fieldName)
                  .arg(max)
                  .arg(text);
    }
    return std::nullopt;
}

OpenedSheet openSheet(xlsx::Workbook& workbook, const QString& path, const QString& title)
{
    // result.sheet stays null unless every step succeeds; each failure sets message instead.
    OpenedSheet result;
    if (path.isEmpty() || !QFileInfo(path).isFile()) {
        result.message = QString::fromUtf8(kFileNotFound);
        return result;
    }
    QString error;
    if (!workbook.load(path, &error)) {
        DayLog::line(error);
        result.message = error;
        return result;
    }
    if (workbook.sheetCount() == 0) {
        result.message = QString::fromUtf8(kNoSheets);
        return result;
    }
    DayLog::line("Excel file loaded");
    // sheetByTitle is reached only for a title sheetExists accepts, and it fills result.sheet
    // inside the condition.
    if (!xlsx::sheetExists(workbook, title) || !(result.sheet = workbook.sheetByTitle(title))) {
        DayLog::line("Excel spreadsheet not found");
        result.message = QString::fromUtf8(kSheetNotFound);
        return result;
    }
    DayLog::line("Excel spreadsheet loaded");
    return result;
}

int lastRow(const xlsx::Worksheet& sheet)
{
    // An empty sheet gives 0, so run's loop, which starts at a row of at least 1, does nothing.
    return sheet.rowCount() > 0 ? sheet.lastRow() : 0;
}

QDate cellDate(const QString& cellText)
{
    const QString t = cellText.trimmed();
    // Example: "2001-02-03" and "3.2.2001" match one of these forms directly.
    for (const char* form : {"yyyy-MM-dd", "dd.MM.yyyy", "d.M.yyyy"}) {
        const QDate d = QDate::fromString(t, QLatin1String(form));
        if (d.isValid())
            return d;
    }
    // Day, month and year in eight digits, with any separators or none.
    int digits = 0;
    for (const QChar c : t)
        digits += c.isDigit() ? 1 : 0;
    // "3.2.01" has four digits and is refused here. A text of exactly eight digits goes through
    // Normalize::dateDDMMGGGG, whose result must still parse as dd.MM.yyyy.
    if (digits != 8)
        return QDate();
    return QDate::fromString(QString::fromStdString(Normalize::dateDDMMGGGG(t.toStdString())),
                             QStringLiteral("dd.MM.yyyy"));
}

std::string lookupDate(const QString& cellText)
{
    const QDate d = cellDate(cellText);
    // A valid date goes to the lookup as yyyy-MM-dd; any other text goes as it was typed, and
    // rowQuery flags such a row.
    return (d.isValid() ? d.toString(QStringLiteral("yyyy-MM-dd")) : cellText).toStdString();
}

namespace {

// "1.23E+05", "7.75e15": a number written with an exponent.
bool exponentForm(const QString& text)
{
    const int e = text.indexOf(QLatin1Char('E'), 0, Qt::CaseInsensitive);
    // The E must follow a digit and be followed by a digit or sign: "1.23E+05" qualifies, while
    // "E5" and a name with a letter e do not.
    return e > 0 && text.at(e - 1).isDigit() && e + 1 < text.size()
        && (text.at(e + 1).isDigit() || text.at(e + 1) == QLatin1Char('+') || text.at(e + 1) == QLatin1Char('-'));
}

} // namespace

IdentifierCell identifierCell(const xlsx::Worksheet& sheet, int column, int row)
{
    IdentifierCell id;
    // shown is always set and goes into the lost-digits log line; text is set only when the digits
    // can be trusted.
    id.shown = sheet.text(column, row);
    double value = 0;
    if (!sheet.number(column, row, &value)) {
        id.text = id.shown;
        return id;
    }
    // A double holds every whole number up to 2^53 exactly; above that, or
    // with a fraction, the number is no longer the identifier that was typed.
    // A format that shows the number with an exponent means it went through
    // that form (a list pasted as shown) and kept only the digits shown; the
    // General form is the layer's own way of showing long numbers and tells
    // nothing about the stored digits.
    const double magnitude = std::fabs(value);
    const bool exponent = exponentForm(id.shown) && id.shown != xlsx::NumberFormat::general(value);
    // 9007199254740992 is 2^53.
    if (!std::isfinite(value) || magnitude > 9007199254740992.0 || magnitude != std::floor(magnitude) || exponent) {
        id.lostDigits = true;
        return id;
    }
    QString digits = QString::number(qint64(magnitude));
    // Zeros that the format shows before the number ("00000000000") belong
    // to the identifier.
    QString shownDigits;
    for (const QChar c : id.shown)
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            shownDigits += c;
    // Example: the value 1234567 shown as "0001234567" leaves the lead "000", all zeros, so the
    // identifier becomes "0001234567". A lead with any other digit, or a shown text with no more
    // digits than the number, keeps the number's own digits.
    if (shownDigits.size() > digits.size() && shownDigits.endsWith(digits)) {
        const QString lead = shownDigits.left(shownDigits.size() - digits.size());
        if (lead.count(QLatin1Char('0')) == lead.size())
            digits = shownDigits;
    }
    id.text = digits;
    return id;
}

QString lostDigitsText(int row, int column, const QString& shown)
{
    return QStringLiteral("Row %1, column %2 ('%3'): %4").arg(row).arg(column).arg(shown, QLatin1String(kLostDigits));
}

QString lostDigitsSummary(int rows)
{
    if (rows <= 0)
        return QString();
    return QStringLiteral(" \n %1 rows were not looked up: the identifier is %2 (see the log)")
        .arg(rows)
        .arg(QLatin1String(kLostDigits));
}

QString failedSummary(int rows)
{
    if (rows <= 0)
        return QString();
    return QStringLiteral(" \n %1 rows could not be checked (see the log)").arg(rows);
}

bool checkedNothing(const Outcome& outcome)
{
    const int unchecked = outcome.failed + outcome.lostDigits;
    // Rows without a key do not count toward the total. Example: with 10 rows, 3 without a key and
    // 7 failed, 7 >= 7, so nothing was checked. If no row failed or lost digits, this is false
    // even when every row lacks a key.
    return outcome.rows > 0 && unchecked > 0 && unchecked >= outcome.rows - outcome.noKey;
}

QString checkedNothingMessage(const Outcome& outcome, const QString& outputName)
{
    // The count is of rows that had a key, the same total checkedNothing compares against.
    QString text = QStringLiteral("None of the %1 rows could be checked (see the log); %2 was not written")
                       .arg(outcome.rows - outcome.noKey)
                       .arg(outputName);
    return text + lostDigitsSummary(outcome.lostDigits);
}

void endStoppedOutput(QSaveFile& file, const Outcome& outcome, const QString& outputName)
{
    // A stopped run's CSV follows the same rule as a finished one: it is discarded if no row could
    // be checked, otherwise it is committed.
    if (checkedNothing(outcome)) {
        file.cancelWriting();
        DayLog::line(checkedNothingMessage(outcome, outputName));
        return;
    }
    if (!commitSaveFile(file))
        DayLog::line("cannot write file " + outputName.toStdString() + ": " + file.errorString().toStdString());
}

QString uncheckedText(int row, const QString& why)
{
    return QStringLiteral("Row %1: could not be checked: %2").arg(row).arg(why);
}

// ---- the form

namespace {

// "column.word"; a text without a "." gives its number as both.
std::optional<CellRef> wordRef(const QString& text, const QString& fieldName, QString* refusal)
{
    // Example: "3.2" gives column 3, word 2, and "4" gives column 4, word 4. The column part is
    // checked first, so its refusal wins when both parts are bad.
    const int dot = text.indexOf(QLatin1Char('.'));
    const QString columnPart = dot < 0 ? text : text.left(dot);
    const QString wordPart = dot < 0 ? text : text.mid(dot + 1);
    const std::optional<int> column = positiveNumber(columnPart, fieldName + QStringLiteral(" (column)"), kMaxColumn,
                                                     refusal);
    if (!column)
        return std::nullopt;
    const std::optional<int> word = positiveNumber(wordPart, fieldName + QStringLiteral(" (word)"), kMaxColumn,
                                                   refusal);
    if (!word)
        return std::nullopt;
    return CellRef{*column, *word};
}

} // namespace

std::optional<Options> readForm(const Form& form, QString* refusal)
{
    Options o;
    o.source = form.source;
    o.kind = form.kind;
    o.writeBack = form.writeBack;
    o.fields = form.fields;
    // A single cell of names is honoured only for regional name lookups; otherwise the checkbox is
    // ignored.
    o.singleCell = form.singleCell && form.source == Source::Regional && form.kind == IdKind::Names;

    // The start row is checked first, so its refusal is the one shown when several fields are
    // wrong.
    const std::optional<int> start = positiveNumber(form.startRow, QStringLiteral("Start from"), kMaxRow, refusal);
    if (!start)
        return std::nullopt;
    o.startRow = *start;

    // With no source, no read column is needed, since no row is looked up.
    if (form.source != Source::None) {
        if (form.kind == IdKind::Names) {
            const QString f = QStringLiteral("FIO+DR columns: surname");
            const QString i = QStringLiteral("FIO+DR columns: first name");
            const QString p = QStringLiteral("FIO+DR columns: patronymic");
            if (o.singleCell) {
                const auto sF = wordRef(form.surnameColumn, f, refusal);
                if (!sF)
                    return std::nullopt;
                const auto sI = wordRef(form.firstNameColumn, i, refusal);
                if (!sI)
                    return std::nullopt;
                const auto sO = wordRef(form.patronymicColumn, p, refusal);
                if (!sO)
                    return std::nullopt;
                o.surname = *sF;
                o.firstName = *sI;
                o.patronymic = *sO;
            } else {
                const auto sF = positiveNumber(form.surnameColumn, f, kMaxColumn, refusal);
                if (!sF)
                    return std::nullopt;
                const auto sI = positiveNumber(form.firstNameColumn, i, kMaxColumn, refusal);
                if (!sI)
                    return std::nullopt;
                const auto sO = positiveNumber(form.patronymicColumn, p, kMaxColumn, refusal);
                if (!sO)
                    return std::nullopt;
                // Word 0 marks separate cells; rowQuery reads words only in single-cell mode.
                o.surname = {*sF, 0};
                o.firstName = {*sI, 0};
                o.patronymic = {*sO, 0};
            }
            const auto dr = positiveNumber(form.birthDateColumn, QStringLiteral("FIO+DR columns: birth date"),
                                           kMaxColumn, refusal);
            if (!dr)
                return std::nullopt;
            o.birthDateColumn = *dr;
        } else {
            const auto target = positiveNumber(form.targetColumn, QStringLiteral("Read column"), kMaxColumn, refusal);
            if (!target)
                return std::nullopt;
            o.targetColumn = *target;
        }
    }

    // The write column is demanded only for write-back; CSV output has no column.
    if (form.writeBack) {
        const auto column = positiveNumber(form.writeColumn, QStringLiteral("Write column"), kMaxColumn, refusal);
        if (!column)
            return std::nullopt;
        o.writeColumn = *column;
    }
    return o;
}

// ---- one row

QStringList cellWords(const QString& text)
{
    // The split is on single spaces, so two spaces in a row give an empty word. Padding makes at
    // least three entries: "A B" gives "A", "B", "".
    QStringList words = text.split(QLatin1Char(' '));
    while (words.size() < 3)
        words << QString();
    return words;
}

namespace {

// The letters of a text, lowered: "Д.р." gives "др".
QString lettersOf(const QString& text)
{
    QString letters;
    for (const QChar c : text)
        if (c.isLetter())
            letters += c.toLower();
    return letters;
}

bool holdsDigit(const QString& text)
{
    for (const QChar c : text)
        if (c.isDigit())
            return true;
    return false;
}

bool wholeNumber(const QString& text)
{
    // Only ASCII digits count, after trimming; an empty cell is no number.
    const QString t = text.trimmed();
    if (t.isEmpty())
        return false;
    for (const QChar c : t)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    return true;
}

} // namespace

// Decides whether a row whose birth date cannot be read is a row of column numbers or of headings,
// rather than a person. The checks run in order: numbers first, then a digit in the date means a
// person, then a real-looking surname means a person, then date headings, then name headings.
bool notAPerson(const QString& surname, const QString& firstName, const QString& patronymic,
                const QString& birthDate)
{
    // Column numbers: every cell that holds anything holds a number.
    bool numbers = wholeNumber(birthDate);
    for (const QString* cell : {&surname, &firstName, &patronymic})
        numbers = numbers && (cell->trimmed().isEmpty() || wholeNumber(*cell));
    if (numbers)
        return true;
    // Headings: a birth date without a digit, and a cell that names a column.
    if (holdsDigit(birthDate))
        return false;
    const auto namesColumn = [](const QString& cell) {
        const QString name = lettersOf(cell);
        // Longer heading words count anywhere in the letters; the short ones below must be the
        // whole cell, so a name that merely contains them does not count.
        for (const char* word : {"фамилия", "отчество", "surname", "patronymic"})
            if (name.contains(QString::fromUtf8(word)))
                return true;
        for (const char* word : {"имя", "фио", "name", "lastname", "firstname", "middlename", "fullname"})
            if (name == QString::fromUtf8(word))
                return true;
        // "ФИО пациента", "Ф.И.О. застрахованного" (but not "Фиолетов").
        const QString text = cell.trimmed().toLower();
        for (const char* start : {"фио", "ф.и.о", "ф. и. о"}) {
            const QString head = QString::fromUtf8(start);
            if (text.startsWith(head) && (text.size() == head.size() || !text.at(head.size()).isLetter()))
                return true;
        }
        return false;
    };
    // A surname of two letters or more that names no column is a person's,
    // whatever the birth date cell says ("дата рождения не указана").
    if (lettersOf(surname).size() >= 2 && !namesColumn(surname))
        return false;
    const QString date = lettersOf(birthDate);
    if (date.contains(QStringLiteral("рожд")) || date.contains(QStringLiteral("birth"))
        || date == QStringLiteral("дата") || date == QStringLiteral("др") || date == QStringLiteral("date")
        || date == QStringLiteral("dob") || date == QStringLiteral("born"))
        return true;
    for (const QString* cell : {&surname, &firstName, &patronymic})
        if (namesColumn(*cell))
            return true;
    return false;
}

RowQuery rowQuery(const Options& o, const std::function<QString(int column)>& cell)
{
    RowQuery q;
    if (o.source == Source::None)
        return q;
    q.lookUp = true;
    const bool regional = o.source == Source::Regional;
    // Attachment data is fetched only when the LPU or attachment date is among the output fields.
    q.noAtt = !(o.fields.lpu || o.fields.dattach);
    q.cases = regional && o.fields.cases;
    switch (o.kind) {
    case IdKind::Enp:
        q.kind = IdentyType::ENP;
        q.value = MainWindow::normalizeENP(cell(o.targetColumn).toStdString());
        break;
    case IdKind::Snils:
        q.kind = IdentyType::SNILS;
        q.value = MainWindow::normalizeSnils(cell(o.targetColumn).toStdString());
        break;
    case IdKind::Names:
        q.kind = IdentyType::FIO;
        QString surname, firstName, patronymic;
        if (o.singleCell) {
            const QStringList words = cellWords(cell(o.surname.column));
            // Word numbers start at 1 and readForm keeps them at 1 or more; a number past the end
            // of the list gives an empty word.
            auto word = [&words](int n) { return n <= words.size() ? words.at(n - 1) : QString(); };
            surname = word(o.surname.word);
            firstName = word(o.firstName.word);
            patronymic = word(o.patronymic.word);
        } else {
            surname = cell(o.surname.column);
            firstName = cell(o.firstName.column);
            patronymic = cell(o.patronymic.column);
        }
        q.sF = surname.toStdString();
        q.sI = firstName.toStdString();
        q.sO = patronymic.toStdString();
        const QString birthDate = cell(o.birthDateColumn);
        q.sDR = lookupDate(birthDate);
        // Looked up with a text that is no date, the row would read as
        // nobody found. An empty cell is a missing value, as an empty name;
        // a row of headings or column numbers is no person at all.
        if (!birthDate.trimmed().isEmpty() && !cellDate(birthDate).isValid()) {
            if (notAPerson(surname, firstName, patronymic, birthDate))
                q.title = true;
            else
                q.problem = QStringLiteral("the birth date '%1' cannot be read").arg(birthDate);
        }
        break;
    }
    return q;
}

// ---- output

namespace {

// The fields as they go out: a text, a flag or an integer.
struct Value {
    // Only the member that matches kind is read by csvLine and writeCells.
    enum Kind { Text, Bool, Int } kind;
    std::string text;
    bool flag = false;
    int number = 0;
};

std::vector<Value> values(const Human& h, const Fields& f)
{
    // The order and count of values are fixed by the field flags alone, so csvLine,
    // uncheckedCsvLine and writeCells all keep the same columns. fio adds three values and dul
    // two.
    std::vector<Value> out;
    auto text = [&out](std::string t) { out.push_back({Value::Text, std::move(t)}); };
    if (f.enp)
        text(h.enp());
    if (f.snils)
        text(h.snils());
    if (f.polis)
        text(h.polis());
    if (f.active)
        out.push_back({Value::Bool, std::string(), h.isActive()});
    if (f.fio) {
        text(h.fam());
        text(h.name());
        text(h.secondName());
    }
    if (f.dul) {
        text(h.DulSer());
        text(h.DulNum());
    }
    if (f.dr)
        text(h.BD());
    if (f.ds)
        text(h.DD());
    if (f.smo)
        out.push_back({Value::Int, std::string(), false, h.SMO()});
    if (f.dbeg)
        text(h.SMODateBegin());
    if (f.dend)
        text(h.ActivityDateEnd());
    if (f.lpu)
        text(h.Attach());
    if (f.dattach) {
        const AttachInfoMap info = h.AttachInfo();
        const auto it = info.find("lpudt");
        // The attachment date is the "lpudt" entry, empty when the map lacks it.
        text(it == info.end() ? std::string() : it->second);
    }
    return out;
}

} // namespace

std::string csvLine(const Human* person, const Fields& fields)
{
    // A missing person is written with a default Human, which gives the same number of
    // ';'-terminated fields as a found one.
    const Human empty;
    std::string line;
    for (const Value& v : values(person ? *person : empty, fields)) {
        switch (v.kind) {
        case Value::Text:
            line += v.text;
            break;
        case Value::Bool:
            line += v.flag ? '1' : '0';
            break;
        case Value::Int:
            line += std::to_string(v.number);
            break;
        }
        line += ';';
    }
    return line;
}

std::string uncheckedCsvLine(const Fields& fields)
{
    // Only separators, one per field: fio and dr together give ";;;;", so unchecked rows keep the
    // columns aligned without claiming a value.
    return std::string(values(Human(), fields).size(), ';');
}

// Returns the first column after those written. Example: from column 10 with only fio, the fields
// take 10 to 12 and a first case takes 13 to 21, nine columns each: six texts, the sum, the number
// and a "|" marker.
int writeCells(xlsx::Worksheet& sheet, int row, int firstColumn, const Human* person, const Fields& fields,
               const std::vector<Case>& cases)
{
    const Human empty;
    int column = firstColumn;
    for (const Value& v : values(person ? *person : empty, fields)) {
        switch (v.kind) {
        case Value::Text:
            sheet.setText(column, row, QString::fromStdString(v.text));
            break;
        case Value::Bool:
            sheet.setBool(column, row, v.flag);
            break;
        case Value::Int:
            sheet.setInt(column, row, v.number);
            break;
        }
        ++column;
    }
    if (!fields.cases)
        return column;
    for (const Case& c : cases) {
        for (const std::string* t : {&c.date_z_1, &c.date_z_2, &c.usl, &c.profil, &c.mkb, &c.mo})
            sheet.setText(column++, row, QString::fromStdString(*t));
        // The sum is stored in kopecks and written as a number: 12345 gives 123.45.
        sheet.setDouble(column++, row, double(c.sump.kopecks()) / 100.0);
        sheet.setText(column++, row, QString::fromStdString(c.number));
        sheet.setText(column++, row, QStringLiteral("|"));
    }
    return column;
}

// ---- the run

RunResult run(const Options& options, xlsx::Worksheet& sheet, const Lookups& lookups, QIODevice* csv,
              const Hooks& hooks)
{
    RunResult result;
    const int last = lastRow(sheet);
    // Marks the run Failed with the device's error and returns a copy of the result so far; it is
    // called only where csv is set.
    auto writeFailed = [&result, csv] {
        result.outcome.status = Outcome::Failed;
        result.outcome.text = csv->errorString();
        return result;
    };
    auto write = [csv](std::string line) {
        line += '\n';
        // A short write counts as a failure.
        return csv->write(line.data(), qint64(line.size())) == qint64(line.size());
    };

    for (int row = options.startRow; row <= last; ++row) {
        // The stop test runs before each row, so a stopped run keeps its rows count of rows fully
        // done.
        if (hooks.stopRequested && hooks.stopRequested()) {
            result.outcome.status = Outcome::Stopped;
            return result;
        }
        // An ENP or SNILS is read by its exact digits; one that has lost
        // them is not looked up with a wrong value.
        bool lost = false;
        QString identifier;
        if (options.source != Source::None && options.kind != IdKind::Names) {
            const IdentifierCell id = identifierCell(sheet, options.targetColumn, row);
            lost = id.lostDigits;
            identifier = id.text;
            if (lost) {
                DayLog::line(lostDigitsText(row, options.targetColumn, id.shown));
                ++result.outcome.lostDigits;
            }
        }
        const RowQuery query = rowQuery(options, [&](int column) {
            // The target column reads back the recovered identifier rather than the cell text, so
            // leading zeros the format shows reach normalizeENP or normalizeSnils.
            return options.kind != IdKind::Names && column == options.targetColumn ? identifier
                                                                                    : sheet.text(column, row);
        });
        // A row that could not be looked up is not "nobody found": it is
        // counted, named in the log, and its output claims nothing.
        bool failed = false;
        // Only name lookups set problem, for an unreadable birth date.
        if (query.lookUp && !lost && !query.problem.isEmpty()) {
            DayLog::line(uncheckedText(row, query.problem));
            failed = true;
        }
        std::unique_ptr<Human> person;
        std::vector<Case> cases;
        if (query.lookUp && !lost && !failed && !query.title && lookups.person) {
            bool lookupFailed = false;
            // run takes ownership of the Human the lookup returns.
            person.reset(lookups.person(query, &lookupFailed));
            if (lookupFailed) {
                // A person returned together with a failure is discarded, so the row claims
                // nothing.
                person.reset();
                DayLog::line(uncheckedText(row, QStringLiteral("the lookup failed")));
                failed = true;
            }
        }
        // A row counts as failed or as lacking a key, never both; lost-digit rows were counted
        // above and are excluded from both.
        if (failed)
            ++result.outcome.failed;
        else if (query.lookUp && !lost && !query.hasKey())
            ++result.outcome.noKey;
        const bool checked = !lost && !failed;
        // Cases are fetched only for checked rows with a person query that is not a title row.
        if (query.cases && checked && !query.title && lookups.cases) {
            bool ok = true;
            cases = lookups.cases(query, &ok);
            if (!ok)
                ++result.casesFailed;
        }

        if (options.writeBack) {
            // On write-back an unchecked row's cells are left as they were; in CSV it still gets a
            // line of separators, so the lines keep pace with the rows.
            if (checked)
                writeCells(sheet, row, options.writeColumn, person.get(), options.fields,
                           options.fields.cases ? cases : std::vector<Case>());
        } else if (csv) {
            if (!write(checked ? csvLine(person.get(), options.fields) : uncheckedCsvLine(options.fields)))
                return writeFailed();
            // A person's case lines follow directly after that person's line.
            if (options.fields.cases && !cases.empty()) {
                const bool ok = Cases::writeCsv(*csv, cases, [&hooks](int) {
                    if (hooks.yield)
                        hooks.yield();
                });
                if (!ok)
                    return writeFailed();
            }
        }
        // rows counts every processed row, title and unchecked rows included, which checkedNothing
        // relies on.
        ++result.outcome.rows;
        if (hooks.progress)
            hooks.progress(row);
    }
    return result;
}

} // namespace ExcelTool
