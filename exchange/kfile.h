#pragma once

#include "registers/boundsql.h"

#include <QByteArray>
#include <QDate>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <string>
#include <vector>

class QIODevice;
class QXmlStreamWriter;

// K files: XML lists of insured persons for one insurer (root RECLIST,
// version "2.0"). The full export writes every person whom the regional
// register shows insured by the insurer on the date; the export by list
// writes the persons of an ENP list, one file per registration point (PRZ).
//
// Plain functions and small classes: the window's slots (kfile_slots.cpp)
// only read widgets, switch busy mode and show the outcome.
namespace KFile {

// Fixed texts.
extern const char* const kNotConnected;      // full export, register closed
extern const char* const kNotConnectedList;  // export by list, register closed
extern const char* const kNoFile;            // no list chosen
extern const char* const kFileError;         // list file unreadable
extern const char* const kBadInsurerCode;    // insurer code not five digits

// The end of an export by list in which some list values found nobody:
// "1 list value found nobody (see the log)", "3 list values ...".
QString notFoundText(int notFound);

// The two kinds of K file: the full one, and the one by list (REASON,
// PRZCOD, VIZIT, OGRNSMO in place of ERP).
enum class Variant { Full, ByList };

// An insurer code is exactly five ASCII digits.
bool isInsurerCode(const std::string& code);

// ---- statements (values bound; the day log shows them pasted)

// The full export's select: one row per person (the qualifying policy with
// the latest stop date, then the highest type).
BoundStatement fullSelect(const QDate& date, const std::string& insurer);
// The number of rows of fullSelect.
BoundStatement fullCount(const QDate& date, const std::string& insurer);
// The export by list: every qualifying policy row of the person with that ENP.
BoundStatement listSelect(const QDate& date, const std::string& insurer, const std::string& enp);

// ---- file names (plain names in the working folder)

// "K_" + insurer + "_" + year + "_" + month + ".xml", no padding.
QString fullFileName(const std::string& insurer, const QDate& date);
// "K" + insurer + "_" + PRZ + "_" + month + year + day + ".xml", no padding
// or separators between the date's parts. A "/" or NUL in the PRZ becomes
// "_", so a register value cannot name a folder.
QString listFileName(const std::string& insurer, const std::string& prz, const QDate& date);
// The FILENAME attribute: the name less ".xml".
QString baseName(const QString& fileName);

// ---- records

// The result columns a K record reads, found by name once per result (the
// first column of a name counts, letter case does not matter). A missing
// column reads as null.
class Columns
{
public:
    // indexOf gives a column's index by name, -1 when absent.
    explicit Columns(const std::function<int(const char*)>& indexOf);
    int prz() const { return m_prz; }

private:
    friend class RecordWriter;
    int m_prz = -1;
    std::vector<int> m_index; // in the order of the writer's fields
};

// A date column as "yyyy-MM-dd"; empty when null or no date.
QString dateValue(const QVariant& v);
// Any other column as text; empty when null. Characters that XML cannot
// carry (control characters and the like) are dropped, so that a stray one
// in the register never leaves a file that no reader accepts.
QString textValue(const QVariant& v);

// Writes the records of one K file: REC with PERSON, DOC, ADDRES_G,
// ADDRESS_P, (VIZIT,) INSURANCE and POLIS, every attribute written in its
// fixed order, also when empty.
class RecordWriter
{
public:
    RecordWriter(Variant variant, const Columns& columns, const QString& reason = QString());
    // One record from the current row; value(i) reads column i of the row.
    template <class Row>
    void write(QXmlStreamWriter& xml, const Row& row) const
    {
        writeImpl(xml, &RecordWriter::valueOf<Row>, &row);
    }

private:
    using ValueFn = QVariant (*)(const void* row, int index);
    template <class Row>
    static QVariant valueOf(const void* row, int index)
    {
        return index < 0 ? QVariant() : static_cast<const Row*>(row)->value(index);
    }
    void writeImpl(QXmlStreamWriter& xml, ValueFn value, const void* row) const;
    Variant m_variant;
    const Columns& m_columns;
    QString m_reason;
};

// The root's attributes.
struct Header {
    QString fileName;   // FILENAME: the file's name less ".xml"
    QString insurer;    // SMOCOD
    qint64 records = 0; // NRECORDS
    QString prz;        // PRZCOD (by list only)
};

// Sets the writer up as K files are written: UTF-8, automatic formatting
// (four blanks a level) when asked for.
void setUp(QXmlStreamWriter& xml, bool formatting);
// The declaration and the open root with its attributes in their order.
void writeHead(QXmlStreamWriter& xml, Variant variant, const Header& header);

// ---- the exports

// What the slot gives a long export: progress and a stop test. Both are
// called before the first row or list line and then before a row or line
// whenever intervalMs have passed (0: before every one); the slot lets
// pending events run in progress().
struct Hooks {
    std::function<void(int)> setMaximum;
    std::function<void(int)> progress;
    std::function<bool()> stopRequested;
    int intervalMs = 50;
};

struct Outcome {
    enum Status { Done, Stopped, Failed };
    Status status = Done;
    QString text;              // why it failed, for the message box
    QStringList files;         // the files written, in order
    std::vector<qint64> counts; // records in each file
    int notFound = 0;          // export by list: list values that found nobody
};

struct FullInput {
    QSqlDatabase db;
    QDate date;
    std::string insurer;
    bool formatting = false;
};

// The full export into the working folder. The count runs first, then the
// select; rows stream into the file, which replaces an earlier one only when
// complete. A failed statement, a file that cannot be written or a stop
// leaves no file and keeps an earlier one.
Outcome exportFull(const FullInput& input, const Hooks& hooks);

// The records of a K select streamed into out: the head with `header`, a
// record per row, the end of the document. progress as in Hooks. Failed
// when a row cannot be read (text: the database's) or out fails (text: the
// device's error).
Outcome writeFull(QIODevice& out, SqlRun& rows, const Header& header, bool formatting, const Hooks& hooks);

struct ListInput {
    QSqlDatabase db;
    QDate date;
    std::string insurer;
    std::string reason;
    bool formatting = false;
    std::vector<std::string> enps;
};

// The export by list into the working folder: a statement per ENP, each row
// a record in the file of its PRZ, each person and policy once however often
// the list names them. A list value that finds nobody is named in the day
// log and counted in notFound. The files are complete or not written:
// each first collects its records beside it and is written whole at the end
// with its true count; a failed statement, a file that cannot be written or
// a stop writes none of them.
Outcome exportByList(const ListInput& input, const Hooks& hooks);

// One by-list file from its records written apart: the head (declaration,
// root with `header`) followed by `body`, which a writer set up alike wrote
// as a bare RECLIST element holding the records. False when out fails.
bool assembleListFile(QIODevice& out, const Header& header, bool formatting, QIODevice& body);

} // namespace KFile
