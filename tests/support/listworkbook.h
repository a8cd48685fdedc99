#pragma once

#include <QDate>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>

// Workbooks for the Excel tools' tests, written and read back by Debian's
// python3-openpyxl (through /usr/bin/python3), an independent implementation
// of the format.
namespace ListWorkbook {

// One cell: a QString is a text cell, an int or a double a number cell, a
// bool a boolean cell and a QDate a date cell shown as "DD.MM.YYYY".
struct Cell {
    int row;
    int column;
    QVariant value;
};

struct Sheet {
    QString title;
    QList<Cell> cells;
};

// Text cells from a table: rows[i][j] goes to row firstRow + i, column j + 1;
// empty texts are left out.
QList<Cell> textRows(const QList<QStringList>& rows, int firstRow = 1);

// Writes a workbook with these sheets, in order. False, with the reason.
bool write(const QString& path, const QList<Sheet>& sheets, QString* error);

// The cells of a sheet that hold a value, by coordinate ("J2"), each as its
// type letter, ":" and the value as Python prints it: "s:text", "n:12",
// "n:1234.5", "b:True".
QMap<QString, QString> read(const QString& path, const QString& sheetTitle, QString* error);

} // namespace ListWorkbook
