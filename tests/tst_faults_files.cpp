// Outputs written under a real file-size limit (writes past it fail as on a
// full disk), for a spread of limits across each output: the K files, the
// DN split pair, DN_Stat.csv, the PROF table, the MIAC result, a report's
// CSV and a saved workbook. Each run must say it failed, leave every earlier
// output as it was (a pair of outputs both old, never one old and one new),
// leave no stray file and keep its input.
#include "exchange/dnprof.h"
#include "exchange/kfile.h"
#include "exchange/miacjob.h"
#include "support/testfiles.h"
#include "support/faultsfixture.h"
#include "support/filesizelimit.h"
#include "support/sampleregister.h"
#include "support/sqlsubstitute.h"
#include "support/testwindow.h"
#include "tools/reportexport.h"
#include "xlsx/workbook.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Passed to the test window's clock, the fixture script and KFile's name helpers, so every run
// computes the same dated output names and register rows.
const QDate kToday(2024, 6, 14);
// Content of every earlier output that prepare lays down; if a failed run leaves any other bytes
// in such a file, it wrote over an earlier output.
const QByteArray kEarlier = "the earlier output\n";

// Every file under the folder with its content.
QMap<QString, QByteArray> snapshot(const QString& folder)
{
    QMap<QString, QByteArray> files;
    // Hidden and System files are included so that a leftover temporary or dot file from a broken
    // write is caught; subdirectories bring in DN/OUT, PROF/OUT and MIAC/OUT.
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // The 7za tool placed in each working folder is not an output and is left out; keys are
        // paths relative to the folder, so snapshots of different work folders compare.
        if (!path.endsWith(QLatin1String("/7za")))
            files.insert(QDir(folder).relativeFilePath(path), fileBytes(path));
    }
    return files;
}

// The largest file that the run added or changed: the limit that it needs.
qint64 largestChange(const QMap<QString, QByteArray>& before, const QMap<QString, QByteArray>& after)
{
    // A file counts when it is new or its bytes differ; files that vanished are ignored, and a new
    // empty file matches the empty default and does not count. Example: before {a: 10 bytes},
    // after {a unchanged, b: 300 bytes} gives 300.
    qint64 largest = 0;
    for (auto it = after.begin(); it != after.end(); ++it)
        if (before.value(it.key()) != it.value())
            largest = qMax(largest, qint64(it.value().size()));
    return largest;
}

} // namespace

// Each data row runs its operation once without a limit to learn the largest file it writes, then
// again in a fresh folder under each limit below that size.
class TestFaultsFiles : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void outOfRoom_data();
    void outOfRoom();

private:
    // Each call moves to a new numbered folder under dir, so partial files from an earlier limit
    // cannot be seen, and clears log so a failure prints only this run's messages.
    bool fresh(); // a fresh working folder with ./7za

    // Holds the register, the workbook fixture and every work folder, and is removed with the test
    // object.
    QTemporaryDir dir;
    QString work;
    QString workbookFixture;
    // Filled with the program's messages through TestWindow::enter; printed when a check fails.
    QStringList log;
    // One connection for the whole test case, named so that it does not replace the default one;
    // removed in cleanupTestCase.
    QSqlDatabase db;
    int number = 0;
};

void TestFaultsFiles::initTestCase()
{
    // The clock is set to kToday at 9:00 so that dated file names match those prepare creates.
    QVERIFY(TestWindow::enter(dir, QDateTime(kToday, QTime(9, 0)), &log));
    SqlSubstitute::install();
    const QString registerPath = dir.filePath(QStringLiteral("srz.sqlite"));
    QString error;
    QVERIFY2(TestWindow::useSampleRegister(registerPath, &error), qPrintable(error));
    // The fixture rows are written relative to kToday, the same date the exports use.
    QVERIFY2(SampleRegister::runScript(registerPath, QString::fromUtf8(kFaultsFixture), kToday, &error),
             qPrintable(error));
    db = QSqlDatabase::addDatabase(QStringLiteral("QODBC"), QStringLiteral("faults-files"));
    db.setDatabaseName(QStringLiteral("DRIVER={SQL Server};SERVER=srz-server;DATABASE=SRZ;UID=clerk;PWD=secret"));
    QVERIFY(db.open());

    // Built once by a Python helper and copied into each work folder by prepare, so every workbook
    // run starts from identical bytes.
    workbookFixture = dir.filePath(QStringLiteral("fixture.xlsx"));
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral(REGTOOLS_TEST_DATA "/xlsx_fixture.py"), QStringLiteral("make"), workbookFixture});
    // Waits up to 60 seconds; a non-zero exit fails the whole test case with the helper's error
    // output.
    QVERIFY(python.waitForFinished(60000));
    QVERIFY2(python.exitCode() == 0, python.readAllStandardError().constData());
}

void TestFaultsFiles::cleanupTestCase()
{
    // prepare and run use relative paths, so the work folder is current during a run; stepping
    // back to dir comes first so nothing is left pointing inside it.
    QDir::setCurrent(dir.path());
    db.close();
    // The handle is emptied before removeDatabase, because Qt warns when a connection is removed
    // while a QSqlDatabase still refers to it.
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("faults-files"));
    TestWindow::leave();
}

bool TestFaultsFiles::fresh()
{
    // Incremented first, so the first folder is work1 and no two runs share a folder.
    work = dir.filePath(QStringLiteral("work%1").arg(++number));
    log.clear();
    return enterWorkFolder(work, {QStringLiteral("MIAC/OUT")});
}

void TestFaultsFiles::outOfRoom_data()
{
    // The op string selects a branch in both prepare and run; a value matching no branch falls
    // through to the workbook case.
    QTest::addColumn<QString>("op");
    QTest::newRow("full K export") << "kfull";
    QTest::newRow("K export by list, two files") << "klist";
    QTest::newRow("DN split pair") << "split";
    QTest::newRow("DN_Stat.csv") << "stat";
    QTest::newRow("PROF table") << "prof";
    QTest::newRow("MIAC result") << "miac";
    QTest::newRow("report CSV") << "report";
    QTest::newRow("workbook") << "workbook";
}

void TestFaultsFiles::outOfRoom()
{
    QFETCH(QString, op);

    // Lays out the input and the earlier outputs (kEarlier) in the folder.
    const auto prepare = [&]() {
        // Earlier K files are named with KFile's own helpers, so they sit exactly where the export
        // writes.
        if (op == "kfull")
            return makeFile(KFile::fullFileName("97007", kToday), kEarlier);
        // Two list files, because the list export writes both; each must stay old after a failure.
        if (op == "klist")
            return makeFile(KFile::listFileName("97007", "001", kToday), kEarlier)
                   && makeFile(KFile::listFileName("97007", "002", kToday), kEarlier);
        // The DN input plus both split outputs: a failure must leave the pair both old, never one
        // old and one new.
        if (op == "split")
            return makeFile("DN/DN1.xml", kFaultsDnFile) && makeFile("DN/OUT/DN1_alpha.xml", kEarlier)
                   && makeFile("DN/OUT/DN1_sogaz.xml", kEarlier);
        if (op == "stat")
            return makeFile("DN_Stat.csv", kEarlier);
        if (op == "prof")
            return makeFile("PROF/PROF1.xml", kFaultsDnFile) && makeFile("PROF/OUT/PROF1.csv", kEarlier);
        // Only the request file: a failed run must add no result and keep this input.
        if (op == "miac")
            return makeFile("MIAC/06000-ATTZP1.xml",
                             "<R><BatchCount>2</BatchCount>"
                             "<AttachmentZp PersonID=\"1\"><ENP>9754910848000001</ENP></AttachmentZp>"
                             "<AttachmentZp PersonID=\"2\"><ENP>9776940839000002</ENP></AttachmentZp></R>");
        if (op == "report")
            return makeFile("report.csv", kEarlier);
        // QFile::copy does not overwrite, which is fine here because each folder is fresh.
        return QFile::copy(workbookFixture, "book.xlsx");
    };
    // The operation as the program runs it; true when it said it was done.
    const auto run = [&]() {
        if (op == "kfull") {
            KFile::FullInput in{db, kToday, "97007", false};
            return KFile::exportFull(in, KFile::Hooks()).status == KFile::Outcome::Done;
        }
        if (op == "klist") {
            KFile::ListInput in;
            in.db = db;
            in.date = kToday;
            in.insurer = "97007";
            in.reason = "R";
            in.enps = {"9700000000000201", "9700000000000204", "9700000000000205"};
            return KFile::exportByList(in, KFile::Hooks()).status == KFile::Outcome::Done;
        }
        if (op == "split") {
            DnProf::InsurerLookup lookup(db);
            const DnProf::Outcome o = DnProf::splitFolder(
                DnProf::Kind::DN, [&lookup](const std::string& polis) { return lookup.find(polis); }, {});
            // Done means exactly one input parsed and none failed.
            return o.failed == 0 && o.parsed == 1;
        }
        if (op == "stat") {
            std::vector<DNStatRecord> records;
            // 300 records make the CSV large enough for the spread of limits to fall at many
            // points inside it; insurer codes cycle over ten values.
            for (int i = 0; i < 300; ++i)
                records.push_back(DNStatRecord{"97000" + std::to_string(i % 10), "76", i, "I10"});
            QString error;
            return DnProf::saveStatCsv("DN_Stat.csv", records, &error);
        }
        if (op == "prof") {
            const DnProf::Outcome o = DnProf::convertFolder(
                [](const std::string&) { return DnProf::InsurerLookup::Answer{true, 97007, {}}; }, {});
            return o.failed == 0 && o.parsed == 1;
        }
        if (op == "miac") {
            Miac::JobContext c;
            c.db = db;
            const Miac::JobOutcome o = Miac::runJob(Miac::Job::Info, c);
            return !o.failed && o.parsed == 1;
        }
        if (op == "report") {
            // 200 rows of three Cyrillic cells, which are multi-byte in UTF-8, give the CSV a size
            // worth cutting.
            QStandardItemModel rows(200, 3);
            for (int r = 0; r < rows.rowCount(); ++r)
                for (int c = 0; c < rows.columnCount(); ++c)
                    rows.setData(rows.index(r, c), QStringLiteral("ячейка %1:%2").arg(r).arg(c));
            QString error;
            return ReportExport::saveCsv("report.csv", rows, ReportExport::Options{true, false}, &error);
        }
        xlsx::Workbook book;
        // A workbook that does not load counts as not done.
        if (!book.load("book.xlsx"))
            return false;
        // One cell of the first sheet is changed so that save must rewrite the file.
        book.sheetByTitle(book.sheetTitles().value(0))->setText(1, 1, QStringLiteral("Новое значение"));
        QString error;
        return book.save("book.xlsx", &error);
    };

    // Without a limit: what the run writes.
    QVERIFY(fresh());
    QVERIFY(prepare());
    const QMap<QString, QByteArray> before = snapshot(work);
    QVERIFY2(run(), qPrintable(log.join('\n')));
    // Any limit below this size must stop at least one write of the run.
    const qint64 size = largestChange(before, snapshot(work));
    QVERIFY(size > 0);

    // A spread of limits, from nothing at all to a byte short.
    QList<qint64> limits{0, 1, size / 4, size / 2, size * 3 / 4, size - 1};
    // qMax keeps the step at least 1, so the loop ends even when size is under 16 (size 10 gives
    // limits 1 to 9).
    for (qint64 step = qMax<qint64>(1, size / 16), l = step; l < size; l += step)
        limits << l;
    for (const qint64 limit : limits) {
        QVERIFY(fresh());
        QVERIFY(prepare());
        // Taken after prepare: a failed run must leave exactly these files and bytes.
        const QMap<QString, QByteArray> earlier = snapshot(work);
        bool done = false;
        {
            // Scoped in braces so the limit is lifted before snapshot and the log are read; writes
            // past it fail as on a full disk.
            const FileSizeLimit limited{rlim_t(limit)};
            QVERIFY(limited.ok());
            done = run();
        }
        const QByteArray where = QByteArray("limit ") + QByteArray::number(limit) + " of " + QByteArray::number(size)
            + ":\n" + log.join('\n').toUtf8();
        QVERIFY2(!done, where.constData());
        const QMap<QString, QByteArray> after = snapshot(work);
        // Keys are compared first so that the message lists the files when one is stray or
        // missing; the next line then compares contents.
        QVERIFY2(after.keys() == earlier.keys(), (where + "\n" + after.keys().join(' ').toUtf8()).constData());
        QVERIFY2(after == earlier, where.constData());
    }

}

QTEST_MAIN(TestFaultsFiles)
#include "tst_faults_files.moc"
