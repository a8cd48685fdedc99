#pragma once

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>

// Workbooks of number cells under number formats of their own, made by
// Debian's python3-openpyxl: the lists that keep identifiers as numbers.
namespace NumberCells {

// value: a number as Python reads it ("7750000000000123" is a whole number
// kept exactly, "1.5" a float), or "s:" and a text; format: the cell's
// number format ("" for General).
struct Cell {
    int row;
    int column;
    QString value;
    QString format;
};

inline bool write(const QString& path, const QString& title, const QList<Cell>& cells, QString* error)
{
    static const char* const script = R"(
import json, sys, openpyxl
book = json.load(sys.stdin)
wb = openpyxl.Workbook()
ws = wb.active
ws.title = book["title"]
for row, column, value, fmt in book["cells"]:
    cell = ws.cell(row=row, column=column)
    if value.startswith("s:"):
        cell.value = value[2:]
    else:
        cell.value = int(value) if value.lstrip("-").isdigit() else float(value)
    if fmt:
        cell.number_format = fmt
wb.save(sys.argv[1])
)";
    QJsonArray list;
    for (const Cell& c : cells)
        list.append(QJsonArray{c.row, c.column, c.value, c.format});
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PYTHONIOENCODING"), QStringLiteral("utf-8"));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QString::fromUtf8(script), path});
    if (!p.waitForStarted()) {
        *error = QStringLiteral("cannot start /usr/bin/python3: ") + p.errorString();
        return false;
    }
    p.write(QJsonDocument(QJsonObject{{QStringLiteral("title"), title}, {QStringLiteral("cells"), list}})
                .toJson(QJsonDocument::Compact));
    p.closeWriteChannel();
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        *error = QStringLiteral("openpyxl failed: ") + QString::fromUtf8(p.readAllStandardError());
        return false;
    }
    return true;
}

} // namespace NumberCells
