#pragma once

#include "exchange/miacfiles.h"
#include "exchange/miacrequest.h"
#include "exchange/miacresult.h"
#include "exchange/miacstate.h"
#include "model/identytype.h"
#include "registers/regionalsql.h"

#include <QDate>
#include <QSqlDatabase>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class Human;

// The two MIAC jobs: the answer to one request, and the frame that takes
// every request file of ./MIAC through them.
namespace Miac {

// A person lookup in the regional register (the window's getHumanByMEVRA
// with the defaults for every other argument), with how it ended.
using Lookup = std::function<Regional::PersonRead(IdentyType kind, const std::string& value)>;
// The lookup on a connection, with the window's insurer names.
Lookup registerLookup(const QSqlDatabase& db);

// The counts of one request file.
struct FileCounts {
    int notFound = 0;
    int errors = 0;
};

// ---- information requests

// The answer to one information request, or nothing when a lookup failed
// (the register could not be read: the file must not be answered).
std::optional<InfoResult> answerInfo(const Request& request, const Lookup& lookup, FileCounts& counts);

// ---- attach and detach requests

enum class AttachKind { New, Update, Detach };

// The verdict on one request before anything is written.
struct AttachVerdict {
    const Human* person = nullptr; // the person the three lookups agree on
    AttachKind kind = AttachKind::New;
    bool allowed = false;          // every check passed: write
    QString idResult, nameResult;  // of the last failing check
};

// Picks the person from the three lookups (ENP, policy, SNILS), decides the
// kind of request and runs the checks, logging each finding; counts the
// person not found and the refused request.
AttachVerdict decideAttach(const Request& request, const Human* byEnp, const Human* byPolicy,
                           const Human* bySnils, FileCounts& counts);

enum class WriteOutcome {
    Written,       // every statement of the request ran
    Refused,       // a statement failed: the request is rolled back, "99"
    RegisterFailed // the register could not be read or the request not be
                   // rolled back: the caller must roll back the whole file
};

// Writes an allowed request into the register, inside the transaction that
// the caller holds open for the request file, under a savepoint of its own.
// Refused: nothing of this request stays written (rolled back to the
// savepoint) and idResult / nameResult say which stage failed. Nothing is
// committed here. Written: *change (when given) says what was written.
WriteOutcome writeAttachRequest(const QSqlDatabase& db, const Request& request, const Human& person,
                                AttachKind kind, const QDate& today, QString* idResult, QString* nameResult,
                                AppliedChange* change = nullptr);

// Asked with the register id of the person an allowed request is about to
// change, before anything of the request is written; false stops the file as
// a register failure.
using BeforeWrite = std::function<bool(const std::string& personId)>;

// The answer to one attach or detach request (lookups, verdict, writes), or
// nothing when the register failed (a lookup, or WriteOutcome::RegisterFailed).
// Runs inside the file's transaction, like writeAttachRequest; a request
// answered "true" fills *change (when given).
std::optional<AttachResult> answerAttach(const Request& request, const QSqlDatabase& db, const Lookup& lookup,
                                         const QDate& today, FileCounts& counts, AppliedChange* change = nullptr,
                                         const BeforeWrite& beforeWrite = {});

// The register statements of these requests that differ from the regional
// attach and detach.
BoundStatement insertWithOidStatement(const std::string& personId, const std::string& lpu,
                                      const std::string& method, const QDate& today, const std::string& area,
                                      const std::string& doctor, const std::string& subdiv, const std::string& oid);
BoundStatement historyUpdateWithOidStatement(const std::string& doctor, const std::string& area,
                                             const std::string& subdiv, const std::string& oid,
                                             const std::string& attachId);
BoundStatement peopleAttachStatement(const std::string& lpu, const std::string& method, const QDate& today,
                                     const std::string& doctor, const std::string& personId);
BoundStatement peopleDetachWithDoctorStatement(const std::string& lpu, const std::string& method,
                                               const QDate& today, const std::string& doctor,
                                               const std::string& personId);

// ---- the frame

struct JobContext {
    QSqlDatabase db;
    Lookup lookup;                            // default: registerLookup(db)
    std::function<void(int)> setCount;        // the number of request files
    std::function<void(int)> setParsed;       // files done so far
    std::function<void()> betweenRequests;    // lets the window repaint
    std::function<bool()> stopRequested;      // tested after each file
};

struct JobOutcome {
    int count = 0;   // request files found
    int parsed = 0;  // answered and removed
    int kept = 0;    // not answered, left in ./MIAC (the log says why)
    int alreadyApplied = 0; // applied and answered by an earlier run
    bool stopped = false;
    bool failed = false; // the folders could not be made
    QString refusal;     // nothing was done: another run holds ./MIAC, or
                         // the record of applied files cannot be kept
    QString stateFailure; // a step could not be recorded or its result not
                          // be prepared in ./MIAC/.regtools: the run stopped
                          // there (the first such log line)
    int unsettled = 0;    // attach files whose commit is not settled: every
                          // other attach file waits behind them
    int undelivered = 0;  // answers that could not be put into ./MIAC/OUT
                          // or packed there (a later run does it)
    int registerFailures = 0; // files kept because the register failed; the
                              // later attach files wait behind them
    int notUnpacked = 0;  // request archives left packed for the machine's
                          // sake (no archiver, a full disk), not their content;
                          // while one of the attach job's waits, its request
                          // files wait too (any of the archive's may be older)
    bool cutShort = false; // Seams::stopAt ended the run
};

// Seams for the tests and the sandbox program; the program sets none.
struct Seams {
    // Removes a request file (default: QFile::remove).
    std::function<bool(const QString& path)> removeRequest;
    // Removes a packed result file (default: QFile::remove).
    std::function<bool(const QString& path)> removeResult;
    // Removes an unpacked request archive (default: QFile::remove).
    std::function<bool(const QString& path)> removeArchive;
    // Asked at "locked" (a run took ./MIAC), "prepared" (a result and its
    // record are written, the register not committed), "committed" (the
    // commit done, not yet recorded), "placed" (the result in ./MIAC/OUT,
    // not yet recorded), "packed" (a result's archive made aside, the result
    // file still in ./MIAC/OUT) and "result gone" (the result file removed,
    // its archive not yet in place): true ends the run there at once, as a
    // killed process would end.
    std::function<bool(const char* point)> stopAt;
};
Seams& seams();

// Runs a job in the current folder: unpacks the job's archives in ./MIAC,
// answers each request file into ./MIAC/OUT and packs the job's result
// files there. Every step goes to the day log.
//
// A request file is read and checked whole before its first request is
// answered, and the attach job applies it to the register in one
// transaction: a file that cannot be read, or during which the register
// fails, changes nothing and stays for the next run. No result of one input
// replaces another's: a request file whose result name an earlier file of
// the run took, one whose result of an earlier run is still in ./MIAC/OUT
// (not yet packed, or its archive not yet taken), result names compared
// with letter case ignored, and an archive whose file would replace a file
// that another archive of the run unpacked or a readable request file that
// waits, are kept untouched.
//
// One run at a time works in ./MIAC (RunLock); a run that finds it held does
// nothing and says so in `refusal`. Each request file is applied at most
// once and answered once: the result is prepared aside, recorded (Journal),
// committed, recorded again and only then put into ./MIAC/OUT; a run that
// was stopped between these steps is finished by the next one.
JobOutcome runJob(Job job, const JobContext& context);

// Takes ./MIAC for a MIAC run, or joins the hold this process has already
// (the "-miac" run holds it across both jobs). None when another run holds
// it or the lock cannot be made: *refusal is then the day-log line written.
std::shared_ptr<RunLock> takeRunLock(const QDir& miac, QString* refusal);

} // namespace Miac
