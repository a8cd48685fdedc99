#include "app/mainwindow.h"

#include "app/authwindow.h"
#include "model/daylog.h"
#include "model/clock.h"
#include "model/simplecrypt.h"
#include "tools/reportworker.h"

#include "ui_mainwindow.h"

#include <QCloseEvent>
#include <QFileDialog>

#include <cstdio>
#include <cstdlib>

namespace {

// Shows a file dialog and stores its answer; a cancelled dialog stores "".
std::string pickInto(MainWindow* window, const char* caption, const char* filter,
                     std::string& member, std::initializer_list<QLineEdit*> shownIn)
{
    const QString path = QFileDialog::getOpenFileName(window, MainWindow::tr(caption), QStringLiteral("./"),
                                                      MainWindow::tr(filter));
    member = path.toUtf8().toStdString();
    for (QLineEdit* edit : shownIn)
        edit->setText(path);
    return member;
}

} // namespace

quint64 MainWindow::cipherKeyFor(const std::string& osUser)
{
    qint64 sum = 0;
    for (size_t i = 0; i < osUser.size(); ++i) {
        sum += static_cast<qint64>(static_cast<signed char>(osUser[i]));
        sum += static_cast<qint64>(i);
    }
    return static_cast<quint64>(sum);
}

void MainWindow::logNoSavedLogin() const
{
    const std::string line = noSavedLoginLine();
    if (!line.empty())
        DayLog::line(line);
}

MainWindow::MainWindow(QWidget* parent, bool batch, bool consoleJob)
    : QMainWindow(parent)
    , windowless(batch || consoleJob)
{
    // The form.
    ui = new Ui_MainWindow;
    ui->setupUi(this);

    netReply = nullptr;
    closing = false;
    messageBox.setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The message box is a window of its own; it must not keep the program
    // running once the main window is closed.
    messageBox.setAttribute(Qt::WA_QuitOnClose, false);
    ui->progressBar->setEnabled(false);
    excelPath = "";

    // The raw bytes of the name: the cipher key is summed over them, so a name
    // that is not valid UTF-8 must not be re-encoded on the way.
    osUserName = qgetenv("USER").toStdString();

    authWindow = new AuthWindow(this);

    crypt = new SimpleCrypt(cipherKeyFor(osUserName));
    crypt->setCompressionMode(SimpleCrypt::CompressionAlways);
    crypt->setProtectionMode(SimpleCrypt::ProtectionHash);

    dbSMEV = QSqlDatabase::addDatabase(QStringLiteral("QODBC"), QStringLiteral("SMEV"));
    dbPUOMP = QSqlDatabase::addDatabase(QStringLiteral("QODBC"), QStringLiteral("PUOMP"));
    dbEXCEL = QSqlDatabase::addDatabase(QStringLiteral("QODBC"), QStringLiteral("EXCEL"));
    // COD and SMO get their own named connections when first connected.

    loadConfig();

    // Log in from the saved credentials, or ask for them.
    if (!userName.empty() && !password.empty()) {
        if (!serverCOD.empty())
            connectDB(userName, password);
        if (!serverSMO.empty())
            connectSMO(userName, password);
        if (!serverSMEV.empty())
            connectSMEV(userName, password);
        if (!serverPUOMP.empty())
            connectPUOMP(userName, password);
    } else {
        authWindow->show();
    }

    togglePayExtended();

    if (batch) {
        // MIAC batch mode: the information requests, then the attach and
        // detach requests, then the process ends; 2 tells a scheduler that
        // nothing was done (the regional register was not connected, the
        // MIAC folders could not be made, or another run holds them).
        logNoSavedLogin();
        const int code = runMiacBatch();
        std::fflush(stdout);
        std::exit(code);
    }

    wireOperations();

    // Defaults.
    const QDate today = Clock::today();
    ui->le_filterField->setText(QStringLiteral("0"));
    ui->de_ReportEnd->setDate(today);
    ui->de_K->setDate(today);
    ui->de_ReportStart->setDate(QDate(today.year(), 1, 1));
    ui->de_AttDate->setDate(today);
    ui->de_AttDoctorDate->setDate(today);

    // Federal register choices need their link and the key.
    if (ferzlApiLink.empty() || ferzlApiKey.empty()) {
        ui->rb_FERZL->setEnabled(false);
        ui->rb_EFERZL->setEnabled(false);
    }
    if (ferzlAttachementsApiLink.empty() || ferzlApiKey.empty())
        ui->rb_AttFerzl->setEnabled(false);

    if (!editorEnabled)
        ui->tabWidget->setTabEnabled(ui->tabWidget->indexOf(ui->tab_6), false);

    loadReportScriptsList();
    loadLpuNames();
}

void MainWindow::wireOperations()
{
    // One line per control, in a fixed order; the operations that this build
    // does not have yet are added here by their own subsystems.
    connect(ui->pb_DN, SIGNAL(clicked()), this, SLOT(processDN()));
    connect(ui->pb_DNStat, SIGNAL(clicked()), this, SLOT(processDNStat()));
    connect(ui->pb_PROF, SIGNAL(clicked()), this, SLOT(processPROF()));
    connect(ui->pb_getExcel, SIGNAL(clicked()), this, SLOT(pickFileE()));
    connect(ui->pb_pickPayExcel, SIGNAL(clicked()), this, SLOT(pickFile1()));
    connect(ui->pb_pickKList, SIGNAL(clicked()), this, SLOT(pickFileKL()));
    connect(ui->pb_GetInfo, SIGNAL(clicked()), this, SLOT(processInfo()));
    connect(ui->pb_GetReport, SIGNAL(clicked()), this, SLOT(getReport()));
    connect(ui->pb_exportReportToCSV, SIGNAL(clicked()), this, SLOT(reportToCSV()));
    connect(ui->cb_PayExtended, SIGNAL(stateChanged(int)), this, SLOT(togglePayExtended()));
    connect(ui->pb_PrintReport, SIGNAL(clicked()), this, SLOT(printReport()));
    connect(ui->pb_Filter, SIGNAL(clicked()), this, SLOT(applyFilter()));
    connect(ui->pb_FilterReset, SIGNAL(clicked()), this, SLOT(resetFilter()));
    connect(ui->ReportsView, SIGNAL(clicked(QModelIndex)), this, SLOT(onReportTableClick()));
    connect(ui->pb_ExportK, SIGNAL(clicked()), this, SLOT(exportK()));
    connect(ui->pb_ExportKL, SIGNAL(clicked()), this, SLOT(exportKL()));
    connect(ui->pb_AttachReq, SIGNAL(clicked()), this, SLOT(processAttachInfoMIAC()));
    connect(ui->pb_AttachDetach, SIGNAL(clicked()), this, SLOT(processAttachMIAC()));
    connect(ui->pb_AttGo, SIGNAL(clicked()), this, SLOT(editAttachement()));
    connect(ui->cb_AttSync, SIGNAL(stateChanged(int)), this, SLOT(toggleAttachementFields()));
    connect(ui->cb_EWriteToSource, SIGNAL(stateChanged(int)), this, SLOT(toggleWriteToSource()));
    connect(ui->cb_ALDate, SIGNAL(stateChanged(int)), this, SLOT(toggleALCustomDate()));
    connect(ui->pb_pickAList, SIGNAL(clicked()), this, SLOT(pickFileAL()));
    connect(ui->pb_AttachSync, SIGNAL(clicked()), this, SLOT(syncAttachByList()));
    connect(ui->pb_ValidateEnp, SIGNAL(clicked()), this, SLOT(validateEnp()));
    connect(ui->pb_ExportCases, SIGNAL(clicked()), this, SLOT(exportCasesButton()));
    connect(ui->pb_FindOips, SIGNAL(clicked()), this, SLOT(findOIPS()));
    connect(ui->pb_processExcel, SIGNAL(clicked()), this, SLOT(processExcelX()));
    connect(ui->pb_Start, SIGNAL(clicked()), this, SLOT(processPayExcelX()));
}

MainWindow::~MainWindow()
{
    // A report still running uses a connection of its own to one of the
    // servers: it ends before the window's connections close.
    stopReport();
    saveConfig();
    disconnectExcel();
    disconnectDB();
    disconnectSMEV();
    disconnectPUOMP();
    delete ui;
    ui = nullptr;
    delete crypt;
    crypt = nullptr;

    // Release the named connections so that a later window (the tests build
    // several in one process) starts from fresh ones.
    const QStringList names = {QStringLiteral("SMEV"), QStringLiteral("PUOMP"), QStringLiteral("EXCEL"),
                               QStringLiteral("COD"), QStringLiteral("SMO")};
    dbCOD = dbEXCEL = dbSMO = dbSMEV = dbPUOMP = QSqlDatabase();
    for (const QString& name : names)
        if (QSqlDatabase::contains(name))
            QSqlDatabase::removeDatabase(name);
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    closing = true;
    // A report under way has its running statement cancelled (or stops at
    // its next row); the destructor waits for it.
    if (reportWorker)
        reportWorker->requestStop();
    messageBox.hide();
    event->accept();
}

QList<QWidget*> MainWindow::busyControls() const
{
    return {ui->pb_processExcel, ui->pb_DN,         ui->pb_PROF,          ui->pb_Start,
            ui->pb_GetReport,    ui->pb_GetInfo,    ui->cb_Report,        ui->pb_exportReportToCSV,
            ui->pb_PrintReport,  ui->pb_ExportK,    ui->pb_ExportKL,      ui->pb_AttachReq,
            ui->pb_AttachDetach, ui->pb_AttGo,      ui->pb_AttachSync,    ui->gb_AtachSingle,
            ui->pb_ExportCases,  ui->pb_DNStat,     ui->pb_FindOips};
}

void MainWindow::disableButtons()
{
    ui->l_state->setText(QStringLiteral("PROCESSING"));
    ui->progressBar->setEnabled(true);
    for (QWidget* w : busyControls())
        w->setEnabled(false);
}

void MainWindow::enableButtons()
{
    ui->l_state->setText(QStringLiteral("IDLE"));
    ui->progressBar->setEnabled(false);
    ui->progressBar->setMaximum(100);
    ui->progressBar->setValue(0);
    for (QWidget* w : busyControls())
        w->setEnabled(true);
}

void MainWindow::setAuthData(std::string user, std::string pwd)
{
    userName = std::move(user);
    password = std::move(pwd);
}

void MainWindow::setKDate(std::string date)
{
    const QDate d = QDate::fromString(QString::fromStdString(date), QStringLiteral("yyyy-MM-dd"));
    if (d.isValid())
        ui->de_K->setDate(d);
}

std::string MainWindow::pickFileE()
{
    return pickInto(this, "Open Excel", "Excel Files (*.xls *.xlsx *.csv)", excelPath,
                    {ui->le_excelFile, ui->le_excelFilePay});
}

std::string MainWindow::pickFile1()
{
    return pickInto(this, "Open Excel", "Excel Files (*.xls *.xlsx *.csv)", excelPath, {ui->le_excelFilePay});
}

std::string MainWindow::pickFileKL()
{
    return pickInto(this, "Text line file", "Text Files (*.txt *.csv)", listFilePath, {ui->le_KLFile});
}

std::string MainWindow::pickFileAL()
{
    return pickInto(this, "Text line file", "Text Files (*.txt *.csv)", listFilePath, {ui->le_ALFile});
}

std::string MainWindow::pickFile()
{
    return pickInto(this, "Open file", "Files (*)", listFilePath, {});
}

std::string MainWindow::pickFileAtt()
{
    return pickInto(this, "Open Excel", "Excel Files (*.xls *.xlsx *.csv)", excelPath, {});
}

void MainWindow::togglePayExtended()
{
    const bool on = ui->cb_PayExtended->isChecked();
    for (QWidget* w : std::initializer_list<QWidget*>{ui->le_ColDs1, ui->le_ColProfil, ui->le_ColUslok,
                                                      ui->le_ColOsn, ui->le_ColSnils})
        w->setEnabled(on);
}

void MainWindow::toggleAttachementFields()
{
    const bool on = !ui->cb_AttSync->isChecked();
    for (QWidget* w : std::initializer_list<QWidget*>{ui->le_AttArea, ui->le_AttDoctor, ui->le_AttMo,
                                                      ui->le_AttSubDiv, ui->cb_AttAreaType, ui->cb_AttMethod,
                                                      ui->de_AttDate, ui->de_AttDoctorDate})
        w->setEnabled(on);
}

void MainWindow::toggleWriteToSource()
{
    ui->le_EWriteCoumn->setEnabled(ui->cb_EWriteToSource->isChecked());
}

void MainWindow::toggleALCustomDate()
{
    ui->de_ALDate->setEnabled(ui->cb_ALDate->isChecked());
}

std::string MainWindow::transformPeolpleUID(std::string id)
{
    // 32 hexadecimal digits into the 8-4-4-4-12 form; a shorter text gets
    // the dashes that fit.
    for (size_t pos : {size_t(8), size_t(13), size_t(18), size_t(23)}) {
        if (pos > id.size())
            break;
        id.insert(pos, 1, '-');
    }
    return id;
}
