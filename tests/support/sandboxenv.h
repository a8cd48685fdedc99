#pragma once

#include <QDate>
#include <QProcessEnvironment>
#include <QString>

// The environment a test runs the sandbox program in: the clerk's user name,
// the offscreen platform, a UTF-8 locale, `runtimeDir` for Qt's runtime
// files, the day pinned at `today` and `registerFile` as the sample register.
inline QProcessEnvironment sandboxEnvironment(const QString& runtimeDir, const QDate& today,
                                              const QString& registerFile)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("USER", "clerk");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("LC_ALL", "C.UTF-8");
    env.insert("XDG_RUNTIME_DIR", runtimeDir);
    env.insert("REGTOOLS_TODAY", today.toString(Qt::ISODate));
    env.insert("REGTOOLS_SRZ_DB", registerFile);
    return env;
}
