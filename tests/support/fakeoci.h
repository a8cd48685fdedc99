#pragma once

#include <QList>
#include <QString>

// A stand-in for Qt's Oracle driver "QOCI", which Debian does not ship.
// Tests and the sandbox register it with install(); the COD and SMO
// connections then open through it. What an open does is chosen per host
// name (the connection's server): fail with a native code and text, succeed
// with no data, or serve queries from a SQLite file through Qt's QSQLITE.
// A host without its own choice uses the choice made for the host "" (any
// host), and with none made the open succeeds.
namespace FakeOci {

// Registers the driver under "QOCI" (again after uninstall()).
void install();
// Removes the registration, so that "QOCI" is looked up as a plug-in again.
void uninstall();
// Forgets every choice and every recorded login.
void reset();

void failOpen(const QString& host, const QString& nativeCode, const QString& text);
void succeed(const QString& host);
void serveSqlite(const QString& host, const QString& sqliteFile);

// What each open was given, in order.
struct Login
{
    QString host;
    QString database;
    QString user;
    QString password;
};
QList<Login> logins();

} // namespace FakeOci
