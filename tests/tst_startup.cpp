/*
 * Tests how regtools starts from its command line, in two ways. parseOptions and parseIdentyKind
 * are called directly with data-driven argument lists, and each resulting Options field and every
 * message on the error stream is compared. The day log tests run in this process: they fix the
 * Clock, change the current folder and point descriptors 1 and 2 at files, then put the clock and
 * folder back. The program tests start the built binary through run() in a temporary folder and
 * check its exit code, standard error and the one day log it leaves there. Options::federal is
 * checked on its own against a list of source strings.
 */
#include "model/daylog.h"
#include "app/startup.h"
#include "model/clock.h"
#include "support/fdredirect.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <climits>
#include <cstdio>
#include <sstream>

// Registers Options with Qt's meta-type system so that QTest::addColumn<Options> in parse_data and
// QFETCH in parse can carry whole Options values through the data table.
Q_DECLARE_METATYPE(Options)

namespace {

// Builds an argv-like vector for parseOptions. Element 0 stands for the program name and the given
// arguments follow in order, so an empty list yields just {"regtools"}.
std::vector<std::string> argv0(const QStringList& rest)
{
    std::vector<std::string> args{"regtools"};
    for (const QString& a : rest)
        args.push_back(a.toStdString());
    return args;
}

// Returns "<missing>" rather than an empty string when the file cannot be opened. A comparison
// with an expected empty text, as for terminal.txt, therefore fails on an absent file instead of
// passing.
QString readAll(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("<missing>");
    return QString::fromUtf8(f.readAll());
}

// A failing QVERIFY here returns only from this helper and the calling test goes on, but the
// failure is already recorded. Truncate makes the file hold exactly data.
void writeFile(const QString& path, const QByteArray& data)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}

} // namespace

class TestStartup : public QObject
{
    Q_OBJECT

private:
    // Path of the built program, taken from the REGTOOLS_BUILD_DIR macro that the build passes in.
    QString program() const { return QStringLiteral(REGTOOLS_BUILD_DIR "/regtools"); }

    // Runs the program in dir; returns the exit code (-1 when it crashed).
    // headless: no platform chosen, DISPLAY as given (unset when empty).
    int run(const QString& dir, const QStringList& args, QByteArray* err = nullptr, bool headless = false,
            const QString& display = QString())
    {
        QProcess p;
        p.setWorkingDirectory(dir);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // HOME and the working folder are both the temporary folder, and USER and LC_ALL get fixed
        // values, so the child's environment does not depend on who runs the tests.
        env.insert(QStringLiteral("HOME"), dir);
        env.insert(QStringLiteral("USER"), QStringLiteral("clerk"));
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        if (headless) {
            env.remove(QStringLiteral("QT_QPA_PLATFORM"));
            env.remove(QStringLiteral("DISPLAY"));
            env.remove(QStringLiteral("WAYLAND_DISPLAY"));
            if (!display.isEmpty())
                env.insert(QStringLiteral("DISPLAY"), display);
        } else {
            // Outside headless mode the offscreen platform lets a windowed start run without any
            // display.
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        }
        p.setProcessEnvironment(env);
        p.start(program(), args);
        // A child still running after 60 s is killed and reported as -2. This keeps it apart from
        // -1 for a crash and from the program's own exit codes.
        if (!p.waitForFinished(60000)) {
            p.kill();
            p.waitForFinished();
            return -2;
        }
        if (err)
            *err = p.readAllStandardError();
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }

    // Returns the full path of the single L_*.log file in dir. With none or more than one it
    // returns an empty string, and readAll on that gives "<missing>", so the checks that follow
    // fail.
    QString onlyLog(const QString& dir)
    {
        const QStringList logs = QDir(dir).entryList({QStringLiteral("L_*.log")}, QDir::Files);
        return logs.size() == 1 ? dir + QLatin1Char('/') + logs.first() : QString();
    }

private slots:
    void parse_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<Options>("expected");
        QTest::addColumn<int>("missingMessages");

        // Each row gives the arguments, the Options expected and how many missing-value messages
        // parseOptions must write; missing defaults to 0.
        auto row = [](const char* name, QStringList args, Options o, int missing = 0) {
            QTest::newRow(name) << args << o << missing;
        };
        // A default-constructed Options stands for a plain windowed start with no flag set.
        Options o;
        row("no arguments: windowed", {}, o);

        o = Options();
        o.appendLog = true;
        row("-applog alone", {"-applog"}, o);

        o = Options();
        o.batch = true;
        row("-miac", {"-miac"}, o);
        row("-processattach", {"-processattach"}, o);

        o = Options();
        o.console = true;
        // -profdn as the last argument still turns console on, but not profdnJob, and it writes
        // one missing-value message.
        row("-profdn last: message, console only", {"-profdn"}, o, 1);

        o = Options();
        o.console = o.profdnJob = true;
        row("-profdn with a following argument", {"-profdn", "x"}, o);

        o = Options();
        o.batch = o.console = o.profdnJob = true;
        row("-miac with -profdn", {"-miac", "-profdn", "x"}, o);

        o = Options();
        o.identifier = "-applog";
        o.appendLog = true;
        row("-N takes -applog, which also turns append on", {"-N", "-applog"}, o);

        o = Options();
        o.identifier = "-f";
        o.resultFile = "out.txt";
        // The value that -N takes is also read again as an argument in its own right, so -f then
        // takes out.txt.
        row("-N takes -f, which then takes out.txt", {"-N", "-f", "out.txt"}, o);

        o = Options();
        o.identifier = "-f";
        row("-N takes -f, which then has no value", {"-N", "-f"}, o, 1);

        o = Options();
        o.console = o.fullKJob = true;
        // Only the exact lower-case "full" sets fullKJob, as the next row with "Full" shows; any
        // -K sets console.
        o.date = "2024-01-01";
        row("-K full -D", {"-K", "full", "-D", "2024-01-01"}, o);

        o = Options();
        o.console = true;
        row("-K other value", {"-K", "Full"}, o);
        row("-K last", {"-K"}, o, 1);
        // -identy with no value leaves identyKind at its default of 0 but still sets console.
        row("-identy last keeps kind 0", {"-identy"}, o, 1);

        o = Options();
        o.console = true;
        // Unlike with -N, the value after -K is not read again as an option here, so profdnJob
        // stays false.
        row("-K consumes -profdn", {"-K", "-profdn", "x"}, o);

        o = Options();
        o.console = true;
        o.identyKind = 2;
        row("-identy last keeps the earlier kind", {"-identy", "2", "-identy"}, o, 1);

        o = Options();
        o.console = true;
        o.identyKind = 3;
        o.surname = "Иванов";
        o.firstName = "Иван";
        o.patronymic = "Иванович";
        o.date = "1980-02-03";
        o.source = "FERZL";
        o.resultFile = "res.txt";
        row("identification by name",
            {"-identy", "3", "-F", "Иванов", "-I", "Иван", "-O", "Иванович", "-D", "1980-02-03", "-s", "FERZL",
             "-f", "res.txt"},
            o);

        o = Options();
        o.identifier = "b";
        row("a later value replaces an earlier one", {"-N", "a", "-N", "b"}, o);

        o = Options();
        // Options match exactly: "--N" and lower-case "-n" are not -N, and all four arguments
        // leave the defaults.
        row("unknown arguments are ignored", {"foo", "-x", "--N", "-n"}, o);

        o = Options();
        // These options, when last, set neither console nor any field, and each gives one
        // missing-value message.
        row("-F, -I, -O, -D, -s, -f last", {"-F"}, o, 1);
        row("-I last", {"-I"}, o, 1);
        row("-O last", {"-O"}, o, 1);
        row("-D last", {"-D"}, o, 1);
        row("-s last", {"-s"}, o, 1);
        row("-f last", {"-f"}, o, 1);
    }

    void parse()
    {
        QFETCH(QStringList, args);
        QFETCH(Options, expected);
        QFETCH(int, missingMessages);

        // err collects parseOptions' messages. Comparing the whole string checks both their count
        // and that nothing else was written.
        std::ostringstream err;
        const Options o = parseOptions(argv0(args), err);
        // The fields are compared one by one, so Options needs no equality operator and a failure
        // names the field that differs.
        QCOMPARE(o.batch, expected.batch);
        QCOMPARE(o.profdnJob, expected.profdnJob);
        QCOMPARE(o.fullKJob, expected.fullKJob);
        QCOMPARE(o.console, expected.console);
        QCOMPARE(o.appendLog, expected.appendLog);
        QCOMPARE(o.identyKind, expected.identyKind);
        QCOMPARE(o.identifier, expected.identifier);
        QCOMPARE(o.surname, expected.surname);
        QCOMPARE(o.firstName, expected.firstName);
        QCOMPARE(o.patronymic, expected.patronymic);
        QCOMPARE(o.date, expected.date);
        QCOMPARE(o.source, expected.source);
        QCOMPARE(o.resultFile, expected.resultFile);

        std::string messages;
        // Every missing value gives the same newline-terminated message, so missingMessages copies
        // of it make the expected text.
        for (int i = 0; i < missingMessages; ++i)
            messages += "--destination option requires one argument.\n";
        QCOMPARE(err.str(), messages);
    }

    void identyKind_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("kind");
        // The rows pin the conversion down: an optional leading blank and sign, then leading
        // digits only. No digits gives 0, and values past the int range saturate, e.g.
        // "99999999999" gives INT_MAX.
        QTest::newRow("digit") << "3" << 3;
        QTest::newRow("negative") << "-2" << -2;
        QTest::newRow("plus sign") << "+4" << 4;
        QTest::newRow("leading digits only") << "12abc" << 12;
        QTest::newRow("no digits") << "abc" << 0;
        QTest::newRow("sign without digits") << "-" << 0;
        QTest::newRow("empty") << "" << 0;
        QTest::newRow("leading blank") << " 5" << 5;
        QTest::newRow("too large") << "99999999999" << INT_MAX;
        QTest::newRow("too small") << "-99999999999" << INT_MIN;
    }

    void identyKind()
    {
        QFETCH(QString, text);
        QFETCH(int, kind);
        QCOMPARE(parseIdentyKind(text.toStdString()), kind);
        std::ostringstream err;
        // The same text after -identy must give the same kind as parseIdentyKind, for every row.
        QCOMPARE(parseOptions(argv0({"-identy", text}), err).identyKind, kind);
    }

    void federalSource_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<bool>("federal");
        // Only "FERZL", "ferzl" and "1" count as federal. "Ferzl", " 1" and "11" do not, so the
        // match is neither case-insensitive nor numeric.
        for (const char* s : {"FERZL", "ferzl", "1"})
            QTest::newRow(s) << s << true;
        for (const char* s : {"", "Ferzl", "0", "11", "MEVRA", " 1"})
            QTest::newRow(*s ? s : "empty") << s << false;
    }

    void federalSource()
    {
        QFETCH(QString, source);
        QFETCH(bool, federal);
        Options o;
        o.source = source.toStdString();
        QCOMPARE(o.federal(), federal);
    }

    // The day log is opened on standard output: truncated, or appended to.
    void dayLogTruncatesOrAppends()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString old = QDir::currentPath();
        // The test expects the log in the current folder, named after the clock's date: 2024-03-05
        // gives L_2024_03_05.log.
        QDir::setCurrent(dir.path());
        Clock::setFixed(QDateTime(QDate(2024, 3, 5), QTime(23, 59)));
        const QString log = dir.filePath(QStringLiteral("L_2024_03_05.log"));
        // An existing log stands for an earlier run; append keeps its line and truncate drops it.
        writeFile(log, "yesterday's run\n");

        {
            // FdRedirect points descriptor 1 at terminal.txt before openDayLog runs. The empty
            // terminal.txt read at the end shows that the DayLog lines reached the log, not that
            // file.
            FdRedirect keep(1, dir.filePath(QStringLiteral("terminal.txt")));
            QVERIFY(openDayLog(true));
            DayLog::line("appended");
        }
        QCOMPARE(readAll(log), QStringLiteral("yesterday's run\nappended\n"));

        {
            FdRedirect keep(1, dir.filePath(QStringLiteral("terminal.txt")));
            QVERIFY(openDayLog(false));
            DayLog::line("fresh");
        }
        QCOMPARE(readAll(log), QStringLiteral("fresh\n"));
        // terminal.txt must exist and be empty, since readAll gives "<missing>" for an absent
        // file.
        QCOMPARE(readAll(dir.filePath(QStringLiteral("terminal.txt"))), QString());

        // The fixed clock and the current folder are process-wide, so they are put back for the
        // tests that follow.
        Clock::reset();
        QDir::setCurrent(old);
    }

    // A day log that cannot be opened is said on standard error, and
    // standard output stays where it was.
    void dayLogThatCannotBeOpened()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString old = QDir::currentPath();
        QDir::setCurrent(dir.path());
        Clock::setFixed(QDateTime(QDate(2024, 3, 5), QTime(8, 0)));
        // A folder with the log's name makes opening the log as a file fail.
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("L_2024_03_05.log"))); // a folder in its way

        {
            FdRedirect out(1, dir.filePath(QStringLiteral("terminal.txt")));
            FdRedirect err(2, dir.filePath(QStringLiteral("stderr.txt")));
            // openDayLog reports the failure by returning false. DayLog::line then still writes to
            // the standard output that FdRedirect set up.
            QVERIFY(!openDayLog(false));
            DayLog::line("still on the terminal");
        }
        QCOMPARE(readAll(dir.filePath(QStringLiteral("terminal.txt"))), QStringLiteral("still on the terminal\n"));
        QVERIFY(readAll(dir.filePath(QStringLiteral("stderr.txt")))
                    .startsWith(QStringLiteral("Cannot open the day log ./L_2024_03_05.log: ")));

        Clock::reset();
        QDir::setCurrent(old);
    }

    // The program itself: a console run writes into today's day log in the
    // current folder, which "-applog" appends to, and the missing-value
    // message goes to standard error, not into the log.
    void programDayLogAndMessages()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());

        QByteArray err;
        // -D as the last argument has no value, so -K full runs without a date. The run ends with
        // exit code 3, the missing-value message on standard error and the no-date message in the
        // log.
        QCOMPARE(run(dir.path(), {"-K", "full", "-D"}, &err), 3);
        QVERIFY(err.contains("--destination option requires one argument.\n"));
        const QString log = onlyLog(dir.path());
        QVERIFY2(!log.isEmpty(), "no single day log in the current folder");
        QVERIFY(readAll(log).contains(QStringLiteral("No date (-D YYYY-MM-DD) present.\n")));
        QVERIFY(!readAll(log).contains(QStringLiteral("--destination")));

        // Replacing the log with a known line lets the next two runs show whether it is kept or
        // truncated.
        writeFile(log, "earlier run\n");
        QCOMPARE(run(dir.path(), {"-applog", "-K", "full"}), 3);
        QVERIFY(readAll(log).startsWith(QStringLiteral("earlier run\n")));
        QVERIFY(readAll(log).contains(QStringLiteral("No date")));

        // Without -applog, the same day's log is truncated.
        QCOMPARE(run(dir.path(), {"-K", "full"}), 3);
        QVERIFY(!readAll(log).contains(QStringLiteral("earlier run")));
    }

    // The MIAC batch mode comes before any console job; without a regional
    // register it does nothing and says so with exit code 2.
    void programBatchBeforeConsole()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const int code = run(dir.path(), {"-miac", "-K", "full"});
        const QString text = readAll(onlyLog(dir.path()));
        QVERIFY(!text.contains(QStringLiteral("Exporting full K file")));
        // The log names the batch routine by its function signature, which shows batch mode ran,
        // and no K export follows it.
        QVERIFY(text.contains(QStringLiteral("::processAttachInfoMIAC(void)")));
        QCOMPARE(code, 2);
    }

    // A console job started without a display (cron) runs instead of aborting.
    void programConsoleJobWithoutDisplay()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // headless with an empty display leaves QT_QPA_PLATFORM, DISPLAY and WAYLAND_DISPLAY all
        // unset.
        QCOMPARE(run(dir.path(), {"-K", "full"}, nullptr, true), 3);
        QVERIFY(readAll(onlyLog(dir.path())).contains(QStringLiteral("No date (-D YYYY-MM-DD) present.")));
    }

    // A scheduler's DISPLAY that nobody serves: console jobs never show a
    // window, so they run all the same.
    void programConsoleJobWithUnreachableDisplay()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QCOMPARE(run(dir.path(), {"-K", "full"}, nullptr, true, QStringLiteral(":97")), 3);
        QVERIFY(readAll(onlyLog(dir.path())).contains(QStringLiteral("No date (-D YYYY-MM-DD) present.")));
        // A second console job, -identy with an identifier, also completes under the unreachable
        // display, with exit code 1.
        QCOMPARE(run(dir.path(), {"-identy", "0", "-N", "9754910848000001"}, nullptr, true, QStringLiteral(":97")), 1);
    }

    // A windowed start that cannot reach a display says so and exits with
    // its own code, not an abort.
    void programWindowWithoutDisplay_data()
    {
        QTest::addColumn<QString>("display");
        QTest::newRow("unreachable") << ":97";
        // An empty display leaves DISPLAY unset in run().
        QTest::newRow("unset") << "";
    }
    void programWindowWithoutDisplay()
    {
        QFETCH(QString, display);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QByteArray err;
        // kNoDisplayExitCode and noDisplayMessage come from startup.h, so the test follows
        // whatever they hold. noDisplayMessage gets the DISPLAY value, which is empty in the unset
        // case.
        QCOMPARE(run(dir.path(), {}, &err, true, display), kNoDisplayExitCode);
        QVERIFY2(err.contains(QByteArray::fromStdString(noDisplayMessage(display.toStdString()))), err.constData());
        QVERIFY(err.contains("the window cannot be opened"));
    }
};

// The test process needs no GUI, since every window attempt happens in a child process.
QTEST_GUILESS_MAIN(TestStartup)
#include "tst_startup.moc"
