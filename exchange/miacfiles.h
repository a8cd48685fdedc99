#pragma once

#include <QDir>
#include <QString>
#include <QStringList>

#include <functional>

// The MIAC exchange folders, file names and the archiver.
//
// The MIAC puts request archives (.zip) and request files (.xml) into ./MIAC;
// each of the two jobs answers the files whose names begin with its prefix
// with one result file each in ./MIAC/OUT, and packs every result file of its
// kind into a ZIP archive beside it.
namespace Miac {

// The home region: its OKATO code begins every file name of the exchange, and
// the codes of its medical organisations begin with its two digits.
inline const char* const kHomeOkato = "06000";
inline const char* const kHomeRegionDigits = "97";

// The two jobs.
enum class Job { Info, Attach };

// What tells the two jobs apart in files and logs.
struct JobNames {
    QString prefix;         // of archives, request and result files
    QString requestElement; // one person of a request file
    QString resultRoot;
    QString resultList;
    QString resultElement;
    const char* callLine;   // the job's first log line
};
const JobNames& namesOf(Job job);

// The fund's name and OGRN, as the result files give them (fixed when the
// program is built).
QString batchSender();
QString codeSender();

// Name rules: the prefix with its letter case, the extension in any case.
bool isRequestArchive(const QString& fileName, const QString& prefix);
bool isRequestFile(const QString& fileName, const QString& prefix);
// A result file of the job in ./MIAC/OUT (same rule as a request file).
bool isResultFile(const QString& fileName, const QString& prefix);

// The result file of a request file: "<outDir>/<name less its last four
// characters>-MEVRA.xml".
QString resultPathFor(const QString& outDirAbsolute, const QString& requestFileName);
// The result archive: the result path with its final four characters
// replaced by ".zip".
QString resultArchivePathFor(const QString& resultPath);

// The regular files of a folder whose names pass the test, in the order of
// their names, letter case ignored. Links, folders and the like are skipped.
QStringList filesOf(const QDir& dir, const std::function<bool(const QString&)>& test);

// Copies a file (the target replaced). On failure the target is removed and
// *why says which side failed and how ("cannot write <to>: No space left on
// device").
bool copyFile(const QString& from, const QString& to, QString* why);

// How one run of the archiver ended.
struct ArchiverResult {
    bool ok = false;
    bool notStarted = false; // the archiver could not be run at all
    bool system = false;     // failed for the machine, not for what the
                             // archive holds: any failure but the archiver's
                             // own word that the archive cannot be read (not
                             // an archive, cut off, a CRC or data error, an
                             // unsupported method, a password), such as a
                             // full disk, a folder that cannot be written,
                             // the memory, the archiver killed or stopped, or
                             // not run by the script in front of it
    QString reason;          // why it failed (empty when ok)
    QStringList files;       // unpacking: the files put into the folder
};

// The archiver that unpacks: "./7za" when the current folder holds one, else
// "7za" from the search path. Packing always uses "7za" from the search path.
QString unpackProgram();
QString packProgram();

// Asked for each file an archive would put into the folder (its name there,
// and where it lies unpacked meanwhile) before any is put: a reason to refuse
// the whole archive, or empty.
using PlaceCheck = std::function<QString(const QString& name, const QString& unpacked)>;

// Unpacks a request archive into `intoDir`, each file under its name (an
// existing file is replaced). The archiver works in a folder of its own
// inside `intoDir`, so a failed run leaves nothing half-written. An archive
// that names a path outside the folder (absolute, or with ".."), holds links
// or holds folders (whose files no job would see) is refused and nothing is
// unpacked, and so is one that `mayPlace` refuses. The archive itself is left
// as it is; the caller removes it once this succeeded.
ArchiverResult unpackArchive(const QString& archivePath, const QDir& intoDir, const PlaceCheck& mayPlace = {});

// Adds a file to an archive (created when missing, an entry of the same name
// replaced). The archive is rewritten through a temporary copy, so a failed
// run leaves the earlier archive as it was. The file is left as it is.
ArchiverResult packFile(const QString& archivePath, const QString& filePath);

} // namespace Miac
