#include "model/daylog.h"
#include "model/savefile.h"
#include "app/mainwindow.h"
#include "model/simplecrypt.h"

#include "app/configfile.h"

#include <QCoreApplication>
#include <QFile>
#include <QSaveFile>

#include <cctype>
#include <cstdio>
#include <vector>

namespace ConfigFile {

namespace {

const QString kSection = QStringLiteral("%General");

bool isBlank(QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); }

// A line of the file without its line end.
QString lineText(const QByteArray& line)
{
    QByteArray bytes = line;
    if (bytes.endsWith('\r'))
        bytes.chop(1);
    return QString::fromUtf8(bytes);
}

// The section a header line opens; false for any other line.
bool sectionOf(const QString& line, QString* name)
{
    const QString t = line.trimmed();
    if (!t.startsWith(QLatin1Char('[')))
        return false;
    const int close = t.indexOf(QLatin1Char(']'));
    *name = t.mid(1, close < 0 ? -1 : close - 1).trimmed();
    return true;
}

// The key and the written value of a "Key=value" line; false for comments,
// blank lines and lines without "=".
bool keyOf(const QString& line, QString* key, QString* written)
{
    const QString t = line.trimmed();
    if (t.isEmpty() || t.startsWith(QLatin1Char(';')) || t.startsWith(QLatin1Char('#')))
        return false;
    const int eq = line.indexOf(QLatin1Char('='));
    if (eq <= 0)
        return false;
    *key = line.left(eq).trimmed();
    *written = line.mid(eq + 1);
    return !key->isEmpty();
}

} // namespace

namespace {

bool isOctal(QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('7'); }
bool isHex(QChar c) { return c.unicode() < 0x80 && isxdigit(c.unicode()); }

// The character a backslash escape of QSettings stands for, or 0 when the
// escape is not one of its own.
char namedEscape(QChar c)
{
    switch (c.unicode()) {
    case 'a': return '\a';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'v': return '\v';
    case '"': return '"';
    case '\'': return '\'';
    case '?': return '?';
    case '\\': return '\\';
    default: return 0;
    }
}

// The earlier versions stored config.ini through QSettings, which writes a
// value in printable ASCII only: every other character as an escape (\t,
// \x41e, \0), a backslash as "\\", a quote as \", and the whole in quotes
// exactly when it holds ";", "," or "=" or begins or ends with a blank. A
// value in that form whose escapes are only "\\", \" and \x escapes of
// letters beyond ASCII is read with QSettings' escapes. Any other (UTF-8
// letters, dbhost,1433 without quotes, a backslash before a letter QSettings
// does not escape, as in dbhost\SQLEXPRESS) was written by hand and keeps its
// backslashes but for "\\" and, inside quotes, \".
bool inQSettingsForm(const QString& written)
{
    const QString t = written.trimmed();
    const bool quoted = t.size() >= 2 && t.startsWith(QLatin1Char('"')) && t.endsWith(QLatin1Char('"'));
    const QString body = quoted ? t.mid(1, t.size() - 2) : t;
    const bool needsQuotes = body.contains(QLatin1Char(';')) || body.contains(QLatin1Char(','))
        || body.contains(QLatin1Char('=')) || body.startsWith(QLatin1Char(' ')) || body.endsWith(QLatin1Char(' '));
    if (quoted != needsQuotes)
        return false;
    const int n = body.size();
    // A letter beyond the basic plane comes as two escapes, its surrogates;
    // a lone surrogate is no text at all.
    bool highSurrogate = false;
    for (int i = 0; i < n; ++i) {
        const QChar c = body.at(i);
        if (c.unicode() < 0x20 || c.unicode() > 0x7e || c == QLatin1Char('"'))
            return false;
        if (c != QLatin1Char('\\')) {
            if (highSurrogate)
                return false;
            continue;
        }
        if (i + 1 >= n)
            return false;
        const QChar e = body.at(++i);
        if (e == QLatin1Char('\\') || e == QLatin1Char('"')) {
            if (highSurrogate)
                return false;
            continue;
        }
        // Of QSettings' other escapes only the hexadecimal one for a letter
        // beyond ASCII can stand in one of our values (a user name in
        // Cyrillic); \t, \n, \0, octal and the like would be control
        // characters, which no server, link, key or name holds. A backslash
        // before them is one written by hand (dbhost\test is the instance
        // "test" of dbhost, not a tab).
        if (e != QLatin1Char('x'))
            return false;
        uint code = 0;
        int digits = 0;
        while (i + 1 < n && isHex(body.at(i + 1)) && digits < 8) {
            code = code * 16 + uint(QString(body.at(++i)).toUInt(nullptr, 16));
            ++digits;
        }
        // QSettings also escapes a hexadecimal digit that follows such an
        // escape, so that it is not read as part of it.
        const bool hexDigit = code < 0x80 && isHex(QChar(ushort(code)));
        if (digits == 0 || code > 0xffff || (code < 0x7f && !hexDigit))
            return false;
        if (QChar::isLowSurrogate(code) != highSurrogate)
            return false;
        highSurrogate = QChar::isHighSurrogate(code);
    }
    return !highSurrogate;
}

// Reads the escape whose backslash is at i into out as QSettings does (a
// hexadecimal or octal escape takes every digit that follows); the index of
// its last character.
int readEscape(const QString& written, int i, QString* out)
{
    const QChar e = written.at(++i);
    if (const char named = namedEscape(e)) {
        *out += QLatin1Char(named);
        return i;
    }
    const bool hex = e == QLatin1Char('x');
    if (hex)
        ++i;
    uint code = 0;
    for (; i < written.size() && (hex ? isHex(written.at(i)) : isOctal(written.at(i))); ++i)
        code = code * (hex ? 16 : 8) + uint(QString(written.at(i)).toUInt(nullptr, 16));
    *out += QChar(ushort(code));
    return i - 1;
}

// QSettings' marks at the front of a stored text: "@@" for a text beginning
// with "@", @String(...) for one holding a null character, @ByteArray(...)
// for bytes, @Invalid() for no value.
QString withoutTypeMark(const QString& value)
{
    if (!value.startsWith(QLatin1Char('@')))
        return value;
    if (value.endsWith(QLatin1Char(')'))) {
        if (value.startsWith(QLatin1String("@ByteArray(")))
            return QString::fromUtf8(value.mid(11, value.size() - 12).toLatin1());
        if (value.startsWith(QLatin1String("@String(")))
            return value.mid(8, value.size() - 9);
        if (value == QLatin1String("@Invalid()"))
            return QString();
    }
    if (value.startsWith(QLatin1String("@@")))
        return value.mid(1);
    return value;
}

} // namespace

QString parseValue(const QString& written)
{
    const bool escapes = inQSettingsForm(written);
    QString out;
    int i = 0;
    const int n = written.size();
    while (i < n && isBlank(written.at(i)))
        ++i;
    if (i < n && written.at(i) == QLatin1Char('"')) {
        for (++i; i < n; ++i) {
            const QChar c = written.at(i);
            if (c == QLatin1Char('\\') && escapes) {
                i = readEscape(written, i, &out);
            } else if (c == QLatin1Char('\\') && i + 1 < n
                       && (written.at(i + 1) == QLatin1Char('\\') || written.at(i + 1) == QLatin1Char('"'))) {
                out += written.at(++i);
            } else if (c == QLatin1Char('"')) {
                break; // what follows the closing quote is a comment
            } else {
                out += c;
            }
        }
        return withoutTypeMark(out);
    }
    int kept = 0; // blanks at the end are dropped, escaped ones are not
    for (; i < n; ++i) {
        const QChar c = written.at(i);
        if (c == QLatin1Char(';') && (out.isEmpty() || isBlank(written.at(i - 1))))
            break;
        if (c == QLatin1Char('\\') && escapes) {
            i = readEscape(written, i, &out);
            kept = out.size();
            continue;
        }
        if (c == QLatin1Char('\\') && i + 1 < n && written.at(i + 1) == QLatin1Char('\\'))
            ++i;
        out += c;
        if (!isBlank(c))
            kept = out.size();
    }
    out.truncate(kept);
    return withoutTypeMark(out);
}

QString formatValue(const QString& value)
{
    QString v = value;
    // A line holds one value: line breaks cannot be written.
    v.replace(QLatin1Char('\r'), QLatin1Char(' '));
    v.replace(QLatin1Char('\n'), QLatin1Char(' '));
    const bool quoted = v.contains(QLatin1Char(';')) || v.contains(QLatin1Char('"'))
        || (!v.isEmpty() && (isBlank(v.front()) || isBlank(v.back())));
    v.replace(QStringLiteral("\\"), QStringLiteral("\\\\"));
    // A leading "@" is doubled, as QSettings does, so that the text is not
    // taken for one of its marks.
    if (v.startsWith(QLatin1Char('@')))
        v.prepend(QLatin1Char('@'));
    if (!quoted)
        return v;
    v.replace(QStringLiteral("\""), QStringLiteral("\\\""));
    return QLatin1Char('"') + v + QLatin1Char('"');
}

QMap<QString, QString> readGeneral(const QByteArray& file)
{
    QMap<QString, QString> values;
    bool inGeneral = false;
    for (const QByteArray& raw : file.split('\n')) {
        const QString line = lineText(raw);
        QString name, key, written;
        if (sectionOf(line, &name))
            inGeneral = name == kSection;
        else if (inGeneral && keyOf(line, &key, &written))
            values[key] = parseValue(written);
    }
    return values;
}

QByteArray updateGeneral(const QByteArray& file, const QList<QPair<QString, QString>>& values)
{
    QList<QByteArray> lines = file.split('\n');
    const bool endsWithBreak = file.isEmpty() || file.endsWith('\n');
    if (endsWithBreak)
        lines.removeLast(); // the empty text after the last line break

    // Where the section is: its header line and the line after its last key.
    int header = -1, sectionEnd = -1;
    QMap<QString, int> keyLine;
    bool inGeneral = false;
    for (int i = 0; i < lines.size(); ++i) {
        const QString line = lineText(lines.at(i));
        QString name, key, written;
        if (sectionOf(line, &name)) {
            inGeneral = name == kSection;
            if (inGeneral && header < 0) {
                header = i;
                sectionEnd = i + 1;
            }
        } else if (inGeneral && keyOf(line, &key, &written)) {
            keyLine[key] = i;
            if (i + 1 > sectionEnd)
                sectionEnd = i + 1;
        }
    }

    QList<QByteArray> added;
    for (const auto& kv : values) {
        const QByteArray text = (kv.first + QLatin1Char('=') + formatValue(kv.second)).toUtf8();
        const auto it = keyLine.constFind(kv.first);
        if (it == keyLine.constEnd()) {
            added << text;
            continue;
        }
        QString key, written;
        keyOf(lineText(lines.at(*it)), &key, &written);
        if (parseValue(written) != kv.second)
            lines[*it] = text;
    }
    if (!added.isEmpty()) {
        if (header < 0) {
            if (!lines.isEmpty() && !lineText(lines.last()).trimmed().isEmpty())
                lines << QByteArray();
            lines << "[" + kSection.toUtf8() + "]";
            lines << added;
        } else {
            for (int i = 0; i < added.size(); ++i)
                lines.insert(sectionEnd + i, added.at(i));
        }
    }
    QByteArray out = lines.join('\n');
    if (!lines.isEmpty())
        out += '\n';
    return out;
}

bool write(QIODevice& device, const QByteArray& text)
{
    return device.write(text) == text.size();
}

} // namespace ConfigFile

namespace {

QString& configPathOverride()
{
    static QString path;
    return path;
}

std::string textValue(const QMap<QString, QString>& values, const char* key)
{
    return values.value(QLatin1String(key)).toUtf8().toStdString();
}

// Qt's text-to-bool rule: empty, "0" and "false" (any case) are false.
bool boolValue(const QMap<QString, QString>& values, const char* key)
{
    const QString t = values.value(QLatin1String(key)).trimmed();
    return !(t.isEmpty() || t == QLatin1String("0") || t.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0);
}

QString q(const std::string& s) { return QString::fromUtf8(s.data(), int(s.size())); }

bool isSwitch(const QString& key)
{
    return key == QLatin1String("EditorEnabled") || key == QLatin1String("ExcelUseODBC")
        || key == QLatin1String("ExtendedInfo");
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
    // A missing or unreadable file gives every default. A missing one is a
    // first start (the window's end creates it); one that is there but
    // cannot be read (a folder, no permission) is said on standard error and
    // in the day log, since the run then has no servers and no saved login.
    const QString path = configPath();
    QByteArray text;
    QFile in(path);
    QString unreadable;
    if (in.open(QIODevice::ReadOnly)) {
        text = in.readAll();
        if (in.error() != QFileDevice::NoError) {
            unreadable = in.errorString();
            text.clear();
        }
    } else if (in.exists()) {
        unreadable = in.errorString();
    }
    if (!unreadable.isEmpty()) {
        const QString line = QStringLiteral("config.ini %1 cannot be read: %2; the run goes on without its settings.")
                                 .arg(path, unreadable);
        std::fprintf(stderr, "regtools: %s\n", line.toLocal8Bit().constData());
        std::fflush(stderr);
        DayLog::line(line);
    }
    const QMap<QString, QString> v = ConfigFile::readGeneral(text);
    serverCOD = textValue(v, "ServerCOD");
    serverSMO = textValue(v, "ServerSMO");
    serverSMEV = textValue(v, "ServerSMEV");
    serverPUOMP = textValue(v, "ServerPUOMP");
    ferzlApiLink = textValue(v, "FerzlApiLink");
    ferzlAttachementsApiLink = textValue(v, "FerzlAttachementsApiLink");
    ferzlApiKey = textValue(v, "FerzlApiKey");
    userName = textValue(v, "User");
    // A pwd that does not decipher (another user's key, damaged text) reads
    // as no password, which leads to the login dialog.
    const QString storedPwd = v.value(QStringLiteral("pwd"));
    password = crypt->decryptToString(storedPwd).toUtf8().toStdString();
    // What a run without windows needs to connect: both, and a pwd that this
    // user's key deciphers (the key is derived from USER).
    savedLoginProblem.clear();
    if (!unreadable.isEmpty()) {
        savedLoginProblem = "the file cannot be read";
    } else {
        std::vector<std::string> lacks;
        if (userName.empty())
            lacks.push_back("no User");
        if (storedPwd.isEmpty())
            lacks.push_back("no pwd");
        else if (password.empty())
            lacks.push_back("a pwd that this user's key cannot decipher (saved by another operating-system user, "
                            "or damaged)");
        for (size_t i = 0; i < lacks.size(); ++i)
            savedLoginProblem += (i == 0 ? "it has " : " and ") + lacks[i];
    }
    editorEnabled = boolValue(v, "EditorEnabled");
    excelUseODBC = boolValue(v, "ExcelUseODBC");
    extendedInfo = boolValue(v, "ExtendedInfo");
    configAsRead = configValues();
}

std::string MainWindow::noSavedLoginLine() const
{
    if (savedLoginProblem.empty())
        return std::string();
    const std::string user = osUserName.empty() ? std::string("USER not set") : osUserName;
    return "config.ini (" + configPath().toUtf8().toStdString() + ") holds no saved login that this user (" + user
        + ") can use: " + savedLoginProblem
        + ". The databases are not connected; a login in the window (the program started without options, "
          "by this user) saves one.";
}

QList<QPair<QString, QString>> MainWindow::configValues() const
{
    const auto yesNo = [](bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); };
    return {
        {QStringLiteral("ServerCOD"), q(serverCOD)},
        {QStringLiteral("ServerSMO"), q(serverSMO)},
        {QStringLiteral("ServerSMEV"), q(serverSMEV)},
        {QStringLiteral("ServerPUOMP"), q(serverPUOMP)},
        {QStringLiteral("FerzlApiLink"), q(ferzlApiLink)},
        {QStringLiteral("FerzlAttachementsApiLink"), q(ferzlAttachementsApiLink)},
        {QStringLiteral("FerzlApiKey"), q(ferzlApiKey)},
        {QStringLiteral("User"), q(userName)},
        {QStringLiteral("pwd"), q(password)},
        {QStringLiteral("EditorEnabled"), yesNo(editorEnabled)},
        {QStringLiteral("ExcelUseODBC"), yesNo(excelUseODBC)},
        {QStringLiteral("ExtendedInfo"), yesNo(extendedInfo)},
    };
}

void MainWindow::saveConfig()
{
    const QString path = configPath();
    // Whether the login given in the dialog during this run is among what
    // is to be written.
    const QList<QPair<QString, QString>> now = configValues();
    bool loginGiven = false;
    for (int i = 0; i < now.size(); ++i) {
        const QString& key = now.at(i).first;
        if ((key == QLatin1String("User") || key == QLatin1String("pwd"))
            && (i >= configAsRead.size() || configAsRead.at(i) != now.at(i)))
            loginGiven = true;
    }
    // Said in the day log and on standard error, where the clerk who closes
    // the window sees it: a login that is not saved must be given again at
    // the next start.
    const auto failed = [&path, loginGiven](const QString& why) {
        DayLog::line(QStringLiteral("::saveConfig: ") + path + QStringLiteral(" could not be written."));
        QString text = QStringLiteral("regtools: %1 could not be written: %2").arg(path, why);
        if (loginGiven)
            text += QStringLiteral("; the login given in this run is not saved");
        std::fprintf(stderr, "%s.\n", text.toLocal8Bit().constData());
        std::fflush(stderr);
    };
    // The file as it stands: its other lines are kept. One that exists but
    // cannot be read is not replaced.
    QByteArray before;
    QFile in(path);
    const bool exists = in.exists();
    if (exists) {
        if (!in.open(QIODevice::ReadOnly)) {
            failed(in.errorString());
            return;
        }
        before = in.readAll();
        in.close();
    }

    // config.ini holds the enciphered password and the federal token: only
    // its owner may read it. It is narrowed to what its owner has, which is
    // never more than before: a file its owner made read-only stays so.
    const QFileDevice::Permissions ownerOnly = exists
        ? QFile::permissions(path) & (QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner)
        : QFileDevice::ReadOwner | QFileDevice::WriteOwner;

    // Only what the user changed in the window during this run (the login
    // given in the dialog) is written, over the file as it stands now: a
    // value edited by hand meanwhile stays. A file that is gone gets every
    // value of the run.
    const bool whole = !exists;
    const QMap<QString, QString> read = ConfigFile::readGeneral(before);
    QList<QPair<QString, QString>> values;
    for (int i = 0; i < now.size(); ++i) {
        const QString& key = now.at(i).first;
        const QString& value = now.at(i).second;
        if (!whole && i < configAsRead.size() && configAsRead.at(i) == now.at(i))
            continue;
        if (key == QLatin1String("pwd")) {
            // An empty password leaves the stored one as it is.
            if (!password.empty())
                values.append({key, crypt->encryptToString(QByteArray::fromStdString(password))});
        } else if (isSwitch(key)) {
            // A switch written by hand as "yes" or "1" keeps its line while
            // it means the same.
            const bool on = value == QLatin1String("true");
            const QByteArray k = key.toLatin1();
            values.append({key, read.contains(key) && boolValue(read, k.constData()) == on ? read.value(key) : value});
        } else {
            values.append({key, value});
        }
    }

    // Nothing changed: the text stays, the file is narrowed.
    if (values.isEmpty()) {
        QFile::setPermissions(path, ownerOnly);
        return;
    }
    // A file its owner made read-only is not rewritten, whoever runs the
    // program (the system administrator's account may write it all the
    // same).
    if (exists && !(ownerOnly & QFileDevice::WriteOwner)) {
        QFile::setPermissions(path, ownerOnly);
        failed(QStringLiteral("the file is read-only"));
        return;
    }
    // The new text is written owner-only and renamed into place.
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly)) {
        failed(out.errorString());
        return;
    }
    out.setPermissions(ownerOnly);
    if (!ConfigFile::write(out, ConfigFile::updateGeneral(before, values)) || !commitSaveFile(out)) {
        failed(out.errorString());
        return;
    }
    QFile::setPermissions(path, ownerOnly);
}
