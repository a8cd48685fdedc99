#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>

class QTemporaryDir;
class QWidget;

// What the tests that drive a MainWindow share: the window's surroundings (a
// folder of its own, the settings file, the clock, the day log, the sample
// register behind the SQL substitute), its widgets by name, and the password
// as the window saves it.
namespace TestWindow {

// Makes `dir` the current folder and the home of the settings file
// ("config.ini"), pins the clock at `now` and appends every day-log line to
// `log`. False, with a warning saying why, when the folder cannot be used.
bool enter(const QTemporaryDir& dir, const QDateTime& now, QStringList* log);
// Undoes enter() and resets the SQL substitute; call it once the window is gone.
void leave();

// Appends every day-log line to `log`, as enter() does, and closes `window`
// at the count-th line that begins with `prefix`; *seen counts those lines.
// The sink refers to all three: set another before they go.
void closeAtLine(QWidget* window, QStringList* log, const char* prefix, int count, int* seen);

// Creates the sample register at `path` for the pinned day and makes it the
// file the SQL substitute opens for DATABASE=SRZ.
bool useSampleRegister(const QString& path, QString* error);

// The child of that type and object name; a missing one stops the program.
template <class T>
T* child(const QObject* parent, const char* name)
{
    T* found = parent->findChild<T*>(QString::fromLatin1(name));
    if (!found)
        qFatal("no widget %s", name);
    return found;
}

// A password as the window saves it for that system user (pwd= in config.ini).
QString savedPassword(const char* osUser, const char* password);

} // namespace TestWindow
