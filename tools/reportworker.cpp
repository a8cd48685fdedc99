#include "tools/reportworker.h"

#include "app/connections.h"
#include "model/daylog.h"

#include <QAtomicInteger>
#include <QLibrary>
#include <QMutexLocker>
#include <QSqlDriver>
#include <QSqlResult>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

namespace ReportRun {

void StatementCancel::cancel()
{
    QMutexLocker lock(&m_mutex);
    m_cancelled.store(true);
    if (m_cancelStatement)
        m_cancelStatement();
}

void StatementCancel::arm(std::function<void()> cancelStatement)
{
    QMutexLocker lock(&m_mutex);
    m_cancelStatement = std::move(cancelStatement);
}

void StatementCancel::disarm()
{
    QMutexLocker lock(&m_mutex);
    m_cancelStatement = nullptr;
}

namespace {

// The C functions that cancel, taken from the client library that the Qt
// driver has loaded already (nothing is linked for them).
using SqlCancelFn = short (*)(void*);     // ODBC: SQLRETURN SQLCancel(SQLHSTMT)
using SqliteInterruptFn = void (*)(void*); // void sqlite3_interrupt(sqlite3*)

SqlCancelFn odbcCancel()
{
#ifdef Q_OS_WIN
    static const auto fn = reinterpret_cast<SqlCancelFn>(QLibrary::resolve(QStringLiteral("odbc32"), "SQLCancel"));
#else
    static const auto fn = reinterpret_cast<SqlCancelFn>(QLibrary::resolve(QStringLiteral("odbc"), 2, "SQLCancel"));
#endif
    return fn;
}

SqliteInterruptFn sqliteInterrupt()
{
    static const auto fn =
        reinterpret_cast<SqliteInterruptFn>(QLibrary::resolve(QStringLiteral("sqlite3"), 0, "sqlite3_interrupt"));
    return fn;
}

// The pointer a driver's handle() holds, when it has one of the given type
// names.
void* handleOf(const QVariant& handle, std::initializer_list<const char*> typeNames)
{
    if (!handle.isValid())
        return nullptr;
    for (const char* name : typeNames)
        if (qstrcmp(handle.typeName(), name) == 0)
            return *static_cast<void* const*>(handle.constData());
    return nullptr;
}

// Qt's ODBC driver gives its handles as SQLHANDLE, a name that the variant
// reports as the type it stands for.
void* odbcHandle(const QVariant& handle) { return handleOf(handle, {"SQLHANDLE", "void*"}); }

// Whether Qt's prepare would read a placeholder (":name" outside quotes) into
// the text and bind a value to it: such a text is sent as it is instead.
bool holdsQtPlaceholder(const QString& sql)
{
    const auto alnum = [](QChar c) {
        const ushort u = c.unicode();
        return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_';
    };
    QChar closing;
    for (int i = 0; i < sql.size(); ++i) {
        const QChar c = sql.at(i);
        if (!closing.isNull()) {
            if (c == closing) {
                if (closing == QLatin1Char(']') && i + 1 < sql.size() && sql.at(i + 1) == closing)
                    ++i;
                else
                    closing = QChar();
            }
            continue;
        }
        if (c == QLatin1Char(':') && (i == 0 || sql.at(i - 1) != QLatin1Char(':')) && i + 1 < sql.size()
            && alnum(sql.at(i + 1)))
            return true;
        if (c == QLatin1Char('\'') || c == QLatin1Char('"') || c == QLatin1Char('`'))
            closing = c;
        else if (c == QLatin1Char('['))
            closing = QLatin1Char(']');
    }
    return false;
}

// Sends the statement, cancellable through `cancel` while it runs where the
// driver allows: an SQLite connection is interrupted as a whole; an ODBC
// statement is prepared first, so that its handle exists before it runs.
bool execCancellable(QSqlDatabase& db, QSqlQuery& query, const QString& sql, StatementCancel* cancel)
{
    if (!cancel)
        return query.exec(sql);
    if (void* connection = handleOf(db.driver()->handle(), {"sqlite3*"})) {
        if (const SqliteInterruptFn fn = sqliteInterrupt())
            cancel->arm([fn, connection] { fn(connection); });
        return !cancel->cancelled() && query.exec(sql);
    }
    if (db.driverName().startsWith(QLatin1String("QODBC")) && !holdsQtPlaceholder(sql)) {
        // A driver that cannot prepare the text still runs it as it is
        // (then without a cancel: it has no handle before it runs).
        if (!query.prepare(sql))
            return !cancel->cancelled() && query.exec(sql);
        const SqlCancelFn fn = odbcCancel();
        if (void* statement = odbcHandle(query.result()->handle()); statement && fn)
            cancel->arm([fn, statement] { fn(statement); });
        return !cancel->cancelled() && query.exec();
    }
    return !cancel->cancelled() && query.exec(sql);
}

QString uniqueConnectionName()
{
    static QAtomicInteger<quint64> counter;
    return QStringLiteral("report-run-%1").arg(counter.fetchAndAddRelaxed(1) + 1);
}

QString errorOf(const QSqlError& error)
{
    const QString text = error.databaseText();
    return text.isEmpty() ? error.text() : text;
}

Outcome runOn(QSqlDatabase& db, const QString& sql, const std::function<bool()>& stop, StatementCancel* cancel)
{
    Outcome out;
    if (!db.open()) {
        out.status = Outcome::Failed;
        // The text goes to the day log: no connection string or password in it.
        out.errorText = Connections::redact(errorOf(db.lastError()), db.databaseName().toStdString(),
                                            db.password().toStdString());
        return out;
    }
    if (sql.isEmpty())
        return out;
    // Whatever the statement does is undone: the transaction is rolled back
    // once the rows are read.
    if (!db.transaction()) {
        out.status = Outcome::Failed;
        out.errorText = QStringLiteral("A report runs only inside a transaction, and this connection could not "
                                       "begin one: ")
            + errorOf(db.lastError());
        return out;
    }
    {
        QSqlQuery query(db);
        query.setForwardOnly(true);
        const auto stopped = [&] { return (stop && stop()) || (cancel && cancel->cancelled()); };
        if (!execCancellable(db, query, sql, cancel)) {
            if (stopped()) {
                out.status = Outcome::Stopped;
            } else {
                out.status = Outcome::Failed;
                out.errorText = errorOf(query.lastError());
            }
        } else if (query.isSelect()) {
            const QSqlRecord record = query.record();
            const int columns = record.count();
            for (int c = 0; c < columns; ++c)
                out.table.titles << record.fieldName(c);
            while (columns > 0) {
                if (stopped()) {
                    out.status = Outcome::Stopped;
                    break;
                }
                if (!query.next()) {
                    // A fetch that the cancel broke off.
                    if (stopped())
                        out.status = Outcome::Stopped;
                    break;
                }
                for (int c = 0; c < columns; ++c)
                    out.table.cells.append(query.value(c));
            }
            if (out.status == Outcome::Done && query.lastError().isValid()) {
                out.status = Outcome::Failed;
                out.errorText = errorOf(query.lastError());
            }
        }
        // Nothing is cancelled once the statement is done (the rollback
        // below must run), nor once its handle is gone.
        if (cancel)
            cancel->disarm();
    }
    db.rollback();
    if (out.status != Outcome::Done)
        out.table = ReportTable();
    return out;
}

} // namespace

Outcome run(const QString& connectionName, const QString& sql, const std::function<bool()>& stop,
            StatementCancel* cancel)
{
    const QString name = uniqueConnectionName();
    Outcome out;
    {
        QSqlDatabase db = QSqlDatabase::cloneDatabase(connectionName, name);
        out = runOn(db, sql, stop, cancel);
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return out;
}

} // namespace ReportRun

SqlModelMakerAsync::~SqlModelMakerAsync()
{
    // Only a finished thread is ever deleted (the window waits for it).
    delete model;
}

ReportModel* SqlModelMakerAsync::takeModel(ReportModel* handedOver)
{
    if (handedOver == model)
        model = nullptr;
    return handedOver;
}

void SqlModelMakerAsync::run()
{
    DayLog::line("SqlModelMakerAsync::run()");
    const QString sql = QString::fromUtf8(query.c_str());
    ReportRun::Outcome out = ReportRun::run(database, sql, {}, &m_cancel);
    if (out.status == ReportRun::Outcome::Stopped)
        return;
    if (out.status == ReportRun::Outcome::Failed) {
        DayLog::line(QStringLiteral("SqlModelMakerAsync::") + sql);
        DayLog::line(QStringLiteral("SqlModelMakerAsync::") + out.errorText);
    }
    model = new ReportModel(std::move(out.table));
    // The receiver's thread uses the model from now on.
    model->moveToThread(thread());
    emit modelReady(model);
}
