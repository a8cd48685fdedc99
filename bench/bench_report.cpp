// The report path over a substitute database holding a report of N rows x 12
// columns (default 100,000), each figure the best of three runs:
//   (a) the bare forward-only iteration of the query (next + every value),
//   (b) the report worker from start to the model handed over,
//   (c) the filter on that table in a shown table view (all rows fetched,
//       about half of them hidden),
//   (d) the CSV export of the whole table,
// with the ratios (b)/(a) and (d)/(a), and the peak memory of the process.
//
//   bench_report [rows]

#include "support/sampleregister.h"
#include "support/sqlsubstitute.h"
#include "tools/reportexport.h"
#include "tools/reportmodel.h"
#include "tools/reportworker.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTableView>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace {

const char* const kSelect =
    "select id, enp, fam, im, ot, dr, sex, smo, lpu, summa, note, year from dbo.report_rows order by id";

QString fillScript(int rows)
{
    return QStringLiteral(
               "CREATE TABLE report_rows (id INTEGER, enp TEXT, fam TEXT, im TEXT, ot TEXT, dr TEXT, sex INTEGER, "
               "smo TEXT, lpu TEXT, summa REAL, note TEXT, year TEXT);"
               "WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE n < %1) "
               "INSERT INTO report_rows SELECT n, printf('97549108480%05d', n), "
               "CASE n % 3 WHEN 0 THEN 'ИВАНОВ' WHEN 1 THEN 'Петрова' ELSE 'СИДОРЕНКО-ЗАДУНАЙСКИЙ' END, "
               "'ИВАН', 'ИВАНОВИЧ', printf('19%02d-%02d-%02d', n % 100, n % 12 + 1, n % 28 + 1), n % 2, "
               "'97001', printf('97%04d', n % 500), n * 1.25, "
               "CASE WHEN n % 10 = 0 THEN 'больница; стационар' ELSE 'поликлиника №' || (n % 7) END, "
               "CASE WHEN n % 2 = 0 THEN '2026' ELSE '2025' END FROM k;")
        .arg(rows);
}

double bestOf3(const std::function<void()>& work)
{
    double best = 1e300;
    for (int i = 0; i < 3; ++i) {
        QElapsedTimer t;
        t.start();
        work();
        best = std::min(best, t.nsecsElapsed() / 1e6);
    }
    return best;
}

long peakKb()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int rows = argc > 1 ? std::atoi(argv[1]) : 100000;

    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("puomp.sqlite"));
    QString error;
    if (!SampleRegister::runScript(file, fillScript(rows), QDate(2026, 1, 1), &error)) {
        std::fprintf(stderr, "cannot build the database: %s\n", qPrintable(error));
        return 1;
    }
    SqlSubstitute::install();
    SqlSubstitute::setRecording(false);
    SqlSubstitute::setDatabaseFile(QStringLiteral("PUOMP_DATA_YK"), file);
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QODBC"), QStringLiteral("PUOMP"));
        db.setDatabaseName(
            QStringLiteral("DRIVER={SQL Server};SERVER=bench;DATABASE=PUOMP_DATA_YK;UID=u;PWD=p"));
        if (!db.open()) {
            std::fprintf(stderr, "cannot open the substitute\n");
            return 1;
        }
    }
    QSqlDatabase db = QSqlDatabase::database(QStringLiteral("PUOMP"));

    // (a) the bare iteration
    long long check = 0;
    const double bare = bestOf3([&] {
        QSqlQuery q(db);
        q.setForwardOnly(true);
        q.exec(QString::fromLatin1(kSelect));
        while (q.next())
            for (int c = 0; c < 12; ++c)
                check += q.value(c).isValid() ? 1 : 0;
    });

    // (b) the worker, start to model handed over
    ReportModel* model = nullptr;
    const double worker = bestOf3([&] {
        delete model;
        model = nullptr;
        SqlModelMakerAsync w;
        w.query = kSelect;
        w.database = QStringLiteral("PUOMP");
        QEventLoop loop;
        QObject::connect(&w, &SqlModelMakerAsync::modelReady, &loop, [&](ReportModel* m) {
            model = w.takeModel(m);
            loop.quit();
        });
        w.start();
        loop.exec();
        w.wait();
    });
    if (!model || model->totalRows() != rows) {
        std::fprintf(stderr, "the worker gave %d rows\n", model ? model->totalRows() : -1);
        return 1;
    }

    // (c) the filter, in a shown view, as the window does it
    QTableView view;
    ReportRowFilter filter;
    filter.setSourceModel(model);
    view.setModel(&filter);
    view.resize(860, 370);
    view.show();
    app.processEvents();
    int kept = 0;
    const double filtering = bestOf3([&] {
        filter.showAll();
        app.processEvents();
        filter.hideRowsWithout(11, QStringLiteral("2026")); // every second row
        app.processEvents();
        kept = filter.rowCount();
    });
    // The reset that follows a filter, for the record.
    const double reset = bestOf3([&] {
        filter.showAll();
        app.processEvents();
    });

    // (d) the CSV export of every row
    const QString csv = dir.filePath(QStringLiteral("report.csv"));
    bool written = true;
    const double exporting = bestOf3([&] {
        ReportExport::Options o;
        o.titles = true;
        QString why;
        written = written && ReportExport::saveCsv(csv, filter, o, &why);
    });

    std::printf("rows %d x 12 columns (checksum %lld, kept by the filter %d, csv %s)\n", rows, check, kept,
                written ? "written" : "FAILED");
    std::printf("(a) bare forward-only iteration   %9.1f ms\n", bare);
    std::printf("(b) worker to model handed over   %9.1f ms   ratio (b)/(a) %.2f\n", worker, worker / bare);
    std::printf("(c) filter, half the rows hidden  %9.1f ms   (reset %.1f ms)\n", filtering, reset);
    std::printf("(d) CSV export                    %9.1f ms   ratio (d)/(a) %.2f\n", exporting, exporting / bare);
    std::printf("peak memory                       %9ld KiB\n", peakKb());
    delete model;
    return 0;
}
