#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QUrl>

// LibreOffice Calc run headless with a profile of its own under dir, so
// that tests running at the same time do not share one. Calc's locale
// follows the environment's: English numbers everywhere.
inline bool runCalc(const QString& dir, const QStringList& args)
{
    const QString soffice = QStandardPaths::findExecutable(QStringLiteral("soffice"));
    if (soffice.isEmpty()) {
        qWarning("soffice not found (scripts/deps.sh installs libreoffice-calc-nogui)");
        return false;
    }
    QProcess p;
    p.setWorkingDirectory(dir);
    p.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    p.setProcessEnvironment(env);
    const QString profile = QUrl::fromLocalFile(dir + QStringLiteral("/calc-profile")).toString();
    p.start(soffice, QStringList{QStringLiteral("-env:UserInstallation=") + profile, QStringLiteral("--headless"),
                                 QStringLiteral("--norestore")}
                         + args);
    if (!p.waitForFinished(300000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        qWarning("soffice failed: %s", p.readAll().constData());
        return false;
    }
    return true;
}
