#pragma once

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

// The one window of the program. Every operation is a slot of it; the work
// behind a slot lives in plain functions and small classes of its subsystem
// folder, so that tests can reach it without a window.
//
// The slots are defined in the folder of their subsystem: app/ (shell,
// configuration, connections, console jobs), model/ (normalisers, reference
// file reader), registers/ (regional and federal registers, Info and
// Attachment tabs, cases), exchange/ and tools/.
class MainWindow : public QMainWindow
{
    Q_OBJECT

    // Tests reach the window's state through this (defined by the tests).
    friend struct MainWindowProbe;

public:
    explicit MainWindow(QWidget* parent = nullptr, bool batch = false);
    ~MainWindow() override;

    // ---- app/: shell, connections, configuration (mainwindow.cpp, connections.cpp, config.cpp)
public slots:

protected slots:

protected:
    void closeEvent(QCloseEvent* event) override;

    // ---- model/: normalisers and reference files (normalizers.cpp, nsireader.cpp)

    // ---- registers/: regional register (regional.cpp)

    // ---- registers/: federal register (federal*.cpp)

    // ---- registers/: Info and Attachment tabs, cases (infotab.cpp, attachtab.cpp, cases.cpp)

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
    QEventLoop netLoop;
    std::vector<std::string> reportScripts;
    Ui_MainWindow* ui = nullptr;
    bool closing = false;
};
