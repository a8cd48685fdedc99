/*
 * Registers a Qt SQL driver that answers like the SQL Server ODBC driver but runs each statement
 * on a SQLite file chosen by the DATABASE of the connection string. On open, the connection string
 * is checked against one shared, mutex-guarded Settings object. The driver then opens an unlisted
 * QSQLITE connection, adds SQLite user functions, a case-insensitive NOCASE collation and
 * integer-check triggers, and reads the date columns. Each statement passes through
 * SubstituteResult::run: an armed failure may answer first, otherwise the text is translated by
 * translateTSql, its values are converted by toSqlite, and SQLite's errors are reworded as the
 * server's. The SqlSubstitute functions let tests set files, logins and failures and read back
 * what ran.
 */
#include "support/sqlsubstitute.h"

#include "model/clock.h"
#include "support/tsqltranslate.h"

#include <QDate>
#include <QDateTime>
#include <QFileInfo>
#include <QAtomicInt>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlDriverCreator>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QSqlResult>
#include <QTime>

#include <dlfcn.h>

// ---- SQLite's C interface, reached through the library Qt's QSQLITE driver
// already loaded (its handle() gives the connection). Only what the user
// functions need is declared here.
extern "C" {
// Opaque SQLite types, used only through pointers.
struct sqlite3;
struct sqlite3_context;
struct sqlite3_value;
}

namespace {

using SqliteFunc = void (*)(sqlite3_context*, int, sqlite3_value**);

// Function pointers looked up by name in the SQLite library. ok is true only when all of them were
// found, and registerFunctions checks it before registering anything, so the user functions run
// only when every pointer is set.
struct SqliteApi
{
    int (*createFunction)(sqlite3*, const char*, int, int, void*, SqliteFunc, SqliteFunc,
                          void (*)(sqlite3_context*)) = nullptr;
    int (*valueType)(sqlite3_value*) = nullptr;
    const unsigned char* (*valueText)(sqlite3_value*) = nullptr;
    int (*valueBytes)(sqlite3_value*) = nullptr;
    void (*resultText)(sqlite3_context*, const char*, int, void (*)(void*)) = nullptr;
    void (*resultNull)(sqlite3_context*) = nullptr;
    void (*resultError)(sqlite3_context*, const char*, int) = nullptr;
    int (*createCollation)(sqlite3*, const char*, int, void*, int (*)(void*, int, const void*, int, const void*)) =
        nullptr;
    bool ok = false;
};

constexpr int kSqliteUtf8 = 1;
constexpr int kSqliteDeterministic = 0x800;
constexpr int kSqliteNull = 5;

const SqliteApi& sqliteApi()
{
    // Resolved once, on first use, and kept for the life of the process. C++ makes the
    // initialization of this static thread-safe.
    static const SqliteApi api = [] {
        SqliteApi a;
        // RTLD_NOLOAD only finds a library already in the process, so a copy that is already
        // loaded is preferred. Failing that, the library is loaded here.
        void* lib = dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_NOLOAD);
        if (!lib)
            lib = dlopen("libsqlite3.so.0", RTLD_NOW);
        if (!lib)
            return a;
        a.createFunction = reinterpret_cast<decltype(a.createFunction)>(dlsym(lib, "sqlite3_create_function"));
        a.valueType = reinterpret_cast<decltype(a.valueType)>(dlsym(lib, "sqlite3_value_type"));
        a.valueText = reinterpret_cast<decltype(a.valueText)>(dlsym(lib, "sqlite3_value_text"));
        a.valueBytes = reinterpret_cast<decltype(a.valueBytes)>(dlsym(lib, "sqlite3_value_bytes"));
        a.resultText = reinterpret_cast<decltype(a.resultText)>(dlsym(lib, "sqlite3_result_text"));
        a.resultNull = reinterpret_cast<decltype(a.resultNull)>(dlsym(lib, "sqlite3_result_null"));
        a.resultError = reinterpret_cast<decltype(a.resultError)>(dlsym(lib, "sqlite3_result_error"));
        a.createCollation = reinterpret_cast<decltype(a.createCollation)>(dlsym(lib, "sqlite3_create_collation"));
        a.ok = a.createCollation && a.createFunction && a.valueType && a.valueText && a.valueBytes && a.resultText && a.resultNull
               && a.resultError;
        return a;
    }();
    return api;
}

// SQLite's transient marker tells SQLite to copy the text at once. resultString needs this because
// its QByteArray is freed when it returns.
void (*const kTransient)(void*) = reinterpret_cast<void (*)(void*)>(-1);

// The byte count is read after the value has been turned into text, so it measures that text.
QString argText(sqlite3_value* v)
{
    const SqliteApi& api = sqliteApi();
    const unsigned char* text = api.valueText(v);
    return QString::fromUtf8(reinterpret_cast<const char*>(text), api.valueBytes(v));
}

void resultString(sqlite3_context* ctx, const QString& s)
{
    const QByteArray utf8 = s.toUtf8();
    sqliteApi().resultText(ctx, utf8.constData(), utf8.size(), kTransient);
}

// NULL in gives NULL out. Otherwise Qt's Unicode upper-casing applies, so Cyrillic letters change
// case too, unlike SQLite's built-in upper, which handles only ASCII.
void fnUpper(sqlite3_context* ctx, int, sqlite3_value** argv)
{
    if (sqliteApi().valueType(argv[0]) == kSqliteNull)
        return sqliteApi().resultNull(ctx);
    resultString(ctx, argText(argv[0]).toUpper());
}

void fnLower(sqlite3_context* ctx, int, sqlite3_value** argv)
{
    if (sqliteApi().valueType(argv[0]) == kSqliteNull)
        return sqliteApi().resultNull(ctx);
    resultString(ctx, argText(argv[0]).toLower());
}

const char kConversionFailed[] = "Conversion failed when converting date and/or time from character string.";

// Parses the date text through tsqlDateToIso. A text it cannot read raises the conversion message,
// which serverError later reports with code 241.
void fnDatetime(sqlite3_context* ctx, int, sqlite3_value** argv)
{
    if (sqliteApi().valueType(argv[0]) == kSqliteNull)
        return sqliteApi().resultNull(ctx);
    const QString iso = tsqlDateToIso(argText(argv[0]));
    if (iso.isNull())
        return sqliteApi().resultError(ctx, kConversionFailed, -1);
    resultString(ctx, iso);
}

// Works like tsql_datetime but keeps only the first ten characters of the ISO text.
void fnDate(sqlite3_context* ctx, int, sqlite3_value** argv)
{
    if (sqliteApi().valueType(argv[0]) == kSqliteNull)
        return sqliteApi().resultNull(ctx);
    const QString iso = tsqlDateToIso(argText(argv[0]));
    if (iso.isNull())
        return sqliteApi().resultError(ctx, kConversionFailed, -1);
    resultString(ctx, iso.left(10));
}

// SQL Server converts a text stored into an integer column and refuses one
// that is no number (error 245). SQLite keeps such a text as it is: the
// checks on the integer columns call this with each new value.
constexpr int kSqliteText = 3;
// serverError matches this wording and turns it into error 245, so the two texts must stay in
// step.
const char kIntConversion[] = "Conversion failed when converting the varchar value '%1' to data type int.";

// A non-text value, or a blank text, passes: the function returns NULL and the trigger's SELECT
// discards it. Example: 'abc' stored into an INT column stays text and raises the error, while
// '42' was already converted to an integer and passes.
void fnIntCheck(sqlite3_context* ctx, int, sqlite3_value** argv)
{
    if (sqliteApi().valueType(argv[0]) == kSqliteText) {
        // What integer affinity left as text is no integer; an empty text
        // converts to 0 on the server.
        const QString text = argText(argv[0]);
        if (!text.trimmed().isEmpty())
            return sqliteApi().resultError(ctx, QString::fromLatin1(kIntConversion).arg(text).toUtf8().constData(), -1);
    }
    sqliteApi().resultNull(ctx);
}

// Uses Clock::now, so statements see the day a test pins. It is registered without the
// deterministic flag because its value changes between calls.
void fnGetdate(sqlite3_context* ctx, int, sqlite3_value**)
{
    resultString(ctx, Clock::now().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
}

// SQL Server's usual collation for the register's texts (Cyrillic, case
// insensitive): letter case does not matter, in any alphabet, and trailing
// blanks are ignored. It replaces SQLite's ASCII-only NOCASE, which the
// fixture schemas give their text columns, so that the files stay readable
// by any SQLite tool.
QString collationKey(int length, const void* text)
{
    // Trailing blanks are cut before case folding, so 'ab  ' and 'AB' give the same key; leading
    // blanks still count.
    QString s = QString::fromUtf8(static_cast<const char*>(text), length);
    int end = s.size();
    while (end > 0 && s[end - 1] == QLatin1Char(' '))
        --end;
    s.truncate(end);
    return s.toCaseFolded();
}

// Both keys are rebuilt on every comparison. The order is Qt's code-unit comparison of the folded
// texts, not a language-aware order.
int serverCollation(void*, int n1, const void* s1, int n2, const void* s2)
{
    return collationKey(n1, s1).compare(collationKey(n2, s2));
}

// Returns false without registering anything when the library lookup failed or the handle is not a
// sqlite3*. Creating NOCASE on the connection overrides SQLite's built-in collation for every
// column declared with it. The functions are created in order, and the first failure stops the
// rest.
bool registerFunctions(const QSqlDatabase& db)
{
    const SqliteApi& api = sqliteApi();
    const QVariant h = db.driver()->handle();
    if (!api.ok || !h.isValid() || qstrcmp(h.typeName(), "sqlite3*") != 0)
        return false;
    // The QVariant holds the pointer itself, so constData points at a sqlite3*.
    sqlite3* handle = *static_cast<sqlite3* const*>(h.constData());
    if (!handle)
        return false;
    const int flags = kSqliteUtf8 | kSqliteDeterministic;
    return api.createFunction(handle, "tsql_upper", 1, flags, nullptr, fnUpper, nullptr, nullptr) == 0
           && api.createFunction(handle, "tsql_lower", 1, flags, nullptr, fnLower, nullptr, nullptr) == 0
           && api.createFunction(handle, "tsql_datetime", 1, flags, nullptr, fnDatetime, nullptr, nullptr) == 0
           && api.createFunction(handle, "tsql_date", 1, flags, nullptr, fnDate, nullptr, nullptr) == 0
           && api.createFunction(handle, "tsql_getdate", 0, kSqliteUtf8, nullptr, fnGetdate, nullptr, nullptr) == 0
           && api.createFunction(handle, "tsql_int_check", 1, flags, nullptr, fnIntCheck, nullptr, nullptr) == 0
           && api.createCollation(handle, "NOCASE", kSqliteUtf8, nullptr, serverCollation) == 0;
}

// ---- settings ----------------------------------------------------------------

struct Failure
{
    // Matched case-insensitively against the statement text as sent, before translation.
    QRegularExpression pattern;
    // Uses left; a negative count never runs out.
    int times;
    QString text;
    // The native error code reported with text.
    QString code;
};

// One instance per process, shared by every driver and thread. Every field except running is read
// and written only while mutex is held.
struct Settings
{
    QMutex mutex;
    QMap<QString, QString> files; // upper-case DATABASE -> SQLite file
    QString user, password;
    bool loginSet = false;
    bool reject = false;
    QString server;
    QList<Failure> failures;
    // failNthStatement: statements still to run before the one that fails
    // (0: none armed), and what that one reports.
    int nthCountdown = 0;
    QString nthText, nthCode;
    QList<SqlSubstitute::Statement> statements;
    bool recording = true;
    // The pairs of the latest open, stored before any check, so they are kept even when that open
    // fails.
    QMap<QString, QString> lastConnection;
    QAtomicInt running; // statements executing now
};

Settings& settings()
{
    // Created on first use and kept for the process.
    static Settings s;
    return s;
}

// Takes one use of the first failure whose pattern matches; false when none does.
bool takeFailure(const QString& statement, QString* text, QString* code)
{
    Settings& s = settings();
    QMutexLocker lock(&s.mutex);
    if (s.nthCountdown > 0 && --s.nthCountdown == 0) {
        *text = s.nthText;
        *code = s.nthCode;
        return true;
    }
    for (int i = 0; i < s.failures.size(); ++i) {
        Failure& f = s.failures[i];
        if (!f.pattern.match(statement).hasMatch())
            continue;
        *text = f.text;
        *code = f.code;
        // A positive count is used up, and the failure is removed when it reaches zero. A negative
        // count leaves the failure in place until it is cleared.
        if (f.times > 0 && --f.times == 0)
            s.failures.removeAt(i);
        return true;
    }
    return false;
}

void remember(const SqlSubstitute::Statement& st)
{
    Settings& s = settings();
    QMutexLocker lock(&s.mutex);
    // With recording off nothing is kept, so a long session does not grow the list.
    if (s.recording)
        s.statements.append(st);
}

// SQLite's complaint put the way SQL Server words it, with its error number.
QSqlError serverError(const QString& driverText, const QSqlError& sqlite, QSqlError::ErrorType type)
{
    const QString msg = sqlite.databaseText();
    QString text = msg;
    QString code = sqlite.nativeErrorCode();
    QRegularExpressionMatch m;
    if ((m = QRegularExpression(QStringLiteral("^near \"(.*)\": syntax error")).match(msg)).hasMatch()) {
        text = QStringLiteral("Incorrect syntax near '%1'.").arg(m.captured(1));
        code = QStringLiteral("102");
    } else if (msg.contains(QLatin1String("incomplete input")) || msg.contains(QLatin1String("syntax error"))
               || msg.startsWith(QLatin1String("unrecognized token"))) {
        text = QStringLiteral("Incorrect syntax near the end of the statement.");
        code = QStringLiteral("102");
    } else if ((m = QRegularExpression(QStringLiteral("^no such table: (?:\\w+\\.)?(.*)$")).match(msg)).hasMatch()) {
        text = QStringLiteral("Invalid object name '%1'.").arg(m.captured(1));
        code = QStringLiteral("208");
    } else if ((m = QRegularExpression(QStringLiteral("^no such column: (?:.*\\.)?(.*)$")).match(msg)).hasMatch()) {
        text = QStringLiteral("Invalid column name '%1'.").arg(m.captured(1));
        code = QStringLiteral("207");
    } else if ((m = QRegularExpression(QStringLiteral("^no such function: (.*)$")).match(msg)).hasMatch()) {
        text = QStringLiteral("'%1' is not a recognized built-in function name.").arg(m.captured(1));
        code = QStringLiteral("195");
    } else if ((m = QRegularExpression(QStringLiteral("(Conversion failed when converting the varchar value '.*' to "
                                                      "data type int\\.)"),
                                       QRegularExpression::DotMatchesEverythingOption)
                        .match(msg))
                   .hasMatch()) {
        text = m.captured(1);
        code = QStringLiteral("245");
    } else if (msg.contains(QLatin1String(kConversionFailed))) {
        text = QLatin1String(kConversionFailed);
        code = QStringLiteral("241");
    } else if ((m = QRegularExpression(QStringLiteral("^NOT NULL constraint failed: (\\w+)\\.(\\w+)")).match(msg)).hasMatch()) {
        text = QStringLiteral("Cannot insert the value NULL into column '%1', table '%2'; column does not allow nulls.")
                   .arg(m.captured(2), m.captured(1));
        code = QStringLiteral("515");
    } else if (msg == QLatin1String("interrupted")) {
        text = QStringLiteral("Operation canceled");
        code = QStringLiteral("0");
    } else if (msg.startsWith(QLatin1String("UNIQUE constraint failed"))) {
        text = QStringLiteral("Violation of PRIMARY KEY constraint. Cannot insert duplicate key. (%1)").arg(msg);
        code = QStringLiteral("2627");
    }
    // When SQLite gave no database text, the combined text Qt built is used instead.
    if (text.isEmpty())
        text = sqlite.text();
    return QSqlError(driverText, text, type, code);
}

// Turns bound values into the text form the SQLite files store. A QDateTime at midnight binds as a
// bare yyyy-MM-dd so that it compares equal to a date-only value. Any other time binds with
// seconds, dropping milliseconds. Booleans become 1 and 0, other types pass unchanged, and any
// null becomes an untyped null.
QVariant toSqlite(const QVariant& v)
{
    if (v.isNull())
        return QVariant();
    switch (v.userType()) {
    case QMetaType::QDate:
        return v.toDate().toString(QStringLiteral("yyyy-MM-dd"));
    case QMetaType::QDateTime: {
        const QDateTime dt = v.toDateTime();
        return dt.time() == QTime(0, 0) ? dt.date().toString(QStringLiteral("yyyy-MM-dd"))
                                         : dt.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    }
    case QMetaType::QTime:
        return v.toTime().toString(QStringLiteral("HH:mm:ss"));
    case QMetaType::Bool:
        return v.toBool() ? 1 : 0;
    default:
        return v;
    }
}

// A connection that is not listed among Qt's named connections: the
// substitute's own SQLite connection lives and dies with its driver, even
// while Qt tears its list of connections down at exit.
struct UnlistedDatabase : QSqlDatabase
{
    // The protected QSqlDatabase(type) constructor makes a connection without a name in Qt's list;
    // the subclass exists only to reach it.
    explicit UnlistedDatabase(const QString& type)
        : QSqlDatabase(type)
    {
    }
};

// ---- the driver ----------------------------------------------------------------

class SubstituteDriver : public QSqlDriver
{
public:
    explicit SubstituteDriver(QObject* parent = nullptr)
        : QSqlDriver(parent)
    {
    }
    // Closing here drops the inner SQLite connection together with the driver.
    ~SubstituteDriver() override { close(); }

    // QuerySize and LastInsertId are reported as absent, matching size returning -1.
    bool hasFeature(DriverFeature f) const override
    {
        switch (f) {
        case Transactions:
        case PreparedQueries:
        case PositionalPlaceholders:
        case Unicode:
        case BLOB:
        case FinishQuery:
            return true;
        default:
            return false;
        }
    }

    // Checks the driver name, then the server, then the login, then the database file. UID and PWD
    // in the connection string win over the user and password arguments, and a PWD that is present
    // but empty still wins. Each failure sets an ODBC-style connection error with a native code
    // and leaves the driver closed.
    bool open(const QString& db, const QString& user, const QString& password, const QString&, int,
              const QString&) override
    {
        // Reopening a driver first drops its previous SQLite connection.
        close();
        const QMap<QString, QString> pairs = SqlSubstitute::parseConnectionString(db);
        const QString uid = pairs.value(QStringLiteral("UID"), user);
        const QString pwd = pairs.contains(QStringLiteral("PWD")) ? pairs.value(QStringLiteral("PWD")) : password;
        const QString server = pairs.value(QStringLiteral("SERVER"));
        const QString database = pairs.value(QStringLiteral("DATABASE"));
        QString file;
        {
            Settings& s = settings();
            QMutexLocker lock(&s.mutex);
            s.lastConnection = pairs;
            if (pairs.value(QStringLiteral("DRIVER")).compare(QLatin1String("SQL Server"), Qt::CaseInsensitive) != 0)
                return fail(QStringLiteral("[unixODBC][Driver Manager]Data source name not found and no default "
                                           "driver specified"),
                            QStringLiteral("0"));
            // With no server name set, any non-empty SERVER is accepted; otherwise it must match,
            // ignoring case.
            if (server.isEmpty() || (!s.server.isEmpty() && server.compare(s.server, Qt::CaseInsensitive) != 0))
                return fail(QStringLiteral("SQL Server does not exist or access denied."), QStringLiteral("17"));
            // User and password must match exactly, with case counting.
            if (s.reject || (s.loginSet && (uid != s.user || pwd != s.password)))
                return fail(QStringLiteral("Login failed for user '%1'.").arg(uid), QStringLiteral("18456"));
            // The lookup is upper-cased, as setDatabaseFile stores names, so DATABASE=srz and SRZ
            // reach the same file.
            file = s.files.value(database.toUpper());
        }
        // The file must already exist, because opening a missing path would make SQLite create an
        // empty database.
        if (database.isEmpty() || file.isEmpty() || !QFileInfo::exists(file))
            return fail(QStringLiteral("Cannot open database \"%1\" requested by the login. The login failed.")
                            .arg(database),
                        QStringLiteral("4060"));

        m_inner = UnlistedDatabase(QStringLiteral("QSQLITE"));
        m_inner.setDatabaseName(file);
        if (!m_inner.open()) {
            const QString why = m_inner.lastError().text();
            dropInner();
            return fail(QStringLiteral("Cannot open database \"%1\": %2").arg(database, why), QStringLiteral("4060"));
        }
        // Must come before addIntegerChecks, whose triggers call tsql_int_check on every insert
        // and update.
        if (!registerFunctions(m_inner)) {
            dropInner();
            return fail(QStringLiteral("The substitute could not add its functions to SQLite."), QStringLiteral("0"));
        }
        m_database = database;
        readDateColumns();
        if (!addIntegerChecks()) {
            dropInner();
            return fail(QStringLiteral("The substitute could not add its integer checks to SQLite."), QStringLiteral("0"));
        }
        // The driver is marked open only after every step has succeeded; each failure above has
        // already dropped the inner connection.
        setOpen(true);
        setOpenError(false);
        setLastError(QSqlError());
        return true;
    }

    // Also called by open and by the destructor; it does nothing when already closed.
    void close() override
    {
        if (m_inner.isValid())
            dropInner();
        if (isOpen()) {
            setOpen(false);
            setOpenError(false);
        }
    }

    QSqlResult* createResult() const override;

    // The SQLite connection, as Qt's QSQLITE driver gives it ("sqlite3*"):
    // a statement running on it is cancelled with sqlite3_interrupt, as the
    // ODBC driver's is with SQLCancel.
    QVariant handle() const override { return m_inner.isOpen() ? m_inner.driver()->handle() : QVariant(); }

    bool beginTransaction() override { return transact(&QSqlDatabase::transaction); }
    bool commitTransaction() override { return transact(&QSqlDatabase::commit); }
    bool rollbackTransaction() override { return transact(&QSqlDatabase::rollback); }

    QStringList tables(QSql::TableType type) const override
    {
        return m_inner.isOpen() ? m_inner.tables(type) : QStringList();
    }

    // Keeps only the last dot-separated part and strips the brackets, so dbo.[people] and [people]
    // both read the SQLite table people.
    QSqlRecord record(const QString& table) const override
    {
        if (!m_inner.isOpen())
            return QSqlRecord();
        QString name = table.section(QLatin1Char('.'), -1);
        name.remove(QLatin1Char('[')).remove(QLatin1Char(']'));
        return m_inner.record(name);
    }

    const QSqlDatabase& inner() const { return m_inner; }
    const QSet<QString>& dateColumns() const { return m_dateColumns; }
    const QString& database() const { return m_database; }

private:
    QSqlDatabase m_inner;
    // Upper-cased bare names of columns declared with DATE or TIME in any table or view. The set
    // is filled on open, cleared when the connection drops, and handed to translateTSql.
    QSet<QString> m_dateColumns;
    // The DATABASE of the open connection as given; it is recorded in each Statement.
    QString m_database;

    // Returns false so that open can return its result directly.
    bool fail(const QString& text, const QString& code)
    {
        setLastError(QSqlError(QStringLiteral("QODBC3: Unable to connect"), text, QSqlError::ConnectionError, code));
        setOpenError(true);
        return false;
    }

    // Replacing the handle with an invalid QSqlDatabase makes close's isValid check see it as
    // gone.
    void dropInner()
    {
        m_inner.close();
        m_inner = QSqlDatabase();
        m_dateColumns.clear();
    }

    // Applies the given QSqlDatabase transaction call to the SQLite connection and rewords any
    // SQLite failure through serverError. It returns false, setting no error, when nothing is
    // open.
    bool transact(bool (QSqlDatabase::*op)())
    {
        if (!m_inner.isOpen())
            return false;
        if ((m_inner.*op)())
            return true;
        setLastError(serverError(QStringLiteral("QODBC3: Unable to handle the transaction"), m_inner.lastError(),
                                 QSqlError::TransactionError));
        return false;
    }

    // Every insert and update of a table checks the values of its integer
    // columns (other than the row id) as the server converts them. The
    // checks are temporary triggers of this connection: the file keeps none.
    bool addIntegerChecks()
    {
        for (const QString& table : m_inner.tables(QSql::Tables)) {
            QStringList checks;
            {
                QSqlQuery q(m_inner);
                // A table whose info cannot be read is skipped rather than failing the open.
                if (!q.exec(QStringLiteral("pragma table_info(\"%1\")").arg(table)))
                    continue;
                while (q.next()) {
                    if (q.value(2).toString().toUpper().contains(QLatin1String("INT")) && q.value(5).toInt() == 0)
                        checks << QStringLiteral("tsql_int_check(NEW.\"%1\")").arg(q.value(1).toString());
                }
            }
            if (checks.isEmpty())
                continue;
            // AFTER triggers see the value as stored, after integer affinity has converted what it
            // can; an error raised inside a trigger aborts the statement.
            for (const char* event : {"INSERT", "UPDATE"}) {
                QSqlQuery q(m_inner);
                const QString sql = QStringLiteral("CREATE TEMP TRIGGER IF NOT EXISTS \"tsql_int_%1_%2\" AFTER %1 ON "
                                                   "main.\"%2\" BEGIN SELECT %3; END")
                                        .arg(QLatin1String(event), table, checks.join(QStringLiteral(", ")));
                // A trigger that cannot be created fails the whole open.
                if (!q.exec(sql))
                    return false;
            }
        }
        return true;
    }

    // The columns whose declared type is a date or a time, for the rewriter.
    void readDateColumns()
    {
        m_dateColumns.clear();
        // Views are included so that columns read through them count as well. Only bare column
        // names are kept, with no table.
        const QStringList tables = m_inner.tables(QSql::Tables) + m_inner.tables(QSql::Views);
        for (const QString& table : tables) {
            QSqlQuery q(m_inner);
            if (!q.exec(QStringLiteral("pragma table_info(\"%1\")").arg(table)))
                continue;
            while (q.next()) {
                const QString type = q.value(2).toString().toUpper();
                if (type.contains(QLatin1String("DATE")) || type.contains(QLatin1String("TIME")))
                    m_dateColumns.insert(q.value(1).toString().toUpper());
            }
        }
    }
};

// Wraps a QSqlQuery on the driver's SQLite connection. Each run replaces it, and data, navigation
// and records are all answered from it.
class SubstituteResult : public QSqlResult
{
public:
    explicit SubstituteResult(const SubstituteDriver* driver)
        : QSqlResult(driver)
        , m_driver(driver)
    {
    }

protected:
    QVariant data(int i) override { return m_query.value(i); }
    bool isNull(int i) override { return m_query.isNull(i); }

    bool reset(const QString& sql) override
    {
        // Kept because run translates m_prepared, not its own argument.
        m_prepared = sql;
        return run(sql, QVector<QVariant>());
    }

    bool prepare(const QString& sql) override
    {
        // Like the SQL Server ODBC driver, the statement is checked when it runs.
        m_prepared = sql;
        return true;
    }

    // Reruns the prepared text with the values bound now; each exec builds a new SQLite query.
    bool exec() override { return run(lastQuery(), boundValues()); }

    bool fetch(int i) override { return moved(m_query.seek(i)); }
    bool fetchNext() override { return moved(m_query.next()); }
    bool fetchPrevious() override { return moved(m_query.previous()); }
    bool fetchFirst() override
    {
        return moved(m_query.at() == QSql::BeforeFirstRow ? m_query.next() : m_query.first());
    }
    bool fetchLast() override { return moved(m_query.last()); }
    // -1 tells Qt the size is unknown.
    int size() override { return -1; }
    int numRowsAffected() override { return m_query.numRowsAffected(); }
    QSqlRecord record() const override { return isActive() && isSelect() ? m_query.record() : QSqlRecord(); }
    void detachFromResultSet() override { m_query.finish(); }
    void setForwardOnly(bool forward) override
    {
        QSqlResult::setForwardOnly(forward);
        m_query.setForwardOnly(forward);
    }

private:
    const SubstituteDriver* m_driver;
    QSqlQuery m_query;
    QString m_prepared;

    // Copies the inner query's position only when the move succeeded; a failed move leaves at() as
    // it was.
    bool moved(bool ok)
    {
        if (ok)
            setAt(m_query.at());
        return ok;
    }

    // Resets state, then refuses when closed, lets an armed failure answer before SQLite sees
    // anything, and finally translates, prepares, binds and executes. Every path records the
    // statement once, with its error text or ok set, so statements() shows failures too. The
    // running counter brackets only the exec, so runningStatements shows when a statement is
    // inside SQLite.
    bool run(const QString& given, const QVector<QVariant>& values)
    {
        setActive(false);
        setAt(QSql::BeforeFirstRow);
        // Drops the previous SQLite query so its cursor does not stay open across runs.
        m_query = QSqlQuery();
        SqlSubstitute::Statement st;
        st.database = m_driver->database();
        st.text = given;
        for (const QVariant& v : values)
            st.values.append(v);
        if (!m_driver->isOpen()) {
            setLastError(QSqlError(QStringLiteral("QODBC3: Unable to execute statement"),
                                   QStringLiteral("Connection is closed."), QSqlError::ConnectionError,
                                   QStringLiteral("0")));
            st.error = lastError().databaseText();
            remember(st);
            return false;
        }
        QString text, code;
        if (takeFailure(given, &text, &code)) {
            setLastError(QSqlError(QStringLiteral("QODBC3: Unable to execute statement"), text,
                                   QSqlError::StatementError, code));
            st.error = text;
            remember(st);
            return false;
        }
        // Translates m_prepared, the text kept by prepare or reset, together with the date columns
        // read at open.
        st.translated = translateTSql(m_prepared, m_driver->dateColumns());
        m_query = QSqlQuery(m_driver->inner());
        // Set before prepare and exec, where Qt applies it.
        m_query.setForwardOnly(isForwardOnly());
        bool ok = m_query.prepare(st.translated);
        if (ok) {
            for (const QVariant& v : values)
                m_query.addBindValue(toSqlite(v));
            settings().running.fetchAndAddOrdered(1);
            ok = m_query.exec();
            settings().running.fetchAndAddOrdered(-1);
        }
        if (!ok) {
            setLastError(serverError(QStringLiteral("QODBC3: Unable to execute statement"), m_query.lastError(),
                                     QSqlError::StatementError));
            st.error = lastError().databaseText();
            // A failed query is discarded so that data and fetch calls find nothing.
            m_query = QSqlQuery();
            remember(st);
            return false;
        }
        st.ok = true;
        remember(st);
        // Whether the inner query produced rows tells Qt whether it may fetch.
        setSelect(m_query.isSelect());
        setActive(true);
        return true;
    }
};

// Defined here because SubstituteResult is declared after the driver.
QSqlResult* SubstituteDriver::createResult() const { return new SubstituteResult(this); }

} // namespace

namespace SqlSubstitute {

void install(const QString& driverName)
{
    // Connections made with this driver name after the call get the substitute; the creator makes
    // a new driver for each connection.
    QSqlDatabase::registerSqlDriver(driverName, new QSqlDriverCreator<SubstituteDriver>);
}

void setDatabaseFile(const QString& database, const QString& sqliteFile)
{
    Settings& s = settings();
    QMutexLocker lock(&s.mutex);
    // Stored upper-cased; a later call for the same database replaces the file.
    s.files.insert(database.toUpper(), sqliteFile);
}

void setLogin(const QString& user, const QString& password)
{
    Settings& s = settings();
    QMutexLocker lock(&s.mutex);
    s.user = user;
    s.password = password;
    // From now on every open must give exactly this user and password, until reset.
    s.loginSet = true;
}

void rejectLogins(bool reject)
{
    Settings& s = settings();
    QMutexLocker lock(&s.mutex);
    s.reject = reject;
}

void setServerName(const QString& server)
{
    Settings& s = settings();
    QMutexLocker lock(&s.mutex);
    s.server = server;
}

void failStatements(const QString& pattern, int times, const QString& text, const QString& nativeCode)
{
    Settings& s = settings();
    QMutexLocker lock(&s.mutex);
    // A count of zero adds nothing.
    if (times == 0)
        return;
    s.failures.append({QRegularExpression(pattern, QRegularExpression::CaseInsensitiveOption), times, text,
                       nativeCode});
}

void failNthStatement(int k, const QString& text, const QString& nativeCode)
{
    Settings& s = settings();
    QMutexLocker lock(&s.mutex);
    // k of 0 or less disarms it, and k of 1 fails the next statement. A new call replaces any
    // earlier countdown.
    s.nthCountdown = qMax(k, 0);
    s.nthText = text;
    s.nthCode = nativeCode;
}

void clearFailures()
{
    Settings& s = settings();
    QMutexLocker lock(&s.mutex);
    // Leaves the recorded statements and the login settings as they are.
    s.failures.clear();
    s.nthCountdown = 0;
}

QList<Statement> statements()
{
    Settings& s = settings();
    QMutexLocker lock(&s.mutex);
    // Returns a copy, so later statements do not change a list the caller holds.
    return s.statements;
}

void clearStatements()
{
    Settings& s = settings();
    QMutexLocker lock(&s.mutex);
    s.statements.clear();
}

void setRecording(bool on)
{
    Settings& s = settings();
    QMutexLocker lock(&s.mutex);
    s.recording = on;
}

// Splits key=value pairs at ';'. Keys are trimmed and upper-cased, and a later duplicate key
// replaces an earlier one. A braced value is taken literally, ';' included, with '}}' standing for
// one '}', and text after the closing brace up to the next ';' is dropped. Example: 'Driver={SQL
// Server};Server= host ;Pwd={a;b}}c}' gives DRIVER 'SQL Server', SERVER 'host' and PWD 'a;b}c'.
QMap<QString, QString> parseConnectionString(const QString& text)
{
    QMap<QString, QString> pairs;
    const int n = text.size();
    int i = 0;
    while (i < n) {
        const int eq = text.indexOf(QLatin1Char('='), i);
        const int semi = text.indexOf(QLatin1Char(';'), i);
        // With no '=' left, parsing ends, so a trailing piece without one is ignored.
        if (eq < 0)
            break;
        if (semi >= 0 && semi < eq) { // a piece without "=": skipped
            i = semi + 1;
            continue;
        }
        const QString key = text.mid(i, eq - i).trimmed().toUpper();
        i = eq + 1;
        // Only spaces are skipped here, so a brace after them still opens a braced value.
        while (i < n && text[i] == QLatin1Char(' '))
            ++i;
        QString value;
        if (i < n && text[i] == QLatin1Char('{')) {
            ++i;
            while (i < n) {
                if (text[i] == QLatin1Char('}')) {
                    if (i + 1 < n && text[i + 1] == QLatin1Char('}')) {
                        value += QLatin1Char('}');
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                value += text[i++];
            }
            const int end = text.indexOf(QLatin1Char(';'), i);
            i = end < 0 ? n : end + 1;
        } else {
            const int end = text.indexOf(QLatin1Char(';'), i);
            value = text.mid(i, end < 0 ? -1 : end - i).trimmed();
            i = end < 0 ? n : end + 1;
        }
        // A piece with an empty key, such as '=x', is dropped.
        if (!key.isEmpty())
            pairs.insert(key, value);
    }
    return pairs;
}

// Reads only the atomic counter, without the mutex, so a test can poll it while a statement runs
// on another thread.
int runningStatements() { return settings().running.loadAcquire(); }

QMap<QString, QString> lastConnection()
{
    Settings& s = settings();
    QMutexLocker lock(&s.mutex);
    return s.lastConnection;
}

void reset()
{
    Settings& s = settings();
    QMutexLocker lock(&s.mutex);
    // Restores every setting to its start value and turns recording back on; the running counter
    // is left untouched.
    s.files.clear();
    s.user.clear();
    s.password.clear();
    s.loginSet = false;
    s.reject = false;
    s.server.clear();
    s.failures.clear();
    s.nthCountdown = 0;
    s.statements.clear();
    s.recording = true;
    s.lastConnection.clear();
}

} // namespace SqlSubstitute
