#pragma once

#include <QByteArray>
#include <QDate>
#include <QDir>
#include <QSqlDatabase>
#include <QString>
#include <QVariant>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QLockFile;

// What the MIAC jobs keep between runs, in the hidden folder ./MIAC/.regtools
// (beside ./MIAC/OUT; no job takes a folder for a request, and the MIAC
// collects only ./MIAC/OUT):
//
//   lock       the lock of the run that works in ./MIAC now (pid, program,
//              host), so that two runs never overlap;
//   applied    one line per step of each request file taken (its name, the
//              SHA-256 of its content, the day, the state), appended and
//              synced before the step it records is taken further;
//   prepared/  results written before the register commit, put into
//              ./MIAC/OUT only once the commit is recorded.
namespace Miac {

QString stateDirName();

// ---- one run at a time

// The lock of ./MIAC for one MIAC run. A process holds it once: a second
// take() in the same process joins the hold (the "-miac" run holds it across
// both jobs). A lock left by a process that is gone (on this host) is taken
// over; one held by a live run, however long it runs, is not.
class RunLock
{
public:
    ~RunLock();
    // The lock, or none with the reason (another run holds it: held is set)
    // in *why.
    static std::shared_ptr<RunLock> take(const QDir& miac, QString* why, bool* held);

private:
    explicit RunLock(std::unique_ptr<QLockFile> file, QString path);
    std::unique_ptr<QLockFile> m_file;
    QString m_path;
};

// ---- what each request file went through

// Removed: answered and taken out of ./MIAC, so the same file sent again is
// a new request. Unpacked: a request archive whose files were put into
// ./MIAC but which could not be removed; it is not unpacked again.
enum class Step { Prepared, Committed, Answered, Withdrawn, Removed, Unpacked };

// What the attach job wrote for one person, to tell later whether the
// register holds it.
struct AppliedChange {
    std::string personId; // the register's id
    int kind = 0;         // AttachKind
    std::string mo, method, area, division, oid, doctor;
    std::string attachId; // the history row the close or update named
    // The register held this change before the file was applied (a repeated
    // detach, an attachment that is already there): after a stop it tells
    // nothing about the commit.
    bool heldBefore = false;
};

// One change per person: the last one of a file's changes for him, which
// says what the register holds of that person once the file is applied.
std::map<std::string, AppliedChange*> lastChanges(std::vector<AppliedChange>& changes);

// The rows of one person that tell whether a change is in the register.
struct PersonRows {
    bool found = false;
    QVariant lpu, begin, end, doctor; // dbo.PEOPLE
    struct History {
        QVariant id, lpu, begin, end, area, doctor, division, oid;
    };
    std::vector<History> history; // dbo.HISTLPU
};

struct FileRecord {
    QString file;     // the request file's name in ./MIAC
    QByteArray digest; // SHA-256 of its content, hex
    QString job;      // "info" or "attach"
    QDate day;        // the day its changes were written
    QString result;   // the result file's name in ./MIAC/OUT
    QString prepared; // the prepared result's name in prepared/
    Step step = Step::Prepared;
    std::vector<AppliedChange> changes; // the attach job's changes
};

// The record of applied files, read whole at the start of a run and
// appended to as files go through their steps.
class Journal
{
public:
    explicit Journal(const QDir& miac);

    // Reads the records (a line cut off by a stop is passed over), rewrites
    // the file without those of files that are done and gone (removed, or
    // answered, withdrawn or unpacked and no longer in ./MIAC with that
    // content), and removes the prepared results that no open record names
    // (written by a run stopped before its record).
    bool load(QString* error);
    // Appends the record's current step; synced to disk before it returns.
    bool append(const FileRecord& record, QString* error);

    // The latest record of this content under this name.
    const FileRecord* find(const QString& file, const QByteArray& digest) const;
    // Every file's latest record not yet answered or withdrawn, of a job.
    std::vector<FileRecord> open(const QString& job) const;

    QString preparedPath(const QString& name) const;
    QString path() const;
    static QString preparedNameFor(const QString& file, const QByteArray& digest);

private:
    QDir m_dir;
    QDir m_miac;
    std::map<std::pair<QString, QByteArray>, FileRecord> m_latest;
};

QByteArray contentDigest(const QByteArray& bytes);

// Syncs a file or a folder (its entries) to disk; errors are passed over.
void syncToDisk(const QString& path);

// Reads a person's rows; false with the error text when the register could
// not be read.
bool readPersonRows(const QSqlDatabase& db, const std::string& personId, PersonRows* rows, QString* error);
// Whether the rows hold a change written on that day.
bool rowsHold(const PersonRows& rows, const AppliedChange& change, const QDate& day);
// Whether the register holds a change: 1 yes, 0 no, -1 it could not be read
// (error text in *error).
int registerHolds(const QSqlDatabase& db, const AppliedChange& change, const QDate& day, QString* error);

} // namespace Miac
