#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QVariantList>

// A stand-in for the fund's SQL Server databases, for tests and the sandbox.
//
// install() registers a Qt SQL driver under the name "QODBC". The program's
// own connection code runs unchanged: it sets an ODBC connection string as the
// database name ("DRIVER={SQL Server};SERVER=...;DATABASE=SRZ;UID=...;PWD=...")
// and opens. The driver picks the SQLite file that belongs to the DATABASE
// value (setDatabaseFile) and runs every statement on Qt's QSQLITE driver,
// translated from T-SQL by translateTSql (support/tsqltranslate.h). Texts
// compare as under the server's case-insensitive collation: the fixture
// schemas declare text columns COLLATE NOCASE, and the driver gives NOCASE
// Unicode case folding with trailing blanks ignored. Errors
// read as QODBC reports them: driver text "QODBC3: ...", the server's message
// as database text, and the server's error number as native code.
//
// The settings are process-wide; reset() returns them to the defaults.
namespace SqlSubstitute {

// Registers the driver under this name (default "QODBC"). Connections added
// afterwards with that driver name use the substitute.
void install(const QString& driverName = QStringLiteral("QODBC"));

// The SQLite file that the DATABASE value opens (names match without regard
// to case). A DATABASE without a file, or whose file does not exist, fails to
// open with SQL Server's "Cannot open database" (native code 4060).
void setDatabaseFile(const QString& database, const QString& sqliteFile);

// When set, only this user name and password log in (else any does); a
// rejected login fails with "Login failed for user '...'." (native code 18456).
void setLogin(const QString& user, const QString& password);
// Every login is rejected while this is on.
void rejectLogins(bool reject);
// When set, SERVER must name this server; an empty SERVER never connects
// ("SQL Server does not exist or access denied.", native code 17).
void setServerName(const QString& server);

// The next `times` statements (-1: every one) whose text, as the program gave
// it, matches `pattern` (a regular expression, letter case not mattering) fail
// with this text and native code instead of running.
void failStatements(const QString& pattern, int times = 1,
                    const QString& text = QStringLiteral("Simulated failure of the statement."),
                    const QString& nativeCode = QStringLiteral("50000"));
// The k-th statement from now on (1: the next one), whatever its text and
// connection, fails with this text and native code instead of running; the
// ones before and after it run. k <= 0 cancels it. clearFailures() and
// reset() cancel it too.
void failNthStatement(int k, const QString& text = QStringLiteral("Simulated failure of the statement."),
                      const QString& nativeCode = QStringLiteral("50000"));
void clearFailures();

// What the driver saw.
struct Statement
{
    QString database;   // the DATABASE value of the connection
    QString text;       // as the program gave it (placeholders included)
    QString translated; // as SQLite ran it
    QVariantList values; // the bound values as the program bound them
    bool ok = false;
    QString error;      // the database text of a failure
};
QList<Statement> statements();
void clearStatements();
// Recording is on by default; a long sandbox session turns it off.
void setRecording(bool on);
// The statements executing at this moment, on any connection and thread (a
// statement cancelled through the driver, with sqlite3_interrupt on the
// connection's handle, ends with "Operation canceled").
int runningStatements();

// The key/value pairs of an ODBC connection string, keys in upper case,
// values unquoted ("{a;b}}c}" reads as "a;b}c").
QMap<QString, QString> parseConnectionString(const QString& text);
// The pairs of the last connection string given to open(), successful or not.
QMap<QString, QString> lastConnection();

// Everything back to the defaults (files, login, server, failures, records).
void reset();

} // namespace SqlSubstitute
