#pragma once

#include "tools/reportmodel.h"

#include <QString>
#include <QThread>

#include <atomic>
#include <functional>
#include <string>

// Running a report's statement.
namespace ReportRun {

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
Outcome run(const QString& connectionName, const QString& sql, const std::function<bool()>& stop = {});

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

    // Asks a running report to end at the next row; safe from any thread.
    void requestStop() { m_stop.store(true); }
    // Called by the receiver of modelReady: from now on the model is its own.
    ReportModel* takeModel(ReportModel* handedOver);

signals:
    void modelReady(ReportModel* model);

protected:
    void run() override;

private:
    std::atomic<bool> m_stop{false};
};
