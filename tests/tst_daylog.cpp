#include "model/daylog.h"
#include "app/startup.h"
#include "model/clock.h"
#include "support/sampleregister.h"
#include "support/sandboxenv.h"
#include "support/testwindow.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const QDate kDay(2024, 3, 5);
const char* const kWriterOption = "--day-log-writer";

// The lines a writer run writes: its tag, the line's number and a body of the
// tag's letter; every fourth line is longer than 4 KB.
std::string writerLine(char tag, int n)
{
    const int size = n % 4 == 0 ? 5000 + n : 30 + n % 50;
    return std::string(1, tag) + ':' + std::to_string(n) + ':' + std::string(size_t(size), tag);
}

// A run of the program as far as the day log goes: opens today's log as
// start-up does, writes lines 0-4, says "ready" on standard error and waits
// for a line on standard input; then writes lines 5-199 (through the day log,
// printf and the C++ stream in turn), says "done", waits for another line
// and writes line 200.
int dayLogWriter(char tag, bool append)
{
    Clock::setFixed(QDateTime(kDay, QTime(9, 0)));
    if (!openDayLog(append))
        return 2;
    const auto write = [tag](int n) {
        const std::string text = writerLine(tag, n);
        if (n % 3 == 0)
            DayLog::line(text);
        else if (n % 3 == 1)
            std::printf("%s\n", text.c_str());
        else
            std::cout << text << '\n';
    };
    const auto waitFor = [](const char* said) {
        std::fprintf(stderr, "%s\n", said);
        std::fflush(stderr);
        char buf[16];
        return std::fgets(buf, sizeof buf, stdin) != nullptr;
    };
    for (int n = 0; n < 5; ++n)
        write(n);
    if (!waitFor("ready"))
        return 3;
    for (int n = 5; n < 200; ++n)
        write(n);
    if (!waitFor("done"))
        return 3;
    write(200);
    return 0;
}

// The day log in dir as an earlier run of the day left it; `file` stays open
// on it.
QString earlierDayLog(const QTemporaryDir& dir, QFile& file)
{
    const QString log = dir.filePath(DayLog::fileNameFor(kDay));
    file.setFileName(log);
    if (!file.open(QIODevice::ReadWrite) || file.write("an earlier run's line\n") < 0 || !file.flush())
        qFatal("cannot write %s", qPrintable(log));
    return log;
}

QByteArray fileBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// A program started with its standard output closed, as some schedulers
// start their jobs.
class ClosedStdoutProcess : public QProcess
{
protected:
    void setupChildProcess() override { ::close(STDOUT_FILENO); }
};

} // namespace

class TestDayLog : public QObject
{
    Q_OBJECT

    void startWriter(QProcess& p, const QString& dir, char tag, bool append)
    {
        p.setWorkingDirectory(dir);
        p.setReadChannel(QProcess::StandardError); // its standard output is the day log
        p.start(QCoreApplication::applicationFilePath(),
                {kWriterOption, QString(QLatin1Char(tag)), append ? QStringLiteral("1") : QStringLiteral("0")});
        QVERIFY(p.waitForStarted());
    }
    // Waits until the writer says `word` on standard error.
    void waitForWord(QProcess& p, const QByteArray& word)
    {
        QByteArray said;
        while (!said.contains(word + '\n')) {
            QVERIFY2(p.waitForReadyRead(60000), said.constData());
            said += p.readAllStandardError();
        }
    }

private slots:
    void fileNameFollowsTheDay()
    {
        QCOMPARE(DayLog::fileNameFor(QDate(2024, 3, 5)), QStringLiteral("./L_2024_03_05.log"));
    }
    void sinkSeesEveryLine()
    {
        std::vector<std::string> seen;
        DayLog::setSink([&](const std::string& l) { seen.push_back(l); });
        DayLog::line("::exportK(void)");
        DayLog::line(QStringLiteral("Не найден"));
        DayLog::setSink({});
        QCOMPARE(seen.size(), size_t(2));
        QCOMPARE(QString::fromStdString(seen[1]), QStringLiteral("Не найден"));
    }
    void clockCanBePinned()
    {
        Clock::setFixed(QDateTime(QDate(2024, 8, 15), QTime(10, 0)));
        QCOMPARE(Clock::today(), QDate(2024, 8, 15));
        Clock::reset();
        QVERIFY(Clock::today().isValid());
    }

    // Each line, long or short, whether from the day log or printed by the C
    // library or the C++ stream, reaches standard output in one write (a
    // packet socket shows every write as a packet of its own).
    void eachLineIsOneWrite()
    {
        int pair[2];
        QCOMPARE(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
        std::fflush(stdout);
        const int saved = ::dup(STDOUT_FILENO);
        ::dup2(pair[0], STDOUT_FILENO);
        DayLog::bufferStdoutByLine();
        const std::string a(10000, 'a'), b(9000, 'b'), c(8000, 'c');
        DayLog::line(a);
        std::printf("%s\n", b.c_str());
        std::cout << c << '\n';
        DayLog::line("short");
        std::fflush(stdout);
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
        ::close(pair[0]);

        QStringList packets;
        static char buf[1 << 16];
        ssize_t n;
        while ((n = ::recv(pair[1], buf, sizeof buf, MSG_DONTWAIT)) > 0)
            packets << QString::fromLatin1(buf, int(n));
        ::close(pair[1]);
        const QStringList expected{QString::fromStdString(a + '\n'), QString::fromStdString(b + '\n'),
                                   QString::fromStdString(c + '\n'), QStringLiteral("short\n")};
        QCOMPARE(packets.size(), expected.size());
        QCOMPARE(packets, expected);
    }

    // A run that starts the day log afresh while another run writes it: the
    // second appends and says so; with "-applog" it appends as always. Both
    // runs' lines stay whole and in their order, none is lost, and the file
    // holds no hole. The first run, alone at its start, started afresh.
    void twoRunsWriteOneDayLog_data()
    {
        QTest::addColumn<bool>("secondAppends");
        QTest::newRow("second run without -applog") << false;
        QTest::newRow("second run with -applog") << true;
    }
    void twoRunsWriteOneDayLog()
    {
        QFETCH(bool, secondAppends);
        QTemporaryDir dir;
        QFile earlier;
        const QString log = earlierDayLog(dir, earlier);
        earlier.close();

        QProcess first, second;
        startWriter(first, dir.path(), 'A', false);
        waitForWord(first, "ready");
        startWriter(second, dir.path(), 'B', secondAppends);
        waitForWord(second, "ready");
        first.write("go\n");
        second.write("go\nlast\n");
        QVERIFY(second.waitForFinished(60000));
        QCOMPARE(second.exitCode(), 0);
        waitForWord(first, "done");
        first.write("last\n"); // one more line of the first run after all of the second's
        QVERIFY(first.waitForFinished(60000));
        QCOMPARE(first.exitCode(), 0);

        const QByteArray text = fileBytes(log);
        QVERIFY2(!text.contains('\0'), "the day log holds NUL bytes");
        QVERIFY(text.endsWith('\n'));
        const QList<QByteArray> lines = text.left(text.size() - 1).split('\n');
        QCOMPARE(lines.first(), QByteArray::fromStdString(writerLine('A', 0)));

        int next[2] = {0, 0};
        QList<QByteArray> others;
        int firstOfB = -1;
        for (int i = 0; i < lines.size(); ++i) {
            const QByteArray& l = lines.at(i);
            const int w = l.startsWith("A:") ? 0 : l.startsWith("B:") ? 1 : -1;
            if (w < 0) {
                others << l;
                continue;
            }
            if (w == 1 && firstOfB < 0)
                firstOfB = i;
            const char tag = w == 0 ? 'A' : 'B';
            QVERIFY2(l == QByteArray::fromStdString(writerLine(tag, next[w])),
                     qPrintable(QStringLiteral("line %1 is not line %2 of run %3 (%4 bytes)")
                                    .arg(i + 1)
                                    .arg(next[w])
                                    .arg(QLatin1Char(tag))
                                    .arg(l.size())));
            ++next[w];
        }
        QCOMPARE(next[0], 201);
        QCOMPARE(next[1], 201);
        if (secondAppends) {
            QCOMPARE(others, QList<QByteArray>());
        } else {
            QCOMPARE(others, QList<QByteArray>{kAppendingToAnotherRunsLog});
            QVERIFY(lines.indexOf(kAppendingToAnotherRunsLog) < firstOfB);
        }
    }

    // A run alone starts the day log afresh, also when something other than
    // the program (a clerk's viewer) has the file open.
    void aRunAloneStartsTheLogAfresh()
    {
        QTemporaryDir dir;
        QFile viewer;
        const QString log = earlierDayLog(dir, viewer);

        QProcess run;
        startWriter(run, dir.path(), 'C', false);
        run.write("go\nlast\n");
        QVERIFY(run.waitForFinished(60000));
        QCOMPARE(run.exitCode(), 0);
        std::string expected;
        for (int n = 0; n <= 200; ++n)
            expected += writerLine('C', n) + '\n';
        QCOMPARE(fileBytes(log), QByteArray::fromStdString(expected));
    }

    // Started with standard output closed, the program writes its lines to
    // the day log and nothing else goes there: the descriptor it opened first
    // (Qt's event-loop wake-up) must not be the one the log replaces, or the
    // register's wake-ups land in the log as binary bytes.
    void startedWithStandardOutputClosed()
    {
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("bin")));
        const QString program = dir.filePath(QStringLiteral("bin/regtools-sandbox"));
        QVERIFY(QFile::copy(QStringLiteral(REGTOOLS_BUILD_DIR "/regtools-sandbox"), program));
        QFile config(dir.filePath(QStringLiteral("bin/config.ini")));
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write("[%General]\nServerSMEV=srz-server\nUser=clerk\npwd="
                     + TestWindow::savedPassword("clerk", "secret").toLatin1() + "\n");
        config.close();
        // Made here: the sandbox making it would fill the closed descriptor
        // (SQLite puts /dev/null there), which the program itself does not.
        const QString registerFile = dir.filePath(QStringLiteral("srz.sqlite"));
        QVERIFY(SampleRegister::createRegister(registerFile, kDay));

        ClosedStdoutProcess run;
        run.setProcessEnvironment(sandboxEnvironment(dir.path(), kDay, registerFile));
        run.setWorkingDirectory(dir.path());
        run.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        run.start(program, {"-identy", "0", "-N", "1"});
        QVERIFY(run.waitForFinished(60000));
        QCOMPARE(run.exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.exitCode(), 1);

        const QByteArray text = fileBytes(dir.filePath(DayLog::fileNameFor(kDay)));
        QVERIFY2(!text.contains('\0'), text.toHex().left(64).constData());
        QVERIFY2(text.contains("\nIdentification using MEVRA:\n") && text.endsWith("\nNot found.\n"), text.constData());
    }
};

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], kWriterOption) == 0)
        return dayLogWriter(argv[2][0], std::strcmp(argv[3], "1") == 0);
    QCoreApplication app(argc, argv);
    TestDayLog test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_daylog.moc"
