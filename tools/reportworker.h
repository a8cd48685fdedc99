#pragma once

#include "tools/reportmodel.h"

#include <QString>
#include <QThread>

#include <QMutex>

#include <atomic>
#include <functional>
#include <string>

// Running a report's statement.
namespace ReportRun {

// Cancels a statement while it runs on another thread, through the database
// driver: SQLCancel on the ODBC statement (QODBC), sqlite3_interrupt on an
// SQLite connection. Other drivers (Oracle's) cannot be cancelled this way:
// their statement ends by itself and the run stops at the next row.
class StatementCancel
{
public:
    // From any thread: marks the run as cancelled and cancels the statement
    // that runs now, if any. Calling it again is harmless; a statement that
    // had not started yet when it was called may need a second call.
    void cancel();
    bool cancelled() const { return m_cancelled.load(); }

    // The running side: what cancels the statement from now on, until
    // disarm(); after disarm() returns, the function is never called again.
    void arm(std::function<void()> cancelStatement);
    void disarm();

private:
    QMutex m_mutex;
    std::function<void()> m_cancelStatement;
    std::atomic<bool> m_cancelled{false};
};

struct Outcome {
    enum Status { Done, Stopped, Failed } status = Done;
    QString errorText; // the database's text of a failure
    ReportTable table; // the rows read (none after a failure or a stop)
};

// Runs `sql` on a connection of its own: a clone of the named connection,
// opened and removed in the calling thread. The statement runs inside a
// transaction that is rolled back once its rows are read, so a report never
// changes a database; forward-only, every row read into the table. An empty
// text is not sent and gives a table without columns or rows. `stop` is
// asked before each row; once it answers true the run ends as Stopped.
// With `cancel`, cancel->cancel() ends a statement still running in the
// database (the run ends as Stopped), and stops the run like `stop`.
Outcome run(const QString& connectionName, const QString& sql, const std::function<bool()>& stop = {},
            StatementCancel* cancel = nullptr);

} // namespace ReportRun

// The worker thread of one report. The creator sets `query` and the
// connection, connects modelReady and starts it; run() reads the whole
// result on a connection of its own and hands the finished model over
// through modelReady (once, also after a failure: the model is then empty).
// A stopped run hands nothing over. The model belongs to whoever receives
// it; one never handed over (a stopped run, a signal no one received) is
// deleted with the worker.
class SqlModelMakerAsync : public QThread
{
    Q_OBJECT

public:
    SqlModelMakerAsync() = default;
    ~SqlModelMakerAsync() override;

    // The SQL text of the report, UTF-8 (read up to a first zero byte).
    std::string query;
    // The name of the window's connection that the run clones.
    QString database;
    // The result, once run() has made it; null after takeModel().
    ReportModel* model = nullptr;

    // Asks a running report to end: a statement still running in the
    // database is cancelled through its driver (ODBC, SQLite), and the rows
    // stop at the next one. Safe from any thread; call it again while
    // waiting for the thread, for a statement that had not quite started.
    void requestStop() { m_cancel.cancel(); }
    // Called by the receiver of modelReady: from now on the model is its own.
    ReportModel* takeModel(ReportModel* handedOver);

signals:
    void modelReady(ReportModel* model);

protected:
    void run() override;

private:
    ReportRun::StatementCancel m_cancel;
};
