#pragma once

#include <QDate>
#include <QEventLoop>
#include <QMainWindow>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QSqlDatabase>

#include <string>
#include <vector>


QT_BEGIN_NAMESPACE
class QCloseEvent;
QT_END_NAMESPACE

class Ui_MainWindow;
class Human;
enum class IdentyType : int;
class AuthWindow;
class SimpleCrypt;
class SqlModelMakerAsync;
namespace Ferzl {
struct Query;
}

// The one window of the program. Every operation is a slot of it; the work
// behind a slot lives in plain functions and small classes of its subsystem
// folder, so that tests can reach it without a window.
//
// The slots are defined in the folder of their subsystem: app/ (shell,
// configuration, connections, console jobs, and the members over model/'s
// normalisers and reference-file reader), registers/ (regional and federal
// registers, Info and Attachment tabs, cases), exchange/ and tools/.
class MainWindow : public QMainWindow
{
    Q_OBJECT

    // Tests reach the window's state through this (defined by the tests).
    friend struct MainWindowProbe;

public:
    // `batch` runs the MIAC exchange and ends the process; `consoleJob` tells
    // a window that is never shown that a console job will use it. Either way
    // the window reports to the day log what its message box would show on a
    // failed connection: nobody sees that box.
    explicit MainWindow(QWidget* parent = nullptr, bool batch = false, bool consoleJob = false);
    ~MainWindow() override;

    // ---- app/: shell, connections, configuration (mainwindow.cpp, connections.cpp, config.cpp)
public slots:
    void setAuthData(std::string user, std::string pwd);
    void setKDate(std::string date);
    void connectDB(std::string user, std::string pwd);
    void connectSMO(std::string user, std::string pwd);
    void connectSMEV(std::string user, std::string pwd);
    void connectPUOMP(std::string user, std::string pwd);
    // Every configured server (COD, SMO, SMEV, PUOMP, in that order), each
    // failure shown as its connect operation shows it: what a login through
    // the dialog does.
    void connectConfigured(std::string user, std::string pwd);
    void enableButtons();
    void disableButtons();

protected slots:
    void loadConfig();
    void saveConfig();
    void disconnectDB();
    void disconnectSMEV();
    void disconnectPUOMP();
    void disconnectExcel();
    std::string pickFileE();
    std::string pickFile1();
    std::string pickFileKL();
    std::string pickFileAL();
    std::string pickFile();
    std::string pickFileAtt();
    void togglePayExtended();
    void toggleAttachementFields();
    void toggleWriteToSource();
    void toggleALCustomDate();
    std::string transformPeolpleUID(std::string id);

public:
    // Where config.ini lives: the program's folder unless a test set another
    // path (an empty path returns to the program's folder).
    static QString configPath();
    static void setConfigPath(const QString& path);
    // The cipher key derived from the operating-system user name.
    static quint64 cipherKeyFor(const std::string& osUser);
    // The day-log line that a run without windows (a console job, the MIAC
    // batch) writes before its own lines when config.ini holds no login that
    // this operating-system user can use; empty when it holds one.
    std::string noSavedLoginLine() const;
    // Writes that line to the day log, when there is one: what every run
    // without windows does before its job's own lines.
    void logNoSavedLogin() const;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // Connects the controls to their operations, one line per connection.
    void wireOperations();
    // The nineteen controls that busy mode switches, in their fixed order.
    QList<QWidget*> busyControls() const;
    // The settings of config.ini as the window holds them, each key with its
    // value as text (the password in clear, switches "true" or "false"), in
    // the file's order of keys (config.cpp).
    QList<QPair<QString, QString>> configValues() const;

    // ---- normalisers and reference files: members over the plain functions
    // of model/normalizers.h and model/nsireader.h (app/modelcalls.cpp)
protected slots:
    // Merge ./nsi/F032.xml into mLpuCodeName, ./nsi/F020.xml into mSmoCodeName.
    void loadLpuNames();
    void loadSmoNames();

public:
    // Text normalisers; they touch no window state, so they are static.
    static std::string normalizeSnils(std::string snils);
    static std::string stripSnils(std::string snils);
    static std::string normalizeENP(std::string enp);
    static std::string normalizeSum(std::string sum);
    static std::string normalizeDateDDMMGGGG(std::string date);

protected:

    // ---- registers/: regional register (regional.cpp)
public slots:
    // One person by one identifier (sF, sI, sO, sDR for the name kind; sDR
    // as "yyyy-MM-dd"); a new Human owned by the caller, or null when a
    // required value is empty, nobody is found or the lookup failed. failed,
    // when given, tells a failure from nobody found: it is set true when a
    // statement failed, the person's or (unless noAtt) that of the current
    // attachment, which leaves the person found without an attachment.
    // failure, when given, gets why in words for the log (empty otherwise).
    Human* getHumanByMEVRA(IdentyType kind, std::string s, std::string sDate = "", bool noAtt = false,
                           std::string sF = "", std::string sI = "", std::string sO = "", std::string sDR = "",
                           bool* failed = nullptr, std::string* failure = nullptr);

protected slots:
    std::map<std::string, std::string> getAttachInfoByMEVRA(IdentyType kind, std::string s);
    // The insurer code of the person with this old-style policy number (SNILS),
    // 0 when nobody is found or the policy is not in force; failed, when
    // given, is set true when the lookup itself failed (an unknown policy
    // leaves it false).
    int getSMObyPOLIS(std::string polis, bool* failed = nullptr);
    int getSMObySNILS(std::string snils, bool* failed = nullptr);
    std::string getAttachByMEVRA(IdentyType kind, std::string s);
    std::vector<Human*> getPeopleByFIO(std::string sF, std::string sI, std::string sO, std::string sDR,
                                       bool noAtt = false);
    // errorText, when given, gets the database's text of a failed lookup or
    // write (a failed statement keeps it on its query, not on the connection).
    bool attachHumanByEnp(std::string enp, std::string sDate, int attachMethod, int areaType, std::string moCode,
                          std::string snilsDoctor, std::string sDoctorDate, std::string sSubDiv, std::string sArea,
                          QString* errorText = nullptr);
    // sDate: "yyyy-MM-dd" or "dd.MM.yyyy"; empty means today.
    bool detachHumanByEnp(std::string enp, std::string sDate = "", QString* errorText = nullptr);

protected:

    // ---- registers/: federal register (federal*.cpp)
public slots:
    // Person data by one identifier; a new Human owned by the caller, or null.
    Human* getHumanByFERZL(IdentyType kind, std::string s, std::string sDate = "", std::string sF = "",
                           std::string sI = "", std::string sO = "", std::string sDR = "");

protected slots:
    bool attachHumanByEnpF(std::string enp, std::string dateAttachB, int attachMethod, int areaType,
                           std::string moCode, std::string snilsDoctor, std::string sDoctorDate = "",
                           std::string sSubDiv = "", std::string sArea = "", std::string sMoId = "",
                           std::string sMoDepId = "");
    bool detachHumanByEnpF(std::string enp, std::string sDate = "");
    void onNetError(QNetworkReply::NetworkError code);

protected:
    // Every person the federal register finds; the caller owns the records.
    std::vector<Human*> getPeopleByFERZL(IdentyType kind, std::string s, std::string sDate = "",
                                         std::string sF = "", std::string sI = "", std::string sO = "",
                                         std::string sDR = "");

private:
    // The request frame's shared steps (federal.cpp).
    bool ferzlBegin();
    bool ferzlVersion(const std::string& link, QString* version);
    // The person calls' checks before anything is sent: FerzlApiLink and
    // FerzlApiKey configured, the query complete, the link's version. A
    // missing setting or a birth date that is no day is a failure of the
    // call (ferzlProblem); a missing value finds nobody.
    bool ferzlPersonSettings();
    bool ferzlPersonQuery(IdentyType kind, const std::string& s, const std::string& sF, const std::string& sI,
                          const std::string& sO, const std::string& sDR, Ferzl::Query* query, QString* version);
    struct FerzlAnswer {
        QByteArray text;
        QNetworkReply::NetworkError error = QNetworkReply::NoError;
        int status = 0;      // the HTTP status, 0 when none came
        bool usable = false; // a whole reply of the kind asked for, with no error: it may be read
    };
    // Posts a request and sorts its reply out: usable only when it came with
    // no network error and a 2xx status and its SOAP body holds the
    // expectedResponse element. Otherwise lastFerzlError (an error reply's
    // message) or ferzlProblem says why, and the latter is logged.
    FerzlAnswer ferzlPost(const std::string& link, const QByteArray& request, const char* receivedLabel,
                          const char* expectedResponse);
    // True while a federal call waits for its reply in netLoop.
    bool ferzlWaiting = false;
    // Why the last federal call got no usable answer (a network error, an
    // HTTP status outside 2xx, a SOAP Fault, a page or document that is not
    // the reply, a damaged reply), in words for the clerk; empty otherwise.
    // Emptied when a call starts.
    std::string ferzlProblem;
    // Whether that reason is a SOAP Fault's, whatever the HTTP status it came
    // with (the Info tab adds it to its network-error line).
    bool ferzlFaulted = false;

public:
    // What the last federal call that failed has to say: the error reply's
    // message, else why no usable answer came (for a call refused before
    // sending: a missing setting of config.ini, a birth date that is no day).
    // Empty after a call that got its answer or found nobody, and after one
    // refused for a missing value.
    std::string ferzlFailureText() const;

protected:

    // ---- registers/: Info and Attachment tabs, cases (infotab.cpp, attachtab.cpp, cases.cpp)
    // Info tab (infotab.cpp).
protected slots:
    void processInfo();
    void findOIPS();
    void validateEnp();

protected:
    // end of the Info tab block

    // Attachment page (attachtab.cpp) and the cases export (cases.cpp).
public slots:
    // Writes the person's paid cases to "Cases_" + s + sF + "_out.csv".
    void exportCases(IdentyType kind, std::string s, std::string sF, std::string sI, std::string sO,
                     std::string sDR);

public:
    // The person's paid cases (sF, sI, sO, sDR for the name kind; sDR as
    // "yyyy-MM-dd"). Enters busy mode once the statement has run and leaves
    // it to the caller. ok, when given, turns false when the statement failed
    // (the list is then empty); a missing key or an unsupported kind is no
    // failure and gives an empty list without a statement.
    std::vector<struct Case> getCases(IdentyType kind, std::string s, std::string sF, std::string sI,
                                      std::string sO, std::string sDR, bool* ok = nullptr);

protected slots:
    void editAttachement();
    void syncAttachByList();
    void exportCasesButton();

protected:
    // end of the Attachment page and cases block

    // ---- exchange/: K-file exports (kfile*.cpp)
public slots:
    // The full K file for the insurer of le_smoK on the date of de_K.
    void exportK();
    // The K files of the ENP list in listFilePath, one per registration point.
    void exportKL();

public:
    // What exportK does, with its outcome for the console job: true when the
    // K file was written; every failure has its reason in the day log.
    bool exportFullK();
    // The date of the K-file exports (de_K), which setKDate sets.
    QDate kDate() const;

protected:
    // end of the K-file block

    // ---- exchange/: DN and PROF files, DN statistics (dnprof*.cpp)
public slots:
    // Split every file of ./DN (./PROF) into the persons of the two insurers
    // that take them, in ./DN/OUT (./PROF/OUT).
    void processDN();
    void processPROF();
    // Counts (organisation, diagnosis, speciality) over ./DN into DN_Stat.csv.
    void processDNStat();

protected slots:
    // Every file of ./PROF into a line-per-person table in ./PROF/OUT.
    void convertProf();

protected:
    // end of the DN and PROF block

    // ---- exchange/: MIAC exchange (miac*.cpp)
protected slots:
    // The MIAC's attachment-information requests, then its attach and
    // detach requests, in ./MIAC (miacslots.cpp).
    void processAttachInfoMIAC();
    void processAttachMIAC();

protected:
    // Runs one of the two jobs (0 information, 1 attach and detach) in busy
    // mode; false when nothing could be done (the regional register is not
    // connected, or ./MIAC and ./MIAC/OUT cannot be made).
    bool runMiacJob(int job);
    // "-miac": both jobs under one hold of ./MIAC; the exit code (0 done, 2
    // nothing could be done: no register, no folders, another run holds
    // ./MIAC).
    int runMiacBatch();
    // end of the MIAC block

    // ---- tools/: report scripts, report run, export and printing (report*.cpp)
protected slots:
    // Lists ./Reports/*.sqlm into cb_Report and reportScripts (once, at start).
    void loadReportScriptsList();
    // The statement of a script, ready to run; "" when it is refused or
    // cannot be read. Sets reportServer.
    std::string loadReportScript(std::string path);
    void getReport();
    // Checks the connection reportServer names, enters busy mode, clears the
    // table and starts the worker.
    void makeReportExternal(std::string sql);
    void startMakeReport(std::string sql, QSqlDatabase* database);
    // The worker's result: shown in ReportsView, busy mode left.
    void applyModel(class ReportModel* model);
    void reportPostProcess();
    void applyFilter();
    void resetFilter();
    void onReportTableClick();
    void reportToCSV();
    void printReport();

protected:
    // The whole content of a file, byte for byte; "" when it cannot be opened.
    std::string readFileIntoString(const std::string& path);
    // As the slot; runnable turns false when the script must not run at all
    // (refused or unreadable).
    std::string loadReportScript(const std::string& path, bool* runnable);
    // The table as the filter leaves it (null before the first report).
    class ReportRowFilter* reportRows() const;
    // Prints the shown table on a printer already chosen.
    void printReportOn(class QPrinter& printer);
    // Ends a report under way: asks the worker to stop and waits for its thread.
    void stopReport();
    // end of the reports block

    // ---- tools/: Excel person-list tool and payments checker (excel*.cpp, payments*.cpp)
protected slots:
    // The persons of the workbook at excelPath looked up row by row into a
    // CSV file beside it or back into the sheet (excelslot.cpp).
    void processExcelX();
    // The rows of a payment list checked against the cases database into a
    // CSV file beside the workbook (paymentsslot.cpp).
    void processPayExcelX();

protected:
    // end of the Excel tools block

    // ---- app/: console jobs (console.cpp)

    // ---- shared state, in this order
protected:
    bool editorEnabled = false;
    bool excelUseODBC = false;
    bool extendedInfo = false;
    std::string excelPath;
    std::string serverCOD, serverSMO, serverSMEV, serverPUOMP;
    std::string ferzlAttachementsApiLink, ferzlApiLink, ferzlApiKey;
    std::string userName, password;
    // configValues() as loadConfig left them: only what changed since is
    // written back, so that edits made to the file meanwhile stay.
    QList<QPair<QString, QString>> configAsRead;
    // Why config.ini holds no login this user can use (no User, no pwd, a
    // pwd that does not decipher with this user's key, a file that cannot be
    // read); empty when it holds one. Set by loadConfig.
    std::string savedLoginProblem;
    std::string osUserName;
    std::string lastFerzlError;
    std::string listFilePath;
    int reportServer = 0;
    AuthWindow* authWindow = nullptr;
    SimpleCrypt* crypt = nullptr;
    QSqlDatabase dbCOD, dbEXCEL, dbSMO, dbSMEV, dbPUOMP;
    // Guarded: it turns null when the reply object goes, so nothing reads a
    // released reply.
    QPointer<QNetworkReply> netReply;
    QNetworkAccessManager netManager;
    SqlModelMakerAsync* reportWorker = nullptr;
    QMessageBox messageBox;
    // Nobody sees this window (a console job, the MIAC batch): what the
    // message box gets on a failed connection also goes to the day log.
    bool windowless = false;
    QEventLoop netLoop;
    std::vector<std::string> reportScripts;
    Ui_MainWindow* ui = nullptr;
    bool closing = false;
};
