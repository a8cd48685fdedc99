#pragma once

#include "model/identytype.h"
#include "model/records.h"
#include "registers/boundsql.h"

#include <QSqlDatabase>
#include <QString>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QIODevice;

// A person's paid medical cases from the cases database, and the cases table
// that the cases export and the Excel tool write. Plain functions: the
// window's slots (cases.cpp) only read widgets, show texts and switch busy
// mode around them.
namespace Cases {

// The cases statement for one person, its values bound. None when the kind
// has no statement (DUL, OIP) or its key is missing: the identifier for ENP,
// POLIS and SNILS; surname, first name and birth date for the name kind.
// With a patronymic, a birth date of "9999-09-09" or "09.09.9999" drops the
// birth-date condition; without one the birth date is always compared. A
// SNILS of eleven digits, typed with or without dashes and blanks, matches
// the patient's SNILS held in either form (Normalize::snilsForms).
std::optional<BoundStatement> buildQuery(IdentyType kind, const std::string& s, const std::string& sF,
                                         const std::string& sI, const std::string& sO,
                                         const std::string& sDR);

struct QueryResult {
    bool ok = false;
    QString errorText; // the database's text when the statement failed
    std::vector<Case> cases;
};

// Runs the statement and reads every row into a Case, in result order.
// eachRow, when given, runs before each row is read (the window lets pending
// events run there).
QueryResult run(const QSqlDatabase& db, const BoundStatement& statement,
                const std::function<void()>& eachRow = {});

// The cases table: UTF-8, LF line ends, every field followed by ";", no
// quoting. The header line and one case's line, both without their LF.
std::string csvHeader();
std::string csvLine(const Case& c);
// The paid sum as the table writes it: to the kopeck, without trailing
// zeros ("1234567.5", "12345.67", "0").
std::string sumText(const Money& sum);

// Writes the header and the lines, each ended by LF. eachLine, when given,
// runs before the line of the case with that index (from 0) is written.
// False when a write failed.
bool writeCsv(QIODevice& out, const std::vector<Case>& cases,
              const std::function<void(int)>& eachLine = {});

// "Cases_" + identifier + surname + "_out.csv", a plain name in the current
// folder: a "/" (or NUL) in the values becomes "_", so they cannot name a
// folder.
QString exportFileName(const std::string& s, const std::string& sF);

// Fixed texts of the export.
extern const char* const kUnsupportedKind;  // DUL or OIP given to the export
extern const char* const kDone;             // the file was written
extern const char* const kPuompNotConnected;

} // namespace Cases
