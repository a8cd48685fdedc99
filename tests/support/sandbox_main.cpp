// regtools-sandbox: the program itself, with substitutes for the fund's
// database servers, for trying it out and for end-to-end tests.
//
//   REGTOOLS_SRZ_DB    SQLite file of the regional register (DATABASE=SRZ)
//   REGTOOLS_PUOMP_DB  SQLite file of the cases database (DATABASE=PUOMP_DATA_YK)
//   REGTOOLS_COD_DB    SQLite file served for the COD server (ServerCOD of config.ini)
//   REGTOOLS_SMO_DB    SQLite file served for the SMO server (ServerSMO of config.ini)
//   REGTOOLS_TODAY     yyyy-MM-dd: the day the program takes for today
//   REGTOOLS_MIAC_GATE a file: a MIAC run that has taken ./MIAC creates
//                      FILE.held and waits while FILE exists (so that a
//                      test can start a second run while the first holds it)
//
// A register or cases file that does not exist yet is created with the sample
// data of tests/data (dates relative to today). Every other option, file and
// window is the program's own. The federal register is configured as usual in
// config.ini (point FerzlApiLink at a test server).

#include "app/startup.h"
#include "exchange/miacjob.h"
#include "model/clock.h"
#include "support/fakeoci.h"
#include "support/sampleregister.h"
#include "support/sqlsubstitute.h"

#include <QDate>
#include <QDateTime>
#include <QFileInfo>
#include <QFile>
#include <QSettings>
#include <QThread>

#include <cstdio>

namespace {

QString env(const char* name) { return QString::fromLocal8Bit(qgetenv(name)); }

void say(const QString& text) { std::fprintf(stderr, "regtools-sandbox: %s\n", text.toLocal8Bit().constData()); }

// The server names that config.ini beside the program gives COD and SMO.
QString configuredServer(const char* key)
{
    const QString program = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    QSettings s(QFileInfo(program).absolutePath() + QStringLiteral("/config.ini"), QSettings::IniFormat);
    s.beginGroup(QStringLiteral("General"));
    return s.value(QLatin1String(key)).toString();
}

bool useRegisterFile(const QString& database, const QString& file, bool cases)
{
    if (file.isEmpty())
        return true;
    if (!QFileInfo::exists(file)) {
        QString error;
        const bool made = cases ? SampleRegister::createCases(file, &error)
                                : SampleRegister::createRegister(file, Clock::today(), &error);
        if (!made) {
            say(QStringLiteral("cannot create the sample %1 in %2: %3").arg(database, file, error));
            return false;
        }
        say(QStringLiteral("created the sample %1 in %2").arg(database, file));
    }
    SqlSubstitute::setDatabaseFile(database, file);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    const QString today = env("REGTOOLS_TODAY");
    if (!today.isEmpty()) {
        const QDate day = QDate::fromString(today, QStringLiteral("yyyy-MM-dd"));
        if (!day.isValid()) {
            say(QStringLiteral("REGTOOLS_TODAY must be yyyy-MM-dd, not %1").arg(today));
            return 2;
        }
        Clock::setFixed(QDateTime(day, QTime::currentTime()));
    }

    const QString gate = env("REGTOOLS_MIAC_GATE");
    if (!gate.isEmpty())
        Miac::seams().stopAt = [gate](const char* point) {
            if (qstrcmp(point, "locked") == 0) {
                QFile held(gate + QStringLiteral(".held"));
                held.open(QIODevice::WriteOnly);
                held.close();
                while (QFile::exists(gate))
                    QThread::msleep(10);
            }
            return false;
        };

    SqlSubstitute::install();
    SqlSubstitute::setRecording(false); // a long session would keep every statement
    if (!useRegisterFile(QStringLiteral("SRZ"), env("REGTOOLS_SRZ_DB"), false)
        || !useRegisterFile(QStringLiteral("PUOMP_DATA_YK"), env("REGTOOLS_PUOMP_DB"), true))
        return 2;

    FakeOci::install();
    const QString codFile = env("REGTOOLS_COD_DB");
    const QString smoFile = env("REGTOOLS_SMO_DB");
    const QString codHost = configuredServer("ServerCOD");
    const QString smoHost = configuredServer("ServerSMO");
    if (!codFile.isEmpty() && !smoFile.isEmpty() && codHost == smoHost && codFile != smoFile)
        say(QStringLiteral("ServerCOD and ServerSMO name the same server: both serve %1").arg(smoFile));
    if (!codFile.isEmpty())
        FakeOci::serveSqlite(codHost, codFile);
    if (!smoFile.isEmpty())
        FakeOci::serveSqlite(smoHost, smoFile);

    return regtoolsMain(argc, argv);
}
