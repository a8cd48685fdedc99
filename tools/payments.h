#pragma once

#include "model/money.h"
#include "registers/boundsql.h"
#include "tools/exceltool.h"

#include <QSqlDatabase>
#include <QString>

#include <array>
#include <functional>
#include <optional>
#include <string>

class QIODevice;

// The payments checker: every second row of a sheet lists a medical service;
// for each one the cases database is asked whether it was paid to one
// medical organisation, and the largest payment's sum, invoice date and
// invoice number go into a CSV line. Plain functions over the sheet, the
// connection and an output device; the window's slot (paymentsslot.cpp) reads
// the form, switches busy mode and shows the outcome.
namespace Payments {

// The list's columns that can take part in the check, in the order their
// conditions enter the statement.
enum Field { Npolis, Fam, Im, Ot, Dr, Snils, UslOk, DateZ1, DateZ2, Profil, Ds1, Sumv, SOsn, FieldCount };

// The list column's name ("NPOLIS", "FAM", ..., "S_OSN").
const char* fieldName(Field field);

// The tab as typed.
struct Form {
    QString lpuId;
    QString startRow = QStringLiteral("1");
    std::array<QString, FieldCount> columns; // empty: the field takes no part
};

// The form read.
struct Options {
    std::string lpuId;
    int startRow = 1;
    std::array<int, FieldCount> columns{}; // 0: the field takes no part
};

// The organisation code: six digits.
bool validLpuId(const QString& text);

// Reads the start row and the column fields: a field that is not empty must
// hold a column number from 1. Otherwise none, with a refusal naming the
// field. The organisation code is checked apart (validLpuId).
std::optional<Options> readForm(const Form& form, QString* refusal);

// The statement for one row, its values bound; cell(column) gives the row's
// cell text, identifier(column) that of an identifier cell (NPOLIS, SNILS;
// cell when not given), number(column, &value) the number a number cell
// holds (Worksheet::number; false for any other cell). Dates are read by
// ExcelTool::cellDate. An empty OT cell matches a patient whose patronymic is
// NULL or empty. A SNILS of eleven digits, with or without dashes and blanks,
// matches the patient's SNILS held in either form. A SUMV number cell is its
// stored number, a SUMV text goes through the sum normaliser. None when a
// cell that must hold a number (USL_OK, S_OSN, SUMV) does not: refusal then
// says which and holds what it holds.
std::optional<BoundStatement> buildStatement(const Options& options, const std::function<QString(int column)>& cell,
                                             QString* refusal,
                                             const std::function<QString(int column)>& identifier = nullptr,
                                             const std::function<bool(int column, double* value)>& number = nullptr);

// The first (largest) payment of a row; found false when there was none or
// the statement failed.
struct Payment {
    bool found = false;
    Money sump;
    std::string dschet;
    std::string number;
};

// "ENP;sump;dschet;number" (without its LF); the sum exact to the kopeck, -1
// when nothing was found.
std::string outputLine(const std::string& enp, const Payment& payment);

// Checks rows start, start + 2, ... up to and including lastRow(sheet),
// writing one line per row into out. Each statement is logged with its values
// in place, then its error text (an empty line when none) and the sum. A row
// whose statement was not sent (a cell that is not a number or not a date) or
// failed in the database reads as unpaid and counts in outcome.failed; a row
// whose NPOLIS or SNILS cell has lost digits (ExcelTool::identifierCell) is
// not sent, reads as unpaid with an empty ENP and counts in
// outcome.lostDigits. A failed write ends the run as Failed with the device's
// error text.
ExcelTool::Outcome run(const Options& options, const xlsx::Worksheet& sheet, const QSqlDatabase& db, QIODevice& out,
                       const ExcelTool::Hooks& hooks);

// Fixed texts.
extern const char* const kPuompNotConnected;
extern const char* const kBadLpuId;
extern const char* const kDone;

// The final message of a run that went through: kDone and, when there were
// any, the counts of rows not checked. A run that checked no row at all
// (ExcelTool::checkedNothing) does not replace an earlier output.
QString doneMessage(const ExcelTool::Outcome& outcome);

} // namespace Payments
