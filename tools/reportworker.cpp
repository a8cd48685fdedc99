#include "tools/reportworker.h"

#include "app/connections.h"
#include "model/daylog.h"

#include <QAtomicInteger>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

namespace ReportRun {

namespace {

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

Outcome runOn(QSqlDatabase& db, const QString& sql, const std::function<bool()>& stop)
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
        if (!query.exec(sql)) {
            out.status = Outcome::Failed;
            out.errorText = errorOf(query.lastError());
        } else if (query.isSelect()) {
            const QSqlRecord record = query.record();
            const int columns = record.count();
            for (int c = 0; c < columns; ++c)
                out.table.titles << record.fieldName(c);
            while (columns > 0) {
                if (stop && stop()) {
                    out.status = Outcome::Stopped;
                    break;
                }
                if (!query.next())
                    break;
                for (int c = 0; c < columns; ++c)
                    out.table.cells.append(query.value(c));
            }
            if (out.status == Outcome::Done && query.lastError().isValid()) {
                out.status = Outcome::Failed;
                out.errorText = errorOf(query.lastError());
            }
        }
    }
    db.rollback();
    if (out.status != Outcome::Done)
        out.table = ReportTable();
    return out;
}

} // namespace

Outcome run(const QString& connectionName, const QString& sql, const std::function<bool()>& stop)
{
    const QString name = uniqueConnectionName();
    Outcome out;
    {
        QSqlDatabase db = QSqlDatabase::cloneDatabase(connectionName, name);
        out = runOn(db, sql, stop);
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
    ReportRun::Outcome out = ReportRun::run(database, sql, [this] { return m_stop.load(); });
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
