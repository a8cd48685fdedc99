/*
 * Sets up and tears down what a test of the main window depends on: enter() points the settings
 * file, the clock and the day-log sink at the test's folder and log list, and leave() undoes all
 * of them and resets the SQL substitute. The other helpers build the sample register and produce a
 * password in its stored form.
 */
#include "testwindow.h"

#include "model/daylog.h"
#include "app/mainwindow.h"
#include "model/clock.h"
#include "model/simplecrypt.h"
#include "sampleregister.h"
#include "sqlsubstitute.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtGlobal>

namespace TestWindow {

void closeAtLine(QWidget* window, QStringList* log, const char* prefix, int count, int* seen)
{
    // rfind(prefix, 0) == 0 checks that the line starts with prefix. seen grows only for such
    // lines, and close is called only when it reaches count, not again at later matching lines.
    DayLog::setSink([window, log, prefix, count, seen](const std::string& line) {
        *log << QString::fromStdString(line);
        if (line.rfind(prefix, 0) == 0 && ++*seen == count)
            window->close();
    });
}

bool enter(const QTemporaryDir& dir, const QDateTime& now, QStringList* log)
{
    if (!dir.isValid()) {
        qWarning("no temporary folder: %s", qPrintable(dir.errorString()));
        return false;
    }
    if (!QDir::setCurrent(dir.path())) {
        qWarning("cannot enter %s", qPrintable(dir.path()));
        return false;
    }
    MainWindow::setConfigPath(dir.filePath(QStringLiteral("config.ini")));
    Clock::setFixed(now);
    DayLog::setSink([log](const std::string& line) { *log << QString::fromStdString(line); });
    return true;
}

void leave()
{
    SqlSubstitute::reset();
    // Dropping the sink releases the lambda that appends to the test's log list.
    DayLog::setSink(nullptr);
    Clock::reset();
    MainWindow::setConfigPath(QString());
    QDir::setCurrent(QDir::tempPath());
}

bool useSampleRegister(const QString& path, QString* error)
{
    // The register is built for Clock::today(), so the day must already be pinned by enter() to
    // get the same data on each run.
    if (!SampleRegister::createRegister(path, Clock::today(), error))
        return false;
    SqlSubstitute::setDatabaseFile(QStringLiteral("SRZ"), path);
    return true;
}

QString savedPassword(const char* osUser, const char* password)
{
    // The key from cipherKeyFor, compression always on and hash protection together decide the
    // stored text, so a test comparing pwd= values must use these same settings.
    SimpleCrypt c(MainWindow::cipherKeyFor(osUser));
    c.setCompressionMode(SimpleCrypt::CompressionAlways);
    c.setProtectionMode(SimpleCrypt::ProtectionHash);
    return c.encryptToString(QByteArray(password));
}

} // namespace TestWindow
