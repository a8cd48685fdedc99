// The DN split and the DN statistics on one large file, against their bare
// baseline, in one run:
//
//   bench_dnprof [persons] [rounds]      (defaults 50000 and 3)
//
// It makes a register of the given number of persons spread over four
// insurers (served by the SQL Server substitute over SQLite) and a DN file
// that lists them all, then times, best of the rounds:
//   (a) baseline: parse the file into a document, one run of a prepared
//       lookup per person with its policy number bound, and writing two files
//       of the sizes that the split writes;
//   (b) the split of ./DN as the window runs it (logging included, into
//       /dev/null);
//   (c) the DN statistics of ./DN, and as its baseline the bare parse.
// Prints both figures and their ratio, and the peak memory of the process.

#include "exchange/dnprof.h"
#include "model/daylog.h"
#include "support/sampleregister.h"
#include "support/sqlsubstitute.h"

#include <QCoreApplication>
#include <QDir>
#include <QDomDocument>
#include <QElapsedTimer>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QVariant>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

const int kInsurers[] = {97007, 97009, 97002, 97005};

QString policy(int i) { return QStringLiteral("P%1").arg(i, 9, 10, QLatin1Char('0')); }

bool makeRegister(const QString& path, int persons)
{
    QString error;
    if (!SampleRegister::createEmptyRegister(path, &error)) {
        std::fprintf(stderr, "register: %s\n", qPrintable(error));
        return false;
    }
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("fill"));
        db.setDatabaseName(path);
        if (!db.open())
            return false;
        db.transaction();
        QSqlQuery q(db);
        q.prepare(QStringLiteral("INSERT INTO people (ID, FAM, IM, DR, NPOL, ENP, Q, DBEG) VALUES "
                                 "(?, 'ФАМИЛИЯ', 'ИМЯ', '1980-01-01', ?, ?, ?, '2015-01-01')"));
        for (int i = 0; i < persons; ++i) {
            q.addBindValue(i + 1);
            q.addBindValue(policy(i));
            q.addBindValue(QStringLiteral("97%1").arg(i, 14, 10, QLatin1Char('0')));
            q.addBindValue(kInsurers[i % 4]);
            if (!q.exec()) {
                std::fprintf(stderr, "insert failed\n");
                return false;
            }
        }
        db.commit();
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("fill"));
    return true;
}

QByteArray dnFile(int persons)
{
    QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ZL_LIST>\n <ZGLV>\n  <VERSION>1.0</VERSION>\n"
                     "  <DATA>2024-06-14</DATA>\n  <ZAP>" +
                     QByteArray::number(persons) + "</ZAP>\n  <CODE_MO>970001</CODE_MO>\n </ZGLV>\n";
    for (int i = 0; i < persons; ++i) {
        xml += " <PERS>\n  <ID_PAC>" + QByteArray::number(i) + "</ID_PAC>\n  <VPOLIS>3</VPOLIS>\n  <NPOLIS>" +
               policy(i).toLatin1() +
               "</NPOLIS>\n  <FAM>ФАМИЛИЯ</FAM>\n  <IM>ИМЯ</IM>\n  <OT>ОТЧЕСТВО</OT>\n  <DR>1980-01-01</DR>\n"
               "  <DISP>\n   <DS>I1" +
               QByteArray::number(i % 10) + "</DS>\n   <PRVS>76</PRVS>\n  </DISP>\n  <DISP>\n   <DS>E11</DS>\n"
               "   <PRVS>" +
               QByteArray::number(i % 7) + "</PRVS>\n  </DISP>\n </PERS>\n";
    }
    return xml + "</ZL_LIST>\n";
}

double seconds(const QElapsedTimer& t) { return double(t.nsecsElapsed()) / 1e9; }

long peakKb()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

// The day log goes to /dev/null while the work runs; the figures to stdout.
class Quiet
{
public:
    Quiet()
    {
        std::fflush(stdout);
        m_saved = dup(1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    }
    ~Quiet()
    {
        std::fflush(stdout);
        dup2(m_saved, 1);
        close(m_saved);
    }

private:
    int m_saved;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int persons = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;

    QTemporaryDir dir;
    if (!dir.isValid() || !QDir::setCurrent(dir.path()))
        return 1;
    const QString registerPath = dir.filePath(QStringLiteral("srz.sqlite"));
    if (!makeRegister(registerPath, persons))
        return 1;
    SqlSubstitute::install();
    SqlSubstitute::setDatabaseFile(QStringLiteral("SRZ"), registerPath);
    SqlSubstitute::setRecording(false);
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QODBC"), QStringLiteral("SMEV"));
    db.setDatabaseName(QStringLiteral("DRIVER={SQL Server};SERVER=bench;DATABASE=SRZ;UID=u;PWD=p"));
    if (!db.open()) {
        std::fprintf(stderr, "cannot open the register substitute\n");
        return 1;
    }

    const QByteArray input = dnFile(persons);
    QDir().mkpath(QStringLiteral("DN/OUT"));
    {
        QFile f(QStringLiteral("DN/DN1.xml"));
        if (!f.open(QIODevice::WriteOnly) || f.write(input) != input.size())
            return 1;
    }

    double best[4] = {1e9, 1e9, 1e9, 1e9};
    DnProf::Outcome outcome;
    qint64 alphaSize = 0, sogazSize = 0;
    std::size_t statRecords = 0;
    long long checksum = 0;
    for (int r = 0; r < rounds; ++r) {
        // (b) the split.
        {
            Quiet quiet;
            QElapsedTimer t;
            t.start();
            DnProf::InsurerLookup lookup(db);
            outcome = DnProf::splitFolder(
                DnProf::Kind::DN, [&lookup](const std::string& p) { return lookup.find(p); }, DnProf::Hooks());
            best[1] = std::min(best[1], seconds(t));
        }
        alphaSize = QFileInfo(QStringLiteral("DN/OUT/DN1_alpha.xml")).size();
        sogazSize = QFileInfo(QStringLiteral("DN/OUT/DN1_sogaz.xml")).size();

        // (a) the baseline.
        {
            QElapsedTimer t;
            t.start();
            QFile f(QStringLiteral("DN/DN1.xml"));
            f.open(QIODevice::ReadOnly);
            QDomDocument doc;
            doc.setContent(f.readAll());
            QSqlQuery q(db);
            q.setForwardOnly(true);
            q.prepare(QStringLiteral("select * from dbo.people where (NPOL= ? )"));
            for (int i = 0; i < persons; ++i) {
                q.bindValue(0, policy(i));
                q.exec();
                if (q.next())
                    checksum += q.value(0).toString().size();
                q.finish();
            }
            for (const auto& out : {std::make_pair("DN/OUT/base_alpha.xml", alphaSize),
                                    std::make_pair("DN/OUT/base_sogaz.xml", sogazSize)}) {
                QFile o(QString::fromLatin1(out.first));
                o.open(QIODevice::WriteOnly);
                o.write(QByteArray(int(out.second), 'x'));
            }
            best[0] = std::min(best[0], seconds(t));
        }

        // (c) the bare parse, then the statistics.
        {
            QElapsedTimer t;
            t.start();
            QFile f(QStringLiteral("DN/DN1.xml"));
            f.open(QIODevice::ReadOnly);
            QDomDocument doc;
            doc.setContent(f.readAll());
            checksum += doc.documentElement().childNodes().size();
            best[2] = std::min(best[2], seconds(t));
        }
        {
            Quiet quiet;
            QElapsedTimer t;
            t.start();
            const DnProf::StatOutcome stat = DnProf::statFolder(DnProf::Hooks());
            statRecords = stat.records.size();
            best[3] = std::min(best[3], seconds(t));
        }
    }

    std::printf("persons %d, file %.1f MB, rounds %d (best of each)\n", persons, input.size() / 1e6, rounds);
    std::printf("split: files parsed %d, alpha %lld bytes, sogaz %lld bytes\n", outcome.parsed, alphaSize, sogazSize);
    std::printf("(a) baseline: parse + prepared lookups + two writes  %.3f s\n", best[0]);
    std::printf("(b) split of ./DN                                     %.3f s   ratio b/a %.2f\n", best[1],
                best[1] / best[0]);
    std::printf("bare parse                                            %.3f s\n", best[2]);
    std::printf("DN statistics (%zu lines)                             %.3f s   ratio to bare parse %.2f\n",
                statRecords, best[3], best[3] / best[2]);
    std::printf("peak memory %ld kB (checksum %lld)\n", peakKb(), checksum);
    return 0;
}
