// The window's DN and PROF operations: they check the connection, switch busy
// mode around the work of dnprof.h and show its outcome.

#include "app/mainwindow.h"

#include "exchange/dnprof.h"
#include "model/daylog.h"

#include "ui_mainwindow.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProgressBar>

namespace {

const char* const kSmevNotConnected = "SMEV DB is not connected \n so impossible to detect SMO";

// Lets pending events run when some time has passed since they last ran, so
// that the window repaints and sees its close button, without paying for it
// on every element.
class EventPump
{
public:
    void operator()()
    {
        if (m_timer.isValid() && m_timer.elapsed() < 20)
            return;
        QCoreApplication::processEvents();
        m_timer.start();
    }

private:
    QElapsedTimer m_timer;
};

DnProf::Hooks hooksFor(QProgressBar* bar, const bool& closing, EventPump& pump)
{
    DnProf::Hooks hooks;
    hooks.setMaximum = [bar](int n) { bar->setMaximum(n); };
    hooks.setValue = [bar](int n) { bar->setValue(n); };
    hooks.pump = [&pump] { pump(); };
    hooks.stop = [&closing] { return closing; };
    return hooks;
}

DnProf::Lookup lookupWith(DnProf::InsurerLookup& lookup)
{
    return [&lookup](const std::string& polis) { return lookup.find(polis); };
}

// The operations that find insurers need the SMEV DB: while it is not
// connected they say so, in the day log and to the user, and do not start.
bool smevConnected(const QSqlDatabase& db, QMessageBox& box)
{
    if (db.isOpen())
        return true;
    DayLog::line(kSmevNotConnected);
    box.setText(QString::fromUtf8(kSmevNotConnected));
    box.show();
    return false;
}

// The failures of a run, when there are any: in the day log, and to the
// user under the line with the count of files (`countLine`, with %1 for it).
void showFailures(const DnProf::Outcome& outcome, const QString& countLine, QMessageBox& box)
{
    if (outcome.failed == 0)
        return;
    const QString failures = QStringLiteral("Files failed: %1 (see the day log)").arg(outcome.failed);
    DayLog::line(failures);
    box.setText(countLine.arg(outcome.parsed) + failures);
    box.show();
}

} // namespace

void MainWindow::processDN()
{
    DayLog::line("::processDN(void)");
    if (!smevConnected(dbSMEV, messageBox))
        return;
    disableButtons();
    EventPump pump;
    DnProf::InsurerLookup lookup(dbSMEV);
    const DnProf::Outcome outcome =
        DnProf::splitFolder(DnProf::Kind::DN, lookupWith(lookup), hooksFor(ui->progressBar, closing, pump));
    enableButtons();
    if (outcome.status == DnProf::Outcome::Stopped)
        return;
    DayLog::line("Files parsed: " + std::to_string(outcome.parsed));
    showFailures(outcome, QStringLiteral("DN files parsed: %1\n"), messageBox);
}

void MainWindow::processPROF()
{
    DayLog::line("::processPROF(void)");
    if (!smevConnected(dbSMEV, messageBox))
        return;
    disableButtons();
    EventPump pump;
    DnProf::InsurerLookup lookup(dbSMEV);
    const DnProf::Outcome outcome =
        DnProf::splitFolder(DnProf::Kind::PROF, lookupWith(lookup), hooksFor(ui->progressBar, closing, pump));
    if (outcome.status == DnProf::Outcome::Stopped) {
        enableButtons();
        return;
    }
    DayLog::line("Files parsed: " + std::to_string(outcome.parsed));
    enableButtons();
    DayLog::line("");
    showFailures(outcome, QStringLiteral("PROF files parsed: %1\n"), messageBox);
}

void MainWindow::processDNStat()
{
    DayLog::line("::processDNStat(void)");
    disableButtons();
    EventPump pump;
    const DnProf::StatOutcome result = DnProf::statFolder(hooksFor(ui->progressBar, closing, pump));
    enableButtons();
    if (result.outcome.status == DnProf::Outcome::Stopped)
        return;
    DayLog::line("Files parsed: " + std::to_string(result.outcome.parsed));

    QString error;
    if (!DnProf::saveStatCsv(QStringLiteral("DN_Stat.csv"), result.records, &error)) {
        const QString text = QStringLiteral("Cannot write DN_Stat.csv: ") + error;
        DayLog::line(text);
        messageBox.setText(text);
        messageBox.show();
        return;
    }
    // Files that could not be read are in the day log, each on its own line.
    messageBox.setText(QStringLiteral("Done!\nCheck DN_Stat.csv"));
    messageBox.show();
}

void MainWindow::convertProf()
{
    DayLog::line("::convertPROF(void)");
    if (!smevConnected(dbSMEV, messageBox))
        return;
    disableButtons();
    EventPump pump;
    DnProf::InsurerLookup lookup(dbSMEV);
    DnProf::Hooks hooks = hooksFor(ui->progressBar, closing, pump);
    hooks.stop = nullptr; // the conversion runs to its end
    const DnProf::Outcome outcome = DnProf::convertFolder(lookupWith(lookup), hooks);
    DayLog::line("Files parsed: " + std::to_string(outcome.parsed));
    enableButtons();
    DayLog::line("");
    showFailures(outcome, QStringLiteral("PROF files converted: %1\n"), messageBox);
}
