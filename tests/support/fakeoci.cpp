/*
 * A QSqlDriver registered under "QOCI" chooses what each open does from a per-host table that the
 * whole process shares behind one mutex. Each open first records its login, then fails with the
 * chosen native code and text, succeeds with no data (every statement then fails through
 * NoDataResult), or opens an unlisted QSQLITE connection to which results, transactions and
 * metadata are passed on. The FakeOci functions fill and clear that table and read the logins
 * back. A choice counts only for opens made after it is set.
 */
#include "fakeoci.h"

#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlDriverCreator>
#include <QSqlError>
#include <QSqlField>
#include <QSqlIndex>
#include <QSqlRecord>
#include <QSqlResult>
#include <QVariant>


namespace {

// kind picks the outcome; nativeCode and text are used only by Fail, sqliteFile only by Sqlite.
struct Behaviour
{
    enum Kind { Succeed, Fail, Sqlite } kind = Succeed;
    QString nativeCode;
    QString text;
    QString sqliteFile;
};

struct State
{
    QMutex mutex;
    QHash<QString, Behaviour> byHost;
    QList<FakeOci::Login> logins;
};

// A function-local static is built on first use and shared by every driver on every thread; its
// mutex guards both members.
State& state()
{
    static State s;
    return s;
}

// Falls back to the entry for host "". When that is missing too, value() returns a default
// Behaviour, which succeeds. Example: after failOpen("", "1017", "x"), a host with no entry of its
// own fails, while a host given succeed() still opens.
Behaviour behaviourFor(const QString& host)
{
    State& s = state();
    QMutexLocker lock(&s.mutex);
    if (s.byHost.contains(host))
        return s.byHost.value(host);
    return s.byHost.value(QString()); // default-constructed: succeed
}

// The result of a connection that has no data behind it: every statement fails.
class NoDataResult : public QSqlResult
{
public:
    explicit NoDataResult(const QSqlDriver* driver)
        : QSqlResult(driver)
    {
    }

protected:
    QVariant data(int) override { return QVariant(); }
    bool isNull(int) override { return true; }
    // Every prepare or exec on a connection without SQLite fails as a StatementError with native
    // code "942".
    bool reset(const QString&) override
    {
        setLastError(QSqlError(QStringLiteral("fake QOCI: no data behind this connection"), QString(),
                               QSqlError::StatementError, QStringLiteral("942")));
        return false;
    }
    bool fetch(int) override { return false; }
    bool fetchFirst() override { return false; }
    bool fetchLast() override { return false; }
    // -1 reports the row count as unknown.
    int size() override { return -1; }
    int numRowsAffected() override { return -1; }
};

// A SQLite connection that is not entered in Qt's list of named connections:
// the fake driver is closed while Qt holds that list's lock (when its own
// connection is removed), so it must not touch the list itself.
class UnlistedDatabase : public QSqlDatabase
{
public:
    explicit UnlistedDatabase(const QString& type)
        : QSqlDatabase(type)
    {
    }
};

class FakeOciDriver : public QSqlDriver
{
public:
    ~FakeOciDriver() override { closeInner(); }

    bool open(const QString& db, const QString& user, const QString& password, const QString& host, int,
              const QString&) override
    {
        // Closing first means a reopen of the same connection drops any SQLite connection from the
        // previous open.
        closeInner();
        {
            State& s = state();
            QMutexLocker lock(&s.mutex);
            s.logins.append({host, db, user, password});
        }
        const Behaviour b = behaviourFor(host);
        if (b.kind == Behaviour::Fail) {
            setLastError(QSqlError(QStringLiteral("Unable to logon"), b.text, QSqlError::ConnectionError,
                                   b.nativeCode));
            setOpen(false);
            setOpenError(true);
            return false;
        }
        if (b.kind == Behaviour::Sqlite) {
            inner = UnlistedDatabase(QStringLiteral("QSQLITE"));
            inner.setDatabaseName(b.sqliteFile);
            if (!inner.open()) {
                setLastError(inner.lastError());
                closeInner();
                setOpen(false);
                setOpenError(true);
                return false;
            }
        }
        // Clears an error left by an earlier failed open of this connection.
        setLastError(QSqlError());
        setOpen(true);
        setOpenError(false);
        return true;
    }

    void close() override
    {
        closeInner();
        setOpen(false);
        setOpenError(false);
    }

    // With SQLite open, queries run against the file through its own driver's results.
    QSqlResult* createResult() const override
    {
        if (inner.isOpen())
            return inner.driver()->createResult();
        return new NoDataResult(this);
    }

    bool hasFeature(DriverFeature f) const override
    {
        if (inner.isOpen())
            return inner.driver()->hasFeature(f);
        return false;
    }
    // Without SQLite every transaction call returns false.
    bool beginTransaction() override { return inner.isOpen() && inner.driver()->beginTransaction(); }
    bool commitTransaction() override { return inner.isOpen() && inner.driver()->commitTransaction(); }
    bool rollbackTransaction() override { return inner.isOpen() && inner.driver()->rollbackTransaction(); }
    QStringList tables(QSql::TableType type) const override
    {
        return inner.isOpen() ? inner.driver()->tables(type) : QStringList();
    }
    QSqlIndex primaryIndex(const QString& table) const override
    {
        return inner.isOpen() ? inner.driver()->primaryIndex(table) : QSqlIndex();
    }
    QSqlRecord record(const QString& table) const override
    {
        return inner.isOpen() ? inner.driver()->record(table) : QSqlRecord();
    }
    QString formatValue(const QSqlField& field, bool trimStrings) const override
    {
        return inner.isOpen() ? inner.driver()->formatValue(field, trimStrings)
                              : QSqlDriver::formatValue(field, trimStrings);
    }
    QString escapeIdentifier(const QString& identifier, IdentifierType type) const override
    {
        return inner.isOpen() ? inner.driver()->escapeIdentifier(identifier, type)
                              : QSqlDriver::escapeIdentifier(identifier, type);
    }

private:
    // inner is invalid (it has no driver) after a default construction or a previous close, so
    // there is nothing to close.
    void closeInner()
    {
        if (!inner.isValid())
            return;
        inner.close();
        // Assigning an empty QSqlDatabase drops this object's hold on the SQLite driver.
        inner = QSqlDatabase();
    }

    QSqlDatabase inner;
};

} // namespace

namespace FakeOci {

// QSqlDatabase takes ownership of the creator; opens after this use FakeOciDriver for the type
// "QOCI".
void install()
{
    QSqlDatabase::registerSqlDriver(QStringLiteral("QOCI"), new QSqlDriverCreator<FakeOciDriver>);
}

void uninstall()
{
    QSqlDatabase::registerSqlDriver(QStringLiteral("QOCI"), nullptr);
}

// After this every host succeeds with no data again.
void reset()
{
    State& s = state();
    QMutexLocker lock(&s.mutex);
    s.byHost.clear();
    s.logins.clear();
}

// QHash::insert replaces an earlier choice for the same host.
void failOpen(const QString& host, const QString& nativeCode, const QString& text)
{
    Behaviour b;
    b.kind = Behaviour::Fail;
    b.nativeCode = nativeCode;
    b.text = text;
    State& s = state();
    QMutexLocker lock(&s.mutex);
    s.byHost.insert(host, b);
}

// An explicit Succeed entry wins over a choice made for host "".
void succeed(const QString& host)
{
    State& s = state();
    QMutexLocker lock(&s.mutex);
    s.byHost.insert(host, Behaviour());
}

void serveSqlite(const QString& host, const QString& sqliteFile)
{
    Behaviour b;
    b.kind = Behaviour::Sqlite;
    b.sqliteFile = sqliteFile;
    State& s = state();
    QMutexLocker lock(&s.mutex);
    s.byHost.insert(host, b);
}

// Returns a copy taken under the lock.
QList<Login> logins()
{
    State& s = state();
    QMutexLocker lock(&s.mutex);
    return s.logins;
}

} // namespace FakeOci
