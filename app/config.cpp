#include "model/daylog.h"
#include "app/mainwindow.h"
#include "model/simplecrypt.h"

#include <QCoreApplication>
#include <QFile>
#include <QSettings>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString& configPathOverride()
{
    static QString path;
    return path;
}

std::string readText(QSettings& s, const char* key)
{
    return s.value(QLatin1String(key), QString()).toString().toUtf8().toStdString();
}

void writeText(QSettings& s, const char* key, const std::string& value)
{
    s.setValue(QLatin1String(key), QString::fromUtf8(value.data(), int(value.size())));
}

// config.ini holds the enciphered password and the federal token: only its
// owner may read it. A new file is created with owner-only permissions before
// the settings writer fills it (the writer keeps an existing file's
// permissions), and an existing one is narrowed afterwards.
void createPrivately(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd >= 0)
        ::close(fd);
}

} // namespace

QString MainWindow::configPath()
{
    if (!configPathOverride().isEmpty())
        return configPathOverride();
    return QCoreApplication::applicationDirPath() + QStringLiteral("/config.ini");
}

void MainWindow::setConfigPath(const QString& path) { configPathOverride() = path; }

void MainWindow::loadConfig()
{
    QSettings s(configPath(), QSettings::IniFormat);
    s.beginGroup(QStringLiteral("General"));
    serverCOD = readText(s, "ServerCOD");
    serverSMO = readText(s, "ServerSMO");
    serverSMEV = readText(s, "ServerSMEV");
    serverPUOMP = readText(s, "ServerPUOMP");
    ferzlApiLink = readText(s, "FerzlApiLink");
    ferzlAttachementsApiLink = readText(s, "FerzlAttachementsApiLink");
    ferzlApiKey = readText(s, "FerzlApiKey");
    userName = readText(s, "User");
    // A pwd that does not decipher (another user's key, damaged text) reads
    // as no password, which leads to the login dialog.
    password = crypt->decryptToString(s.value(QStringLiteral("pwd"), QString()).toString()).toUtf8().toStdString();
    editorEnabled = s.value(QStringLiteral("EditorEnabled"), false).toBool();
    excelUseODBC = s.value(QStringLiteral("ExcelUseODBC"), false).toBool();
    extendedInfo = s.value(QStringLiteral("ExtendedInfo"), false).toBool();
    s.endGroup();
}

void MainWindow::saveConfig()
{
    const QString path = configPath();
    createPrivately(path);
    {
        QSettings s(path, QSettings::IniFormat);
        s.beginGroup(QStringLiteral("General"));
        writeText(s, "ServerCOD", serverCOD);
        writeText(s, "ServerSMO", serverSMO);
        writeText(s, "ServerSMEV", serverSMEV);
        writeText(s, "ServerPUOMP", serverPUOMP);
        writeText(s, "FerzlApiLink", ferzlApiLink);
        writeText(s, "FerzlAttachementsApiLink", ferzlAttachementsApiLink);
        writeText(s, "FerzlApiKey", ferzlApiKey);
        writeText(s, "User", userName);
        // An empty password leaves the stored one as it is.
        if (!password.empty())
            s.setValue(QStringLiteral("pwd"), crypt->encryptToString(QByteArray::fromStdString(password)));
        s.setValue(QStringLiteral("EditorEnabled"), editorEnabled);
        s.setValue(QStringLiteral("ExcelUseODBC"), excelUseODBC);
        s.setValue(QStringLiteral("ExtendedInfo"), extendedInfo);
        s.endGroup();
        s.sync();
        if (s.status() != QSettings::NoError) {
            DayLog::line(QStringLiteral("::saveConfig: ") + path + QStringLiteral(" could not be written."));
            return;
        }
    }
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}
