#include "exchange/miacfiles.h"
#include "exchange/miacstate.h"

#include "model/runfiles.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cstdio>
#include <utility>
#include <vector>

#ifndef REGTOOLS_MIAC_SENDER
#define REGTOOLS_MIAC_SENDER "TERRITORIAL FUND OF COMPULSORY MEDICAL INSURANCE"
#endif
#ifndef REGTOOLS_MIAC_SENDER_CODE
#define REGTOOLS_MIAC_SENDER_CODE "0000000000000"
#endif

namespace Miac {

const JobNames& namesOf(Job job)
{
    static const JobNames info{QStringLiteral("06000-ATTZP"), QStringLiteral("AttachmentZp"),
                               QStringLiteral("AttachmentZpResultBatch"), QStringLiteral("AttachmentZpResultList"),
                               QStringLiteral("AttachmentZpResult"), "::processAttachInfoMIAC(void)"};
    static const JobNames attach{QStringLiteral("06000-ATT."), QStringLiteral("Attachment"),
                                 QStringLiteral("AttachmentBatch"), QStringLiteral("AttachmentListResult"),
                                 QStringLiteral("AttachmentResult"), "::processAttachMIAC(void)"};
    return job == Job::Info ? info : attach;
}

QString batchSender() { return QString::fromUtf8(REGTOOLS_MIAC_SENDER); }
QString codeSender() { return QString::fromUtf8(REGTOOLS_MIAC_SENDER_CODE); }

namespace {

bool hasPrefixAndExtension(const QString& fileName, const QString& prefix, const QString& extension)
{
    return fileName.startsWith(prefix, Qt::CaseSensitive) && fileName.size() >= prefix.size() + extension.size()
        && fileName.endsWith(extension, Qt::CaseInsensitive);
}

} // namespace

bool isRequestArchive(const QString& fileName, const QString& prefix)
{
    // The prefix's final dot may be the extension's too: "06000-ATT.zip" is
    // an archive of the attach job like any other.
    return fileName.startsWith(prefix, Qt::CaseSensitive)
        && fileName.endsWith(QLatin1String(".zip"), Qt::CaseInsensitive);
}

bool isRequestFile(const QString& fileName, const QString& prefix)
{
    // Here the extension must follow the prefix: "06000-ATT.xml" would give
    // the result "06000-ATT-MEVRA.xml", which no job packs.
    return hasPrefixAndExtension(fileName, prefix, QStringLiteral(".xml"));
}

bool isResultFile(const QString& fileName, const QString& prefix) { return isRequestFile(fileName, prefix); }

QString resultPathFor(const QString& outDirAbsolute, const QString& requestFileName)
{
    return outDirAbsolute + QLatin1Char('/') + requestFileName.left(requestFileName.size() - 4)
        + QStringLiteral("-MEVRA.xml");
}

QString resultArchivePathFor(const QString& resultPath)
{
    return resultPath.left(resultPath.size() - 4) + QStringLiteral(".zip");
}

QStringList filesOf(const QDir& dir, const std::function<bool(const QString&)>& test)
{
    QStringList names;
    const QStringList all = dir.entryList(QDir::Files | QDir::NoSymLinks | QDir::NoDotAndDotDot | QDir::Hidden);
    for (const QString& name : all)
        if (test(name))
            names << name;
    sortInRunOrder(names);
    return names;
}

bool copyFile(const QString& from, const QString& to, QString* why)
{
    QFile in(from);
    if (!in.open(QIODevice::ReadOnly)) {
        *why = QStringLiteral("cannot read %1: %2").arg(from, in.errorString());
        return false;
    }
    QFile out(to);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        *why = QStringLiteral("cannot write %1: %2").arg(to, out.errorString());
        return false;
    }
    auto failed = [&](QFile& side, const char* what) {
        *why = QStringLiteral("cannot %1 %2: %3").arg(QLatin1String(what), side.fileName(), side.errorString());
        out.close();
        QFile::remove(to);
        return false;
    };
    QByteArray buffer(1 << 16, Qt::Uninitialized);
    for (;;) {
        const qint64 n = in.read(buffer.data(), buffer.size());
        if (n < 0)
            return failed(in, "read");
        if (n == 0)
            break;
        // A short write is followed by one more, which says why it fell short.
        for (qint64 done = 0; done < n;) {
            const qint64 w = out.write(buffer.constData() + done, n - done);
            if (w <= 0)
                return failed(out, "write");
            done += w;
        }
    }
    out.close();
    if (out.error() != QFileDevice::NoError)
        return failed(out, "write");
    return true;
}

QString unpackProgram()
{
    const QFileInfo local(QDir::current().filePath(QStringLiteral("7za")));
    if (local.isFile())
        return local.absoluteFilePath();
    return QStringLiteral("7za");
}

QString packProgram() { return QStringLiteral("7za"); }

namespace {

// One run of the archiver in a folder, with an argument list (no shell).
struct Run {
    ArchiverResult result;
    QString output;
};

// What the archiver says when the archive itself cannot be read: it is not
// an archive, its headers or data are broken or cut off, it needs a method
// or a password we do not have. Retried, it fails the same way.
const char* const kArchiveFaults[] = {
    "Can not open the file as", // "... as archive", "... as [zip] archive"
    "Cannot open the file as",
    "Can not open encrypted archive",
    "Cannot open encrypted archive",
    "Is not archive",
    "Headers Error",
    "Unexpected end of archive",
    "Unexpected end of data",
    "Data Error",
    "CRC Failed",
    "CRC Error",
    "Unsupported Method",
    "Unsupported feature",
    "Unavailable data",
    "Wrong password",
};

// The line as a fault of the archive, when it is one: "ERROR: Data Error :
// 06000-ATT.1.xml", "Open ERROR: Cannot open the file as [zip] archive",
// "ERROR: request.zip : Cannot open the file as archive", or the phrase
// alone under "ERRORS:". Only the start of the line counts: an entry's name
// further on says nothing.
bool isArchiveFault(QString line, const QString& archiveName)
{
    static const QRegularExpression errorMark(QStringLiteral("^(Open\\s+)?ERROR:\\s*"),
                                              QRegularExpression::CaseInsensitiveOption);
    line.remove(errorMark);
    const QString named = archiveName + QStringLiteral(" : ");
    if (line.startsWith(named))
        line.remove(0, named.size());
    for (const char* fault : kArchiveFaults)
        if (line.startsWith(QLatin1String(fault), Qt::CaseInsensitive))
            return true;
    return false;
}

// `archiveName` is the archive as the arguments name it.
Run runArchiver(const QString& program, const QStringList& arguments, const QString& workDir,
                const QString& archiveName)
{
    Run r;
    QProcess p;
    p.setWorkingDirectory(workDir);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.setStandardInputFile(QProcess::nullDevice()); // never waits for an answer
    p.start(program, arguments, QIODevice::ReadOnly);
    if (!p.waitForStarted(-1)) {
        r.result.notStarted = true;
        r.result.reason = QStringLiteral("cannot run the archiver %1: %2").arg(program, p.errorString());
        return r;
    }
    p.waitForFinished(-1);
    r.output = QString::fromLocal8Bit(p.readAll());
    if (p.exitStatus() != QProcess::NormalExit) {
        // Killed by a signal: a file size limit (SIGXFSZ), the memory running
        // out, a stop by hand. That tells nothing of the archive, which waits
        // for the machine as on a full disk.
        r.result.reason = QStringLiteral("the archiver %1 stopped abnormally").arg(program);
        r.result.system = true;
        return r;
    }
    if (p.exitCode() != 0) {
        // The archiver's own error lines say best what went wrong ("System
        // ERROR:" is followed by the system's reason, "errno=28 : No space
        // left on device").
        QStringList errors;
        QString lastLine;
        bool archiveFault = false;
        for (const QString& line : r.output.split(QLatin1Char('\n'))) {
            const QString l = line.trimmed();
            if (!l.isEmpty())
                lastLine = l;
            const bool fault = isArchiveFault(l, archiveName);
            archiveFault = archiveFault || fault;
            if (fault || l.contains(QLatin1String("ERROR"), Qt::CaseInsensitive)
                || l.startsWith(QLatin1String("errno="))
                || l.contains(QLatin1String("Can not open"), Qt::CaseInsensitive)
                || l.contains(QLatin1String("Cannot"), Qt::CaseInsensitive))
                errors << l;
        }
        // A shell in front of the archiver that cannot run it ("exec: ...:
        // not found", exit 127) says so in its last line.
        if (errors.isEmpty() && !lastLine.isEmpty())
            errors << lastLine;
        r.result.reason = QStringLiteral("the archiver %1 ended with code %2").arg(program).arg(p.exitCode());
        // The archive is taken for damaged only when the archiver says so of
        // it. Anything else (a system error with its errno, the memory
        // running out, the archiver stopped, or run not at all by the script
        // in front of it, exit 126 or 127) is the machine's, and the archive
        // waits for a run that can read it.
        r.result.system = !archiveFault || r.output.contains(QLatin1String("errno="));
        if (!errors.isEmpty())
            r.result.reason += QStringLiteral(" (") + errors.join(QStringLiteral("; ")) + QLatin1Char(')');
        return r;
    }
    r.result.ok = true;
    return r;
}

ArchiverResult failure(const QString& reason, bool system = false)
{
    ArchiverResult r;
    r.reason = reason;
    r.system = system;
    return r;
}

// Why the listing of an archive shows an entry that must not be unpacked,
// or empty when every entry is a file at the archive's top level.
QString unsafeEntry(const QString& listing)
{
    static const QRegularExpression linkMode(QStringLiteral("(^|\\s)l[rwxsStT-]{9}(\\s|$)"));
    // A request file in a folder of the archive would land in a folder of
    // ./MIAC, where no job looks: such an archive is refused as a whole.
    // A path outside the folder or a link is the graver reason, so the
    // whole listing is read before this one is given.
    QString inFolder;
    QString path;
    bool inEntries = false;
    for (const QString& raw : listing.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line.startsWith(QLatin1String("----------"))) {
            inEntries = true;
            continue;
        }
        if (!inEntries)
            continue;
        if (line.startsWith(QLatin1String("Path = "))) {
            path = line.mid(7);
            if (path.startsWith(QLatin1Char('/')) || path.startsWith(QLatin1Char('\\'))
                || (path.size() > 1 && path.at(1) == QLatin1Char(':')))
                return QStringLiteral("it holds the absolute path ") + path;
            const QStringList parts = path.split(QRegularExpression(QStringLiteral("[/\\\\]")));
            if (parts.contains(QStringLiteral("..")))
                return QStringLiteral("it holds the path ") + path + QStringLiteral(" outside the folder");
            if (parts.size() > 1 && inFolder.isEmpty())
                inFolder = QStringLiteral("it holds %1 inside a folder").arg(path);
        } else if (line == QLatin1String("Folder = +")) {
            if (inFolder.isEmpty())
                inFolder = QStringLiteral("it holds the folder %1").arg(path);
        } else if (line.startsWith(QLatin1String("Attributes = "))) {
            if (linkMode.match(line.mid(13)).hasMatch())
                return QStringLiteral("it holds a link");
        } else if (line.startsWith(QLatin1String("Mode = "))) { // tar and the like
            if (linkMode.match(line.mid(7)).hasMatch())
                return QStringLiteral("it holds a link");
        } else if (line.startsWith(QLatin1String("Symbolic Link = ")) || line.startsWith(QLatin1String("Hard Link = "))) {
            // Trimmed: the line of an entry that is no link ends at "=".
            return QStringLiteral("it holds a link");
        }
    }
    if (!inFolder.isEmpty())
        return inFolder + QStringLiteral("; only files at the top of an archive are taken");
    return QString();
}

bool replaceFile(const QString& from, const QString& to)
{
    // rename() replaces the target in one step on the same file system.
    return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

} // namespace

ArchiverResult unpackArchive(const QString& archivePath, const QDir& intoDir, const PlaceCheck& mayPlace)
{
    const QString program = unpackProgram();
    QTemporaryDir work(intoDir.filePath(QStringLiteral(".unpack-XXXXXX")));
    if (!work.isValid())
        return failure(QStringLiteral("cannot make a working folder in %1: %2").arg(intoDir.path(), work.errorString()),
                       true);
    // The archiver sees a name of our own: the archive's name may hold
    // characters that it would take for wildcards or switches.
    const QString copy = work.filePath(QStringLiteral("request.zip"));
    QString why;
    if (!copyFile(archivePath, copy, &why))
        return failure(why, true);

    // An empty password ("-p"): an encrypted archive is refused as one that
    // cannot be read, where the archiver would otherwise ask for one.
    const QString archiveName = QStringLiteral("request.zip");
    Run list = runArchiver(program, {QStringLiteral("l"), QStringLiteral("-slt"), QStringLiteral("-p"), archiveName},
                           work.path(), archiveName);
    if (!list.result.ok)
        return list.result;
    const QString unsafe = unsafeEntry(list.output);
    if (!unsafe.isEmpty())
        return failure(unsafe);

    Run x = runArchiver(program,
                        {QStringLiteral("x"), archiveName, QStringLiteral("-aoa"), QStringLiteral("-p"),
                         QStringLiteral("-ofiles")},
                        work.path(), archiveName);
    if (!x.result.ok)
        return x.result;

    // Every plain file to its place in the folder. Each place is checked
    // before the first file moves: an archive that cannot be unpacked whole
    // stays, and none of its files is answered now and again after the next
    // run's unpacking.
    const QDir files(work.filePath(QStringLiteral("files")));
    std::vector<std::pair<QString, QString>> moves;
    QStringList placed;
    QDirIterator it(files.path(), QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString from = it.next();
        const QString relative = files.relativeFilePath(from);
        const QString to = intoDir.filePath(relative);
        const QFileInfo target(to);
        if (!intoDir.mkpath(target.absolutePath()))
            return failure(QStringLiteral("cannot make the folder for %1").arg(relative));
        if (target.isDir())
            return failure(QStringLiteral("cannot put %1 into %2").arg(relative, intoDir.path()));
        if (mayPlace) {
            const QString refusal = mayPlace(relative, from);
            if (!refusal.isEmpty())
                return failure(refusal);
        }
        moves.emplace_back(from, to);
        placed << relative;
    }
    // On disk before they are in place, and in place on disk before the
    // archive is removed: a power cut never leaves the archive gone and its
    // files empty or missing.
    for (const auto& [from, to] : moves)
        syncToDisk(from);
    for (const auto& [from, to] : moves)
        if (!replaceFile(from, to))
            return failure(QStringLiteral("cannot put %1 into %2").arg(files.relativeFilePath(from), intoDir.path()),
                           true);
    for (const auto& [from, to] : moves)
        syncToDisk(QFileInfo(to).absolutePath());
    ArchiverResult done = x.result;
    done.files = placed;
    return done;
}

ArchiverResult packFile(const QString& archivePath, const QString& filePath)
{
    const QFileInfo archive(archivePath);
    const QFileInfo file(filePath);
    QTemporaryDir work(archive.absoluteDir().filePath(QStringLiteral(".pack-XXXXXX")));
    if (!work.isValid())
        return failure(QStringLiteral("cannot make a working folder beside %1: %2")
                           .arg(archivePath, work.errorString()));
    // The file alone in a folder of its own: whatever its name holds, the
    // archiver can match nothing else.
    const QString entry = file.fileName();
    QString why;
    if (!copyFile(filePath, work.filePath(entry), &why))
        return failure(why);
    const QString newArchive = work.filePath(QStringLiteral("archive.zip"));
    if (archive.exists() && !copyFile(archivePath, newArchive, &why))
        return failure(why);

    Run a = runArchiver(packProgram(),
                        {QStringLiteral("a"), QStringLiteral("-aoa"), QStringLiteral("archive.zip"), entry},
                        work.path(), QStringLiteral("archive.zip"));
    if (!a.result.ok)
        return a.result;
    if (!QFileInfo(newArchive).isFile())
        return failure(QStringLiteral("the archiver wrote no archive"));
    if (!replaceFile(newArchive, archivePath))
        return failure(QStringLiteral("cannot write the archive %1").arg(archivePath));
    return a.result;
}

} // namespace Miac
