// The window's MIAC operations: the buttons of the File processing tab and
// the "-miac" batch mode. The work lives in miacjob.cpp.

#include "app/mainwindow.h"

#include "exchange/miacjob.h"
#include "model/daylog.h"

#include "ui_mainwindow.h"

#include <QCoreApplication>
#include <QDir>

void MainWindow::processAttachInfoMIAC() { runMiacJob(0); }

void MainWindow::processAttachMIAC() { runMiacJob(1); }

bool MainWindow::runMiacJob(int job)
{
    const Miac::Job kind = job == 0 ? Miac::Job::Info : Miac::Job::Attach;
    DayLog::line(Miac::namesOf(kind).callLine);
    if (!dbSMEV.isOpen()) {
        const QString text = QStringLiteral("SMEV DB is not connected \n so impossible to detect SMO");
        DayLog::line(text);
        messageBox.setText(text);
        messageBox.show();
        return false;
    }

    ui->l_state->setText(QStringLiteral("PROCESSING"));
    disableButtons();

    Miac::JobContext ctx;
    ctx.db = dbSMEV;
    ctx.setCount = [this](int count) {
        ui->progressBar->setMaximum(count);
        ui->progressBar->setValue(0);
    };
    ctx.setParsed = [this](int parsed) { ui->progressBar->setValue(parsed); };
    // The window repaints between requests; busy mode keeps every other
    // operation out meanwhile.
    ctx.betweenRequests = [] { QCoreApplication::processEvents(); };
    ctx.stopRequested = [this] { return closing; };
    const Miac::JobOutcome outcome = Miac::runJob(kind, ctx);

    if (outcome.stopped)
        return true; // the window is going; busy mode stays
    ui->l_state->setText(QStringLiteral("IDLE"));
    enableButtons();
    DayLog::line("");
    if (!outcome.refusal.isEmpty()) {
        // Another run works in ./MIAC (a scheduled "-miac", another window).
        messageBox.setText(outcome.refusal);
        messageBox.show();
        return false;
    }
    if (outcome.failed) {
        messageBox.setText(QStringLiteral("Cannot make the folders ./MIAC and ./MIAC/OUT"));
        messageBox.show();
        return false; // nothing was done
    }
    if (!outcome.stateFailure.isEmpty()) {
        // The run stopped: ./MIAC/.regtools cannot keep the steps.
        messageBox.setText(outcome.stateFailure);
        messageBox.show();
        return false;
    }
    // A file whose commit is not settled holds every other attach file
    // back until a clerk settles it, a file the register failed on holds the
    // later ones back, an answer that could not be put into ./MIAC/OUT or
    // packed does not go out, and an archive the machine kept us from
    // unpacking is not answered (the day log says which).
    return outcome.unsettled == 0 && outcome.undelivered == 0 && outcome.registerFailures == 0
        && outcome.notUnpacked == 0;
}

int MainWindow::runMiacBatch()
{
    // Without the register both jobs only say so.
    std::shared_ptr<Miac::RunLock> hold;
    if (dbSMEV.isOpen()) {
        // One hold of ./MIAC across both jobs: no other run starts between
        // them. A folder that cannot be made is the jobs' own failure.
        const QDir here = QDir::current();
        if (here.mkpath(QStringLiteral("MIAC/OUT"))) {
            QString refusal;
            hold = Miac::takeRunLock(QDir(here.absoluteFilePath(QStringLiteral("MIAC"))), &refusal);
            if (!hold)
                return 2;
        }
    }
    const bool ran = runMiacJob(0);
    const bool ranAttach = runMiacJob(1);
    return ran && ranAttach ? 0 : 2;
}
