/*
 * Builds SQLite sample databases for tests. It joins schema and sample scripts read from the test
 * data directory and runs them on a fresh file in one transaction. runScript first replaces the
 * {today}, {today+N} and {today-N} tokens with yyyy-MM-dd dates. splitScript then cuts the text
 * into statements at semicolons that lie outside quotes and brackets, dropping comments. Each run
 * opens its own uniquely named Qt connection and removes it afterwards, so successive or parallel
 * builds do not collide.
 */
#include "support/sampleregister.h"

#include <QAtomicInt>
#include <QFile>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

namespace {

// Gives each runScript a distinct connection name. Qt keeps named connections in a process-wide
// list, and a reused name would replace a connection still in use.
QAtomicInt builderCounter;

// Returns a null QString when the file cannot be opened, filling error if one was given. build
// treats a null result as failure.
QString readData(const QString& name, QString* error)
{
    QFile f(QStringLiteral(REGTOOLS_TEST_DATA "/") + name);
    if (!f.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("cannot read %1").arg(f.fileName());
        return QString();
    }
    return QString::fromUtf8(f.readAll());
}

// Any old file is removed first so that the scripts run on an empty database. The build stops at
// the first unreadable script, and readData has already filled error.
bool build(const QString& path, const QStringList& scripts, const QDate& today, QString* error)
{
    QFile::remove(path);
    QString all;
    for (const QString& name : scripts) {
        const QString text = readData(name, error);
        if (text.isNull())
            return false;
        // The newline keeps a trailing -- comment in one script from swallowing the first line of
        // the next.
        all += text + QLatin1Char('\n');
    }
    return SampleRegister::runScript(path, all, today, error);
}

} // namespace

namespace SampleRegister {

// Walks the script one character at a time. Quoted text ('...' or "...") and bracketed names
// ([...]) are copied whole, so a ';' or '--' inside them neither splits nor cuts. A doubled quote
// such as 'it''s' simply reopens a quoted run and stays intact. Each ';' ends a statement, and
// blank statements are dropped. Example: "a;; -- x\nb" gives "a" and "b".
QStringList splitScript(const QString& script)
{
    QStringList out;
    QString current;
    const int n = script.size();
    for (int i = 0; i < n; ++i) {
        const QChar c = script[i];
        if (c == '\'' || c == '"' || c == '[') {
            const QChar close = c == '[' ? QChar(']') : c;
            current += c;
            // An unterminated quote or bracket takes the rest of the script.
            for (++i; i < n; ++i) {
                current += script[i];
                if (script[i] == close)
                    break;
            }
        } else if (c == '-' && i + 1 < n && script[i + 1] == '-') {
            // Stops on the newline without consuming it, and the outer ++i then skips it. That is
            // why a newline is added in the comment's place.
            while (i < n && script[i] != '\n')
                ++i;
            current += QLatin1Char('\n');
        } else if (c == '/' && i + 1 < n && script[i + 1] == '*') {
            const int end = script.indexOf(QLatin1String("*/"), i + 2);
            i = end < 0 ? n : end + 1;
            current += QLatin1Char(' ');
        } else if (c == ';') {
            if (!current.trimmed().isEmpty())
                out << current.trimmed();
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.trimmed().isEmpty())
        out << current.trimmed();
    return out;
}

// Replaces one token per pass and rescans from the start, because each replacement shifts later
// offsets. Example: for {today-1} the captures are '-' and '1', so days = -1.
bool runScript(const QString& path, const QString& script, const QDate& today, QString* error)
{
    QString text = script;
    static const QRegularExpression token(QStringLiteral("\\{today(?:([+-])(\\d+))?\\}"));
    QRegularExpressionMatch m;
    while ((m = token.match(text)).hasMatch()) {
        // Without a sign and number, captured(2) is empty and toInt gives 0, so {today} is today
        // itself.
        const int days = m.captured(2).toInt() * (m.captured(1) == QLatin1String("-") ? -1 : 1);
        text.replace(m.capturedStart(), m.capturedLength(), today.addDays(days).toString(QStringLiteral("yyyy-MM-dd")));
    }
    const QString name = QStringLiteral("regtools-sample-builder-%1").arg(builderCounter.fetchAndAddRelaxed(1));
    bool ok = true;
    {
        // The connection lives in this block so that db is destroyed before removeDatabase runs;
        // Qt warns about a connection that is still in use.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        if (!db.open()) {
            ok = false;
            if (error)
                *error = db.lastError().text();
        }
        if (ok) {
            // One transaction covers the whole script, so a failing statement rolls back every
            // earlier one.
            db.transaction();
            for (const QString& statement : splitScript(text)) {
                QSqlQuery q(db);
                if (!q.exec(statement)) {
                    ok = false;
                    if (error)
                        *error = q.lastError().text() + QStringLiteral(" in: ") + statement.left(200);
                    break;
                }
            }
            ok ? db.commit() : db.rollback();
            db.close();
        }
    }
    QSqlDatabase::removeDatabase(name);
    return ok;
}

// Only the register's sample uses today; the other builds pass an invalid QDate.
bool createRegister(const QString& path, const QDate& today, QString* error)
{
    return build(path, {QStringLiteral("srz_schema.sql"), QStringLiteral("srz_sample.sql")}, today, error);
}

bool createCases(const QString& path, QString* error)
{
    return build(path, {QStringLiteral("puomp_schema.sql"), QStringLiteral("puomp_sample.sql")}, QDate(), error);
}

bool createEmptyRegister(const QString& path, QString* error)
{
    return build(path, {QStringLiteral("srz_schema.sql")}, QDate(), error);
}

bool createEmptyCases(const QString& path, QString* error)
{
    return build(path, {QStringLiteral("puomp_schema.sql")}, QDate(), error);
}

} // namespace SampleRegister
