/*
 * Workbooks pass through a Python process that runs openpyxl. write turns the sheets into compact
 * JSON and feeds it to a writer script on stdin; read runs a reader script and parses its JSON
 * output, which maps coordinates to type-prefixed text. Both go through runPython, which sets
 * UTF-8 I/O and allows 60 seconds.
 */
#include "listworkbook.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

namespace ListWorkbook {

namespace {

// Each cell arrives as [row, column, kind, value]. For kind "d", a yyyy-MM-dd text becomes a
// datetime shown as DD.MM.YYYY. The default sheet is removed, so the saved book holds only the
// given sheets, in order.
const char* const kWriter = R"(
import json, sys, datetime, openpyxl
book = json.load(sys.stdin)
wb = openpyxl.Workbook()
wb.remove(wb.active)
for sheet in book:
    ws = wb.create_sheet(sheet["title"])
    for row, column, kind, value in sheet["cells"]:
        cell = ws.cell(row=row, column=column)
        if kind == "d":
            cell.value = datetime.datetime.strptime(value, "%Y-%m-%d")
            cell.number_format = "DD.MM.YYYY"
        else:
            cell.value = value
wb.save(sys.argv[1])
)";

// Empty cells are skipped; each value is its openpyxl data_type letter, ":" and Python's str() of
// the value.
const char* const kReader = R"(
import json, sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
ws = wb[sys.argv[2]]
out = {}
for row in ws.iter_rows():
    for cell in row:
        if cell.value is not None:
            out[cell.coordinate] = cell.data_type + ":" + str(cell.value)
json.dump(out, sys.stdout, ensure_ascii=False)
)";

// The script goes through -c, so args become sys.argv[1] onward. The call fails, with error set,
// when python does not start, runs past 60000 ms, crashes or exits non-zero; error then carries
// python's stderr.
bool runPython(const char* script, const QStringList& args, const QByteArray& input, QByteArray* output,
               QString* error)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Makes Python write UTF-8 whatever the locale; the reader writes non-ASCII text unescaped.
    env.insert(QStringLiteral("PYTHONIOENCODING"), QStringLiteral("utf-8"));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("/usr/bin/python3"), QStringList{QStringLiteral("-c"), QString::fromUtf8(script)} + args);
    if (!p.waitForStarted()) {
        *error = QStringLiteral("cannot start /usr/bin/python3: ") + p.errorString();
        return false;
    }
    p.write(input);
    // Closing stdin gives json.load its end of input.
    p.closeWriteChannel();
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        *error = QStringLiteral("openpyxl failed: ") + QString::fromUtf8(p.readAllStandardError());
        return false;
    }
    *output = p.readAllStandardOutput();
    return true;
}

} // namespace

// Example: rows {{"a",""},{"b"}} with firstRow 2 give (2,1,"a") and (3,1,"b"); the empty text is
// skipped.
QList<Cell> textRows(const QList<QStringList>& rows, int firstRow)
{
    QList<Cell> cells;
    for (int i = 0; i < rows.size(); ++i)
        for (int j = 0; j < rows[i].size(); ++j)
            if (!rows[i][j].isEmpty())
                cells << Cell{firstRow + i, j + 1, rows[i][j]};
    return cells;
}

bool write(const QString& path, const QList<Sheet>& sheets, QString* error)
{
    QJsonArray book;
    for (const Sheet& s : sheets) {
        QJsonArray cells;
        for (const Cell& c : s.cells) {
            QString kind = QStringLiteral("v");
            QJsonValue value;
            switch (c.value.userType()) {
            case QMetaType::QDate:
                kind = QStringLiteral("d");
                value = c.value.toDate().toString(QStringLiteral("yyyy-MM-dd"));
                break;
            case QMetaType::Bool:
                value = c.value.toBool();
                break;
            case QMetaType::Int:
            case QMetaType::LongLong:
                value = c.value.toLongLong();
                break;
            case QMetaType::Double:
                value = c.value.toDouble();
                break;
            // Any other type, including QString, becomes a text cell through toString().
            default:
                value = c.value.toString();
                break;
            }
            cells.append(QJsonArray{c.row, c.column, kind, value});
        }
        book.append(QJsonObject{{QStringLiteral("title"), s.title}, {QStringLiteral("cells"), cells}});
    }
    QByteArray out;
    // The writer prints nothing, so out is not used.
    return runPython(kWriter, {path}, QJsonDocument(book).toJson(QJsonDocument::Compact), &out, error);
}

QMap<QString, QString> read(const QString& path, const QString& sheetTitle, QString* error)
{
    QMap<QString, QString> cells;
    QByteArray out;
    // On failure the map comes back empty and error is set.
    if (!runPython(kReader, {path, sheetTitle}, QByteArray(), &out, error))
        return cells;
    // Output that is not a JSON object yields an empty map, with error left untouched.
    const QJsonObject o = QJsonDocument::fromJson(out).object();
    for (auto it = o.begin(); it != o.end(); ++it)
        cells.insert(it.key(), it.value().toString());
    return cells;
}

} // namespace ListWorkbook
