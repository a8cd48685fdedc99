#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>

class QIODevice;

// config.ini as clerks and administrators write it by hand: UTF-8 text,
// sections in brackets, "Key=value" lines, the program's keys under the
// section header [%General]. A value is the text after "=" as written:
// blanks around it are dropped, commas and any letters stay, a backslash
// stays (two in a row stand for one), and a ";" after a blank begins a
// comment. A value in double quotes is the text between them, ";" included;
// inside the quotes \" stands for a quote and \\ for a backslash.
//
// Files stored by earlier versions through QSettings (INI format) read as
// QSettings reads them: a value in exactly the form QSettings writes (ASCII,
// letters beyond ASCII as escapes such as \x41e, quotes exactly around a
// value with ";", "," or "=" or blanks at either end) has its escapes read
// (a backslash before anything else is a hand-written one), and QSettings' marks
// "@@", @String(...), @ByteArray(...) are taken off any value.
//
// Rewriting the file changes only the lines of values that changed: every
// other line (comments, other sections, unknown keys, a value as it was
// written) stays as it was.
namespace ConfigFile {

// The text a written value stands for.
QString parseValue(const QString& written);
// How a value is written so that parseValue gives it back.
QString formatValue(const QString& value);

// The keys of the [%General] section and their values (a key given twice:
// the later one). Keys under any other header, a plain [General] included,
// are not the program's.
QMap<QString, QString> readGeneral(const QByteArray& file);

// The file with these values in its [%General] section: a key whose line
// already gives this value keeps its line, another key's line is replaced,
// a missing key is added at the end of the section (the section is added
// at the end of the file when there is none).
QByteArray updateGeneral(const QByteArray& file, const QList<QPair<QString, QString>>& values);

// Writes the text to a device; false when not all of it was written.
bool write(QIODevice& device, const QByteArray& text);

} // namespace ConfigFile
