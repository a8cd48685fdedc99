#pragma once

#include "model/records.h"
#include "model/runfiles.h"

#include <QByteArray>
#include <QDate>
#include <QDomDocument>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QStringList>

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

class QIODevice;

// DN (dispensary observation) and PROF (preventive examination) exchange
// files: the split of each file into the persons of the two insurers that
// take them, the DN statistics and the PROF table. Plain functions and small
// classes; the window's slots (dnprofwindow.cpp) read no widgets, only switch
// busy mode around them and show their outcome.
//
// An exchange file is XML in any encoding its declaration names: a root
// (name not checked) whose first child element is the header (ZAP, the number
// of records, and CODE_MO, the medical organisation, at any depth), PERS
// elements, one per person, and maybe further elements that the split carries
// along like the header.
namespace DnProf {

// The two insurers that take split files, and the suffixes of their files.
constexpr int kAlphaCode = 97007;
constexpr int kSogazCode = 97009;

// Which of the twin folders a job works on.
enum class Kind { DN, PROF };

// "DN" or "PROF": the folder under the working folder and the name prefix.
QString folderName(Kind kind);

// ---- input

// The deepest nesting of elements an exchange file may have (its own is a
// handful of levels).
constexpr int kMaxDepth = 1000;

// The largest input the reader takes, in bytes. It holds the file's text as
// one string while it builds the document, and a Qt string holds at most
// about 2^30 characters (a byte of the file is at most one character).
constexpr qint64 kMaxInputBytes = (qint64(1) << 30) - (qint64(1) << 20);
// The limit in force: kMaxInputBytes unless set otherwise (tests set a small
// one rather than write a file of a gigabyte); 0 or less restores it.
qint64 maxInputBytes();
void setMaxInputBytes(qint64 bytes);

// Reads one exchange file as XML reads it: line ends normalised, attribute
// values normalised, character references resolved. False, with the reason
// and its line and column in error, when it is not well-formed XML (an empty
// or cut-off file, a character XML does not allow, raw or as a reference,
// bytes that are not valid in the declared encoding, UTF-8 when none is
// declared) or nests elements deeper than kMaxDepth.
bool parse(const QByteArray& bytes, QDomDocument& doc, QString* error = nullptr);
bool parse(QIODevice& in, QDomDocument& doc, QString* error = nullptr);

// The inputs of a folder, as paths under it: regular files whose name begins
// with prefix (letter case counting) and, when xmlOnly, ends with ".xml" in
// any case; ordered by name with letter case ignored.
QStringList inputFiles(const QString& folder, const QString& prefix, bool xmlOnly);

// folder/OUT/ + the input's file name less its last four characters + suffix.
QString outputPath(const QString& outFolder, const QString& inputPath, const QString& suffix);

// Refuses an input whose output name an earlier input of the run took: logs
// "Cannot write file <output>: inputs "<first>" and "<input>" give the same
// file name" and returns false; the input stays where it is.
bool outputNameFree(const OutputNames& names, const QString& outputPath, const QString& inputPath);

// Creates folder and then folder/OUT when missing; false when either cannot
// be made (logged as "Cannot create folder <path>").
bool makeFolders(const QString& folder);

// Opens and parses one input of a folder job. False, logged as "cannot open
// file <path>", "Cannot read <path>: the file holds <n> bytes, more than the
// reader can hold (at most <limit> bytes)" or "Error parsing xml content:
// <path>: <reason> (line <n>, column <m>)", when it cannot be read, is larger
// than maxInputBytes() or is not well-formed: the job counts it as failed and
// goes on.
bool readInput(const QString& path, QDomDocument& doc);

// The text of the first element of that tag inside e at any depth (empty
// when there is none).
QString firstText(const QDomElement& e, const QString& tag);

// The header: the root's first child element (null when the root has none).
QDomElement header(const QDomDocument& doc);

// ---- insurer lookup

// The insurer code of a person by the old-style policy number, as the window's
// getSMObyPOLIS gives it (0 for nobody, for a policy not in force and for a
// person who died, as of the day of each lookup), through one prepared
// statement that every lookup of a run reuses with its number bound. Logs what
// the person lookup logs: the call line, then the statement with the number in
// place; a failed statement as "Error retrive people info: <native code> <text>".
class InsurerLookup
{
public:
    explicit InsurerLookup(const QSqlDatabase& db);

    struct Answer {
        bool ok = true;    // false: the statement failed (not "nobody found")
        int code = 0;      // five-digit insurer code, 0 when none
        QString errorText; // the database's own text when it failed
    };
    Answer find(const std::string& polis);

private:
    bool prepare(QString* error, QString* nativeCode);

    QSqlDatabase m_db;
    QSqlQuery m_query;
    bool m_prepared = false;
    bool m_columnsRead = false;
    int m_q = -1, m_ds = -1, m_dstop = -1, m_dend = -1;
};

using Lookup = std::function<InsurerLookup::Answer(const std::string& polis)>;

// What a long job hears of and asks: the number of inputs, the number done so
// far; before each child of an input root it lets pending events run (pump)
// and then asks whether to stop. Any of them may be empty.
struct Hooks {
    std::function<void(int)> setMaximum;
    std::function<void(int)> setValue;
    std::function<void()> pump;
    std::function<bool()> stop;
};

// The test a job passes to the document walkers: lets pending events run,
// then asks the hooks whether to stop.
std::function<bool()> pumpThenStop(const Hooks& hooks);

struct Outcome {
    enum Status { Done, Stopped };
    Status status = Done;
    int parsed = 0; // inputs that were finished
    int failed = 0; // inputs that gave no output (each logged), refused ones included
};

// ---- split

// The two split documents of one input.
struct Split {
    QDomDocument alpha, sogaz;
    int alphaCount = 0, sogazCount = 0;
};

// Splits one document: every element child of the root but PERS goes into
// both PERS_LIST, a PERS into the list of its insurer (others are dropped);
// the first ZAP of each list's first child gets the number of its PERS.
// logElements (DN) logs each element child's tag name and each PERS's NPOLIS.
// Returns false when a lookup failed (its text in error) or stop answered
// true (stopped set); the split is then incomplete.
bool splitDocument(const QDomDocument& input, const Lookup& lookup, bool logElements,
                   const std::function<bool()>& stop, Split& split, QString* error, bool* stopped);

// A split document as its file holds it: indentation of one blank per
// level, no XML declaration, UTF-8. False, with the reason in error, when
// the device failed or the document holds a character that XML does not
// allow (nothing is written then).
bool writeSplit(QIODevice& out, const QDomDocument& doc, QString* error = nullptr);

// Writes both outputs of an input through temporary files and puts them in
// place only when both were written: an input gets two complete outputs or
// leaves the earlier ones as they were. error names the file and the reason.
bool saveSplit(const QString& alphaPath, const QDomDocument& alpha, const QString& sogazPath,
               const QDomDocument& sogaz, QString* error);

// The whole folder ./DN or ./PROF (under the current folder): every input
// split into OUT/<name>_alpha.xml and OUT/<name>_sogaz.xml. An input whose
// outputs another input of the run already wrote is refused (OutputNames).
Outcome splitFolder(Kind kind, const Lookup& lookup, const Hooks& hooks);

// ---- DN statistics

// The counts of (organisation, diagnosis, speciality) over several files, in
// the order of first occurrence, found through a hash index.
class DnStatistics
{
public:
    // Counts one file; false when stop answered true (the file then counts
    // in part).
    bool addDocument(const QDomDocument& doc, const std::function<bool()>& stop);
    void add(const std::string& mo, const std::string& ds, const std::string& prvs);
    const std::vector<DNStatRecord>& records() const { return m_records; }

private:
    std::vector<DNStatRecord> m_records;
    std::unordered_map<std::string, std::size_t> m_index;
};

// "DN_Stat.csv" as written: UTF-8 without byte-order mark, every field
// followed by ";", LF line ends, a header line first.
bool writeStatCsv(QIODevice& out, const std::vector<DNStatRecord>& records);
// The same through a temporary file renamed into place; error gets the reason.
bool saveStatCsv(const QString& path, const std::vector<DNStatRecord>& records, QString* error);

struct StatOutcome {
    Outcome outcome;
    std::vector<DNStatRecord> records;
};
// Counts every DN file of ./DN.
StatOutcome statFolder(const Hooks& hooks);

// ---- PROF table

// The insurer's small number for a five-digit insurer code: the key of
// mSmoIdCode whose value is that code, 0 when there is none. Adds nothing to
// the table.
int smallInsurerNumber(int code);

// One line of the PROF table for a PERS (without its line feed), in Unicode;
// the file holds it in Windows-1251.
QString profLine(const QDomElement& pers, int codeMo, int insurerNumber);

// Converts one PROF document: one line per PERS, each ended by LF, in
// Windows-1251. Logs each element child's tag name and each PERS's NPOLIS.
// False when a lookup failed (its text in error) or the device failed.
bool writeProfCsv(QIODevice& out, const QDomDocument& doc, const Lookup& lookup,
                  const std::function<void()>& eachChild, QString* error);

// Every file of ./PROF whose name begins with "PROF" (any extension) into
// ./PROF/OUT/<name less its last four characters>.csv. It lets pending
// events run but never stops half-way (hooks.stop is not asked). An input
// whose table another input of the run already wrote ("PROF1.xml" and
// "PROF1.txt") is refused (OutputNames).
Outcome convertFolder(const Lookup& lookup, const Hooks& hooks);

} // namespace DnProf
