// The sample reference of medical organisations that the sandbox uses
// (tests/data/F032.xml) names every organisation of the sample register.

#include "model/nsireader.h"
#include "support/sampleregister.h"

#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

// The sample reference is read once, then every organisation code that a freshly built sample
// register refers to must have a name in it.
class TestSandboxData : public QObject
{
    Q_OBJECT

private slots:
    void sampleF032NamesTheRegistersOrganisations()
    {
        QFile file(QStringLiteral(REGTOOLS_TEST_DATA "/F032.xml"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        std::map<int, std::string> names;
        // readNsiNames fills names keyed by organisation code. Requiring complete with zero
        // skipped means the whole file parsed and no record was dropped.
        const NsiReadResult read = readNsiNames(file, nsiF032(), names);
        QVERIFY(read.complete);
        QCOMPARE(read.skipped, 0);

        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("srz.db"));
        QString error;
        QVERIFY2(SampleRegister::createRegister(path, QDate(2025, 1, 6), &error), qPrintable(error));
        QStringList codes;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("sample"));
            db.setDatabaseName(path);
            QVERIFY(db.open());
            QSqlQuery q(db);
            // Each union drops duplicates, so each code used by the organisation table, the
            // attachment history or a person appears once.
            QVERIFY(q.exec(QStringLiteral("select CODE from LPU union select LPU from HISTLPU union "
                                          "select LPU from people where LPU is not null")));
            while (q.next())
                codes << q.value(0).toString();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("sample"));
        // Requiring at least four codes keeps the loop below from passing on a register that
        // returned nothing.
        QVERIFY(codes.size() >= 4);
        for (const QString& code : codes)
            QVERIFY2(!names[code.toInt()].empty(), qPrintable(code));
        QCOMPARE(names[970001], std::string("ГБУЗ ГОРОДСКАЯ ПОЛИКЛИНИКА №1"));
    }
};

QTEST_MAIN(TestSandboxData)
#include "tst_sandboxdata.moc"
