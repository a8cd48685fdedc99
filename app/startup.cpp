#include "app/startup.h"

#include "app/console.h"
#include "model/daylog.h"
#include "app/mainwindow.h"
#include "model/clock.h"
#include "model/leadingint.h"

#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QProcess>
#include <QStringList>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>

const char* const kMissingValueMessage = "--destination option requires one argument.";

bool Options::federal() const
{
    return source == "FERZL" || source == "ferzl" || source == "1";
}

int parseIdentyKind(const std::string& text)
{
    return leadingIntClamped(text);
}

Options parseOptions(const std::vector<std::string>& args, std::ostream& err)
{
    Options o;
    const size_t n = args.size();
    auto missing = [&err] { err << kMissingValueMessage << '\n' << std::flush; };
    // Takes the value after position i into target; false when none follows.
    auto takeValue = [&](size_t& i, std::string& target) {
        if (i + 1 < n) {
            ++i;
            target = args[i];
            return true;
        }
        missing();
        return false;
    };

    for (size_t i = 1; i < n; ++i) {
        if (args[i] == "-miac")
            o.batch = true;
        else if (args[i] == "-processattach")
            o.batch = true;

        if (args[i] == "-profdn") {
            // Only looks ahead: the following argument is read by the next pass.
            if (i + 1 < n)
                o.profdnJob = true;
            else
                missing();
            o.console = true;
        }
        if (args[i] == "-K") {
            std::string value;
            if (takeValue(i, value) && value == "full")
                o.fullKJob = true;
            o.console = true;
        }
        if (args[i] == "-identy") {
            std::string value;
            if (takeValue(i, value))
                o.identyKind = parseIdentyKind(value);
            o.console = true;
        }
        if (args[i] == "-N")
            takeValue(i, o.identifier);
        if (args[i] == "-F")
            takeValue(i, o.surname);
        if (args[i] == "-I")
            takeValue(i, o.firstName);
        if (args[i] == "-O")
            takeValue(i, o.patronymic);
        if (args[i] == "-D")
            takeValue(i, o.date);
        if (args[i] == "-s")
            takeValue(i, o.source);
        if (args[i] == "-f")
            takeValue(i, o.resultFile);
        if (args[i] == "-applog")
            o.appendLog = true;
    }
    return o;
}

const char* const kAppendingToAnotherRunsLog = "Another run of the program is writing this log: appending to it";

bool openDayLog(bool append)
{
    const QString name = DayLog::fileNameFor(Clock::today());
    QString why;
    switch (DayLog::open(name, append, &why)) {
    case DayLog::Opened::Failed:
        std::fprintf(stderr, "Cannot open the day log %s: %s\n", QFile::encodeName(name).constData(),
                     why.toLocal8Bit().constData());
        return false;
    case DayLog::Opened::OtherRun:
        DayLog::line(kAppendingToAnotherRunsLog);
        break;
    case DayLog::Opened::NotRestarted:
        DayLog::line(QStringLiteral("This log cannot be started afresh (%1): appending to it").arg(why));
        break;
    case DayLog::Opened::Fresh:
    case DayLog::Opened::Appending:
        break;
    }
    return true;
}

std::string noDisplayMessage(const std::string& display)
{
    std::string text = "regtools: the window cannot be opened: ";
    text += display.empty() ? std::string("no display is set (DISPLAY is empty)")
                            : "the display \"" + display + "\" cannot be reached";
    text += ". Start the program in a desktop session, or use the console options (-identy, -K, -profdn, -miac).";
    return text;
}

int cleanConsole()
{
    return QProcess::execute(QStringLiteral("clear"), QStringList());
}

namespace {

// A scheduler may start the program with standard input, output or error
// closed. The next descriptor opened would then take that number: Qt's
// event-loop wake-up taking 1 would be replaced by the day log (the wake-ups
// written into the log as binary bytes, the loop no longer woken), and a file
// taking 2 would receive what is meant for standard error. Each closed one is
// pointed at /dev/null before anything else is opened.
void fillClosedStandardDescriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        const int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
}

// A console job or the MIAC exchange never shows a window, and is often
// started by a scheduler with a DISPLAY that nobody serves ("DISPLAY=:0"
// with nobody logged in): run those on the offscreen platform whatever the
// environment says, unless "-platform" was given on the command line.
void offscreenForConsoleJobs(int argc, char** argv)
{
    std::vector<std::string> args(argv, argv + argc);
    std::ostream quiet(nullptr);
    const Options pre = parseOptions(args, quiet);
    if (!pre.batch && !pre.consoleJob())
        return;
    for (const std::string& a : args)
        if (a == "-platform" || a.rfind("-platform=", 0) == 0)
            return;
    qputenv("QT_QPA_PLATFORM", "offscreen");
}

// While the application object is being built, Qt ends the process with
// abort() when its platform cannot start (no display to reach, no platform
// plug-in). The window cannot open then: say so on standard error and exit
// with kNoDisplayExitCode instead of aborting.
bool g_startingPlatform = false;
QtMessageHandler g_previousHandler = nullptr;

void platformStartHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtFatalMsg && g_startingPlatform) {
        // Qt's own text, then ours; the previous handler is not called, since
        // after a fatal message Qt would abort.
        std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
        const QByteArray display = qgetenv("DISPLAY");
        std::fprintf(stderr, "%s\n", noDisplayMessage(display.toStdString()).c_str());
        std::fflush(stderr);
        std::_Exit(kNoDisplayExitCode);
    }
    if (g_previousHandler)
        g_previousHandler(type, context, message);
}

} // namespace

// The pictures live in the static library; nothing refers to them by symbol,
// so the linker would drop them unless they are pulled in by name.
static void loadResources() { Q_INIT_RESOURCE(resources); }

int regtoolsMain(int argc, char** argv)
{
    fillClosedStandardDescriptors();

    // 1. Plug-ins are also looked for beside the current directory.
    QStringList paths = QCoreApplication::libraryPaths();
    paths << QStringLiteral(".") << QStringLiteral("platforms") << QStringLiteral("sqldrivers");
    QCoreApplication::setLibraryPaths(paths);

    offscreenForConsoleJobs(argc, argv);

    // 2. Qt takes its own options out of the argument list.
    g_startingPlatform = true;
    g_previousHandler = qInstallMessageHandler(platformStartHandler);
    QApplication app(argc, argv);
    g_startingPlatform = false;
    qInstallMessageHandler(g_previousHandler);
    // 3.
    loadResources();
    app.setWindowIcon(QIcon(QStringLiteral(":/mevra77tools.png")));

    // 4. The program's options, from what Qt left.
    const Options options = parseOptions(std::vector<std::string>(argv, argv + argc), std::cerr);

    // 5. The day log of the day the run starts on.
    openDayLog(options.appendLog);

    // 6./7. The window; in batch mode its construction runs the MIAC
    // exchange and ends the process.
    MainWindow window(nullptr, options.batch, options.consoleJob());

    // 8. Console jobs end the process themselves, without destroying the
    // window (config.ini is not written).
    if (options.consoleJob()) {
        runConsoleJobs(window, options);
        std::exit(1);
    }

    // 9. The windowed run; the window goes before the application object.
    window.show();
    return app.exec();
}
