#include "app/connections.h"

#include "app/authwindow.h"
#include "model/daylog.h"
#include "app/mainwindow.h"

#include <QSqlError>

namespace Connections {

std::string braceQuote(const std::string& value)
{
    std::string out;
    out.reserve(value.size() + 2);
    out += '{';
    for (char c : value) {
        out += c;
        if (c == '}')
            out += '}';
    }
    out += '}';
    return out;
}

std::string odbcValue(const std::string& value)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    const bool needsQuotes = value.find(';') != std::string::npos || (!value.empty() && value.front() == '{')
        || (!value.empty() && (blank(value.front()) || blank(value.back())));
    return needsQuotes ? braceQuote(value) : value;
}

std::string smevConnectionString(const std::string& server, const std::string& user, const std::string& pwd)
{
    return "DRIVER={SQL Server}; SERVER=" + odbcValue(server)
        + ";Encrypt=no;Trusted_connection=no;Integrated Security=false;DATABASE=SRZ;UID=" + odbcValue(user)
        + ";PWD=" + odbcValue(pwd);
}

std::string puompConnectionString(const std::string& server, const std::string& user, const std::string& pwd)
{
    return "DRIVER={SQL Server};SERVER=" + odbcValue(server) + ";DATABASE=PUOMP_DATA_YK;UID=" + odbcValue(user)
        + ";PWD=" + odbcValue(pwd);
}

QString redact(QString text, const std::string& connectionString, const std::string& pwd)
{
    const QString mask = QStringLiteral("***");
    if (!connectionString.empty())
        text.replace(QString::fromStdString(connectionString), mask);
    const QString secret = QString::fromStdString(pwd);
    if (secret.size() >= 3)
        text.replace(secret, mask);
    return text;
}

} // namespace Connections

namespace {

// A successful connection puts its (empty) error text into the message box,
// except while the box is on screen: then it shows the failure of a
// connection tried a moment before, which the user has not read yet.
void keepShownFailure(QMessageBox& messageBox, const QString& text)
{
    if (!messageBox.isVisible())
        messageBox.setText(text);
}

// Opens an ODBC connection with its connection string. The message box gets
// the error text and native code (also after a success, when it reads only
// blanks) and is shown when the connection did not open. A window that nobody
// sees (`toDayLog`) also writes that failure to the day log, or the reason
// would be lost.
void openOdbc(QSqlDatabase& db, const char* name, const std::string& connectionString, const std::string& pwd,
              QMessageBox& messageBox, bool toDayLog)
{
    if (connectionString.size() > Connections::kMaxConnectionString) {
        db.close();
        const QString text = QStringLiteral("%1 DB is not connected: the server name, user name and password are "
                                            "too long together (the connection string may hold at most %2 "
                                            "characters).")
                                 .arg(QLatin1String(name))
                                 .arg(Connections::kMaxConnectionString);
        DayLog::line(text);
        messageBox.setText(text);
        messageBox.show();
        return;
    }
    db.setDatabaseName(QString::fromStdString(connectionString));
    db.open();
    const QSqlError error = db.lastError();
    // The database's text and the driver's text joined by a blank, a blank
    // and the native code; after a success only the blanks remain.
    const QString text = error.databaseText() + QLatin1Char(' ') + error.driverText() + QLatin1Char(' ')
        + error.nativeErrorCode();
    if (db.isOpen()) {
        keepShownFailure(messageBox, text);
        return;
    }
    const QString shown = Connections::redact(text, connectionString, pwd);
    if (toDayLog)
        DayLog::line(QStringLiteral("%1 DB is not connected: %2").arg(QLatin1String(name), shown.trimmed()));
    messageBox.setText(shown);
    messageBox.show();
}

// COD and SMO: Qt's Oracle driver, each on a connection of its own name,
// created when it is first needed (again when the driver was missing then).
void ensureOciConnection(QSqlDatabase& db, const QString& name)
{
    if (db.isValid() && db.connectionName() == name)
        return;
    db = QSqlDatabase();
    if (QSqlDatabase::contains(name))
        QSqlDatabase::removeDatabase(name);
    db = QSqlDatabase::addDatabase(QStringLiteral("QOCI"), name);
}

} // namespace

void MainWindow::connectSMEV(std::string user, std::string pwd)
{
    openOdbc(dbSMEV, "SMEV", Connections::smevConnectionString(serverSMEV, user, pwd), pwd, messageBox,
             windowless);
}

void MainWindow::connectPUOMP(std::string user, std::string pwd)
{
    openOdbc(dbPUOMP, "PUOMP", Connections::puompConnectionString(serverPUOMP, user, pwd), pwd, messageBox,
             windowless);
}

namespace {

// Opens COD or SMO. A failure goes to the day log with its native code,
// which is handed back; the message box gets the error text either way.
bool openOci(QSqlDatabase& db, const QString& name, const std::string& server, const std::string& user,
             const std::string& pwd, QMessageBox& messageBox, QString* nativeCode)
{
    ensureOciConnection(db, name);
    db.setHostName(QString::fromStdString(server));
    db.setDatabaseName(QStringLiteral("ORACLE"));
    db.setUserName(QString::fromStdString(user));
    db.setPassword(QString::fromStdString(pwd));
    db.open();
    const QSqlError error = db.lastError();
    const QString text = Connections::redact(error.text(), std::string(), pwd);
    if (db.isOpen()) {
        keepShownFailure(messageBox, text);
        return true;
    }
    messageBox.setText(text);
    if (error.isValid())
        DayLog::line(QStringLiteral("::") + text + QStringLiteral(" code:") + error.nativeErrorCode());
    *nativeCode = error.nativeErrorCode();
    return false;
}

} // namespace

void MainWindow::connectDB(std::string user, std::string pwd)
{
    if (serverCOD.empty())
        return;
    QString code;
    if (openOci(dbCOD, QStringLiteral("COD"), serverCOD, user, pwd, messageBox, &code))
        return;
    // The Oracle server's code for a rejected user name or password.
    if (code == QLatin1String("1017"))
        authWindow->show();
    messageBox.show();
}

void MainWindow::connectSMO(std::string user, std::string pwd)
{
    if (serverSMO.empty())
        return;
    QString code;
    if (openOci(dbSMO, QStringLiteral("SMO"), serverSMO, user, pwd, messageBox, &code))
        return;
    messageBox.show();
}

void MainWindow::connectConfigured(std::string user, std::string pwd)
{
    if (!serverCOD.empty())
        connectDB(user, pwd);
    if (!serverSMO.empty())
        connectSMO(user, pwd);
    // A new login replaces the connections that an earlier one opened.
    if (!serverSMEV.empty()) {
        disconnectSMEV();
        connectSMEV(user, pwd);
    }
    if (!serverPUOMP.empty()) {
        disconnectPUOMP();
        connectPUOMP(user, pwd);
    }
}

void MainWindow::disconnectDB() { dbCOD.close(); }
void MainWindow::disconnectSMEV() { dbSMEV.close(); }
void MainWindow::disconnectPUOMP() { dbPUOMP.close(); }
void MainWindow::disconnectExcel() { dbEXCEL.close(); }
