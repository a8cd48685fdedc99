// The Excel person-list tool on a list of ENPs against the substitute
// regional register, beside the bare lookups of the same persons.
//
//   bench_excel [rows] [rounds]
//
// The tool's side: load the workbook (made by openpyxl beforehand), read every
// row, normalise the ENP, look the person up, write the CSV line. The
// baseline: the same lookups (Regional::lookUpPerson, which the window's
// getHumanByMEVRA calls) over the ENPs held in memory. The day log of both
// goes to /dev/null; the figures go to standard error.

#include "model/daylog.h"
#include "model/human.h"
#include "model/reftables.h"
#include "registers/regionalsql.h"
#include "tools/exceltool.h"
#include "xlsx/workbook.h"
#include "support/listworkbook.h"
#include "support/sampleregister.h"
#include "support/sqlsubstitute.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QSqlError>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

std::string enpOf(int i)
{
    return std::to_string(9700000000000000LL + i);
}

// Persons 1..n with ENPs enpOf(i), an open policy and no attachment.
QString registerScript(int n)
{
    QString script = QStringLiteral("INSERT INTO people (ID, OIP, FAM, IM, OT, W, DR, SS, NPOL, ENP, Q, QOGRN, DBEG, "
                                    "PSUBJ, OKATO) VALUES ");
    for (int i = 1; i <= n; ++i) {
        if (i > 1)
            script += QLatin1Char(',');
        script += QStringLiteral("(%1, '%2', 'ФАМИЛИЯ%1', 'ИМЯ', 'ОТЧЕСТВО', 1, '1980-05-01', '', '%3', '%4', 97002, "
                                 "'1027739008440', '2011-02-02', '06000', '06401000000')")
                      .arg(i)
                      .arg(1000000000 + i)
                      .arg(7700000000LL + i)
                      .arg(QString::fromStdString(enpOf(i)));
    }
    return script + QLatin1Char(';');
}

int arg(int argc, char** argv, int i, int fallback)
{
    return argc > i ? std::atoi(argv[i]) : fallback;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int rows = arg(argc, argv, 1, 10000);
    const int rounds = std::max(1, arg(argc, argv, 2, 3));

    QTemporaryDir dir;
    QString error;
    const QString srz = dir.filePath(QStringLiteral("srz.sqlite"));
    if (!SampleRegister::createEmptyRegister(srz, &error)
        || !SampleRegister::runScript(srz, registerScript(rows), QDate(2024, 8, 1), &error)) {
        std::fprintf(stderr, "register: %s\n", qPrintable(error));
        return 1;
    }
    const QString book = dir.filePath(QStringLiteral("list.xlsx"));
    QList<ListWorkbook::Cell> cells;
    std::vector<std::string> enps;
    for (int i = 1; i <= rows; ++i) {
        // Every other ENP in groups of four, as clerks type them.
        std::string enp = enpOf(i);
        QString shown = QString::fromStdString(enp);
        if (i % 2)
            shown = shown.mid(0, 4) + ' ' + shown.mid(4, 4) + ' ' + shown.mid(8, 4) + ' ' + shown.mid(12);
        cells << ListWorkbook::Cell{i, 1, shown};
        enps.push_back(enp);
    }
    if (!ListWorkbook::write(book, {{QStringLiteral("Лист1"), cells}}, &error)) {
        std::fprintf(stderr, "workbook: %s\n", qPrintable(error));
        return 1;
    }

    SqlSubstitute::install();
    SqlSubstitute::setRecording(false);
    SqlSubstitute::setDatabaseFile(QStringLiteral("SRZ"), srz);
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QODBC"), QStringLiteral("SMEV"));
    db.setDatabaseName(QStringLiteral("DRIVER={SQL Server};SERVER=srz;DATABASE=SRZ;UID=clerk;PWD=secret"));
    if (!db.open()) {
        std::fprintf(stderr, "connection: %s\n", qPrintable(db.lastError().text()));
        return 1;
    }
    // The lookups log every statement; both sides write the same lines.
    if (!std::freopen("/dev/null", "w", stdout))
        return 1;

    ExcelTool::Form form; // regional source, ENP in column 1, the insurer field
    const std::optional<ExcelTool::Options> options = ExcelTool::readForm(form, &error);
    ExcelTool::Lookups lookups;
    lookups.person = [&db](const ExcelTool::RowQuery& q, bool* failed) {
        Regional::PersonRead read =
            Regional::lookUpPerson(db, q.kind, q.value, q.noAtt, q.sF, q.sI, q.sO, q.sDR, RefTables::smoName);
        *failed = read.status == Regional::ReadStatus::Failed;
        return read.person.release();
    };
    bool stop = false;

    double toolMs = 1e300, bareMs = 1e300;
    unsigned long long check = 0;
    for (int r = 0; r < rounds; ++r) {
        QElapsedTimer t;
        t.start();
        {
            xlsx::Workbook workbook;
            const ExcelTool::OpenedSheet opened = ExcelTool::openSheet(workbook, book, QStringLiteral("Лист1"));
            if (!opened.sheet) {
                std::fprintf(stderr, "open: %s\n", qPrintable(opened.message));
                return 1;
            }
            QBuffer csv;
            csv.open(QIODevice::WriteOnly);
            ExcelTool::Hooks hooks;
            hooks.stopRequested = ExcelTool::stopTest(&stop);
            const ExcelTool::RunResult result = ExcelTool::run(*options, *opened.sheet, lookups, &csv, hooks);
            check += result.outcome.rows + csv.data().count("97002");
        }
        toolMs = std::min(toolMs, t.nsecsElapsed() / 1e6);

        t.start();
        for (const std::string& enp : enps) {
            std::unique_ptr<Human> h(
                Regional::lookUpPerson(db, IdentyType::ENP, enp, true, "", "", "", "", RefTables::smoName)
                    .person.release());
            check += h && h->SMO() == 97002;
        }
        bareMs = std::min(bareMs, t.nsecsElapsed() / 1e6);
    }

    std::fprintf(stderr, "rows %d (best of %d rounds)\n", rows, rounds);
    std::fprintf(stderr, "excel tool   %10.1f ms\n", toolMs);
    std::fprintf(stderr, "bare lookups %10.1f ms\n", bareMs);
    std::fprintf(stderr, "ratio        %10.2f x\n", toolMs / bareMs);
    std::fprintf(stderr, "check %llu (expected %llu)\n", check, 3ULL * rounds * rows);
    return 0;
}
