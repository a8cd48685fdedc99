// The DN split and the DN statistics on one large file, against their bare
// baseline and against the same jobs with the reader they had before the
// file was read strictly (QDomDocument's own parser), in one run:
//
//   bench_dnprof [persons] [rounds]      (defaults 50000 and 3)
//
// It makes a register of the given number of persons spread over four
// insurers (served by the SQL Server substitute over SQLite) and a DN file
// that lists them all. Each job then runs in a process of its own, so that
// its peak memory is its own and no job finds the heap another one grew; the
// jobs take turns round after round (the statistics and the bare parse ten
// times at least, as their times vary most), and the best of each counts:
//   (a) baseline: parse the file into a document, one run of a prepared
//       lookup per person with its policy number bound, and writing two files
//       of the sizes that the split writes;
//   (b) the split of ./DN as the window runs it (logging included, into
//       /dev/null);
//   (c) the DN statistics of ./DN, and as its baseline the bare parse; these
//       two are compared by the processor time they take, which a busy
//       machine disturbs less than the time on the clock;
//   (d) the split and the statistics read with QDomDocument's own parser,
//       for their peak memory.
// Prints the figures and their ratios, and each job's peak memory.

#include "exchange/dnprof.h"
#include "model/daylog.h"
#include "support/sampleregister.h"
#include "support/sqlsubstitute.h"

#include <QCoreApplication>
#include <QDir>
#include <QDomDocument>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QVariant>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <map>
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

double cpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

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


// What a job's process reports: the time on the clock, the processor time,
// its peak resident memory and a number that shows the work was done.
struct Figures {
    double wall = 0, cpu = 0;
    long peakKb = 0;
    long long result = 0;
};

bool openRegister(const QString& registerPath, QSqlDatabase* db)
{
    SqlSubstitute::install();
    SqlSubstitute::setDatabaseFile(QStringLiteral("SRZ"), registerPath);
    SqlSubstitute::setRecording(false);
    *db = QSqlDatabase::addDatabase(QStringLiteral("QODBC"), QStringLiteral("SMEV"));
    db->setDatabaseName(QStringLiteral("DRIVER={SQL Server};SERVER=bench;DATABASE=SRZ;UID=u;PWD=p"));
    if (!db->open()) {
        std::fprintf(stderr, "cannot open the register substitute\n");
        return false;
    }
    return true;
}

// The document as QDomDocument's own parser reads it: the reader the jobs
// had before.
QDomDocument parsedBefore(const QString& path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    QDomDocument doc;
    doc.setContent(f.readAll());
    return doc;
}

// One job, in the folder that holds ./DN and the register.
int runJob(const QString& job, int persons)
{
    QSqlDatabase db;
    const bool needsRegister = job == "baseline" || job == "split" || job == "split-before";
    if (needsRegister && !openRegister(QDir::current().filePath(QStringLiteral("srz.sqlite")), &db))
        return 1;
    const QString input = QStringLiteral("DN/DN1.xml");
    Figures f;
    QElapsedTimer t;
    t.start();
    const double cpu0 = cpuSeconds();
    {
        Quiet quiet;
        if (job == "baseline") {
            const QDomDocument doc = parsedBefore(input);
            QSqlQuery q(db);
            q.setForwardOnly(true);
            q.prepare(QStringLiteral("select * from dbo.people where (NPOL= ? )"));
            for (int i = 0; i < persons; ++i) {
                q.bindValue(0, policy(i));
                q.exec();
                if (q.next())
                    f.result += q.value(0).toString().size();
                q.finish();
            }
            for (const char* name : {"alpha", "sogaz"}) {
                const qint64 size = QFileInfo(QStringLiteral("DN/OUT/DN1_%1.xml").arg(QLatin1String(name))).size();
                QFile o(QStringLiteral("DN/OUT/base_%1.xml").arg(QLatin1String(name)));
                o.open(QIODevice::WriteOnly);
                o.write(QByteArray(int(size), 'x'));
            }
        } else if (job == "split") {
            DnProf::InsurerLookup lookup(db);
            const DnProf::Outcome outcome = DnProf::splitFolder(
                DnProf::Kind::DN, [&lookup](const std::string& p) { return lookup.find(p); }, DnProf::Hooks());
            f.result = outcome.parsed;
        } else if (job == "split-before") {
            DnProf::InsurerLookup lookup(db);
            QDomDocument doc = parsedBefore(input);
            DnProf::Split split;
            QString error;
            DnProf::splitDocument(
                doc, [&lookup](const std::string& p) { return lookup.find(p); }, true, {}, split, &error, nullptr);
            doc = QDomDocument();
            f.result = DnProf::saveSplit(QStringLiteral("DN/OUT/before_alpha.xml"), split.alpha,
                                         QStringLiteral("DN/OUT/before_sogaz.xml"), split.sogaz, &error);
        } else if (job == "bare") {
            f.result = parsedBefore(input).documentElement().childNodes().size();
        } else if (job == "stat") {
            f.result = static_cast<long long>(DnProf::statFolder(DnProf::Hooks()).records.size());
        } else if (job == "stat-before") {
            DnProf::DnStatistics statistics;
            statistics.addDocument(parsedBefore(input), {});
            QString error;
            DnProf::saveStatCsv(QStringLiteral("DN_Stat_before.csv"), statistics.records(), &error);
            f.result = static_cast<long long>(statistics.records().size());
        } else {
            std::fprintf(stderr, "unknown job %s\n", qPrintable(job));
            return 1;
        }
    }
    f.wall = seconds(t);
    f.cpu = cpuSeconds() - cpu0;
    f.peakKb = peakKb();
    std::printf("%.6f %.6f %ld %lld\n", f.wall, f.cpu, f.peakKb, f.result);
    return 0;
}

bool runChild(const QString& program, const QString& folder, const QString& job, int persons, Figures* f)
{
    QProcess p;
    p.setWorkingDirectory(folder);
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(program, {QStringLiteral("--job"), job, QString::number(persons)});
    if (!p.waitForFinished(-1) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        std::fprintf(stderr, "the job %s failed\n", qPrintable(job));
        return false;
    }
    const QList<QByteArray> parts = p.readAllStandardOutput().trimmed().split(' ');
    if (parts.size() != 4)
        return false;
    f->wall = parts[0].toDouble();
    f->cpu = parts[1].toDouble();
    f->peakKb = parts[2].toLong();
    f->result = parts[3].toLongLong();
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc > 3 && QByteArray(argv[1]) == "--job")
        return runJob(QString::fromLatin1(argv[2]), std::max(1, std::atoi(argv[3])));

    const int persons = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;

    QTemporaryDir dir;
    if (!dir.isValid() || !QDir::setCurrent(dir.path()))
        return 1;
    if (!makeRegister(dir.filePath(QStringLiteral("srz.sqlite")), persons))
        return 1;
    qint64 inputSize = 0;
    {
        const QByteArray input = dnFile(persons);
        inputSize = input.size();
        QDir().mkpath(QStringLiteral("DN/OUT"));
        QFile f(QStringLiteral("DN/DN1.xml"));
        if (!f.open(QIODevice::WriteOnly) || f.write(input) != input.size())
            return 1;
    }

    // The split runs first: the baseline writes files of its outputs' sizes.
    // The statistics and the bare parse take a second or two each and a busy
    // machine moves such a time by a third from one process to the next, so
    // they take turns many times more, and each counts by its best.
    const QStringList jobs = {"split", "baseline", "split-before", "stat-before"};
    const int pairs = std::max(10, 3 * rounds);
    std::map<QString, Figures> best;
    const QString program = QCoreApplication::applicationFilePath();
    const auto run = [&](const QString& job) {
        Figures f;
        if (!runChild(program, dir.path(), job, persons, &f))
            return false;
        auto found = best.find(job);
        if (found == best.end()) {
            best.emplace(job, f);
            return true;
        }
        found->second.wall = std::min(found->second.wall, f.wall);
        found->second.cpu = std::min(found->second.cpu, f.cpu);
        found->second.peakKb = std::max(found->second.peakKb, f.peakKb);
        return true;
    };
    for (int r = 0; r < rounds; ++r)
        for (const QString& job : jobs)
            if (!run(job))
                return 1;
    for (int r = 0; r < pairs; ++r)
        if (!run(QStringLiteral("bare")) || !run(QStringLiteral("stat")))
            return 1;
    const auto mb = [](long kb) { return kb / 1024.0; };
    const qint64 alphaSize = QFileInfo(QStringLiteral("DN/OUT/DN1_alpha.xml")).size();
    const qint64 sogazSize = QFileInfo(QStringLiteral("DN/OUT/DN1_sogaz.xml")).size();
    const Figures &base = best["baseline"], &split = best["split"], &bare = best["bare"], &stat = best["stat"],
                  &splitBefore = best["split-before"], &statBefore = best["stat-before"];
    std::printf("persons %d, file %.1f MB, rounds %d, statistics and bare parse %d times each (every job in a "
                "process of its own, best of each)\n",
                persons, inputSize / 1e6, rounds, pairs);
    std::printf("split: files parsed %lld, alpha %lld bytes, sogaz %lld bytes\n", split.result, alphaSize, sogazSize);
    std::printf("(a) baseline: parse + prepared lookups + two writes  %.3f s\n", base.wall);
    std::printf("(b) split of ./DN                                     %.3f s   ratio b/a %.2f\n", split.wall,
                split.wall / base.wall);
    std::printf("bare parse                                            %.3f s, processor %.3f s\n", bare.wall,
                bare.cpu);
    std::printf("DN statistics (%lld lines)                            %.3f s, processor %.3f s   "
                "ratio to bare parse %.2f (processor time)\n",
                stat.result, stat.wall, stat.cpu, stat.cpu / bare.cpu);
    std::printf("peak memory: split %.0f MB, with the reader before %.0f MB, ratio %.2f\n", mb(split.peakKb),
                mb(splitBefore.peakKb), double(split.peakKb) / splitBefore.peakKb);
    std::printf("peak memory: statistics %.0f MB, with the reader before %.0f MB, ratio %.2f\n", mb(stat.peakKb),
                mb(statBefore.peakKb), double(stat.peakKb) / statBefore.peakKb);
    std::printf("peak memory: bare parse %.0f MB, baseline %.0f MB\n", mb(bare.peakKb), mb(base.peakKb));
    return 0;
}
