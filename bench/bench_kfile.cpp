// The full K-file export against a substitute register of N persons, beside
// the bare work that it cannot avoid:
//
//   (a) baseline: the same count statement, the bare forward-only iteration of
//       the same select, and the same XML written with QXmlStreamWriter
//       straight into a file;
//   (b) the export through the program's own code path (KFile::exportFull:
//       bound statements, the record writer, QSaveFile, progress and stop
//       test every 50 ms with pending events let run).
//
//   bench_kfile [persons] [rounds]     (default 200000 persons, 2 rounds)
//
// Prints (on standard error; standard output is the day log, kept in the
// temporary folder like the program's) the best time of each over the
// rounds, their ratio, the baseline with the fsync that QSaveFile's commit
// adds, the peak resident memory of the whole run, and whether both wrote the
// same bytes.

#include "exchange/kfile.h"
#include "support/sampleregister.h"
#include "support/sqlsubstitute.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QXmlStreamWriter>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Both the baseline and the export are given this date and insurer, so they run the same
// statements and name the same file.
const QDate kDate(2024, 6, 15);
const char* const kInsurer = "97001";

// Peak resident set of the process (VmHWM) in MiB.
double peakMiB()
{
    // Reads the kernel's status lines for this process; the VmHWM value is in kB, and atof skips
    // the spaces after the six-character key, so "VmHWM:  204800 kB" gives 204800 / 1024 = 200.0
    // MiB. It returns -1 when the file or the line is absent.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atof(line.c_str() + 6) / 1024.0;
    return -1;
}

// Writes the file's data through to the disk, as QSaveFile does on commit.
double syncSeconds(const QString& path)
{
    // The timing includes opening the file again; fsync runs only when that open succeeds, so on
    // failure only the open time is returned.
    QElapsedTimer t;
    t.start();
    QFile f(path);
    if (f.open(QIODevice::ReadWrite))
        ::fsync(f.handle());
    return t.nsecsElapsed() / 1e9;
}

// Builds the register directly through the SQLite driver under its own connection name, before the
// substitute is installed, and reports failure on standard error.
bool fillRegister(const QString& path, int persons)
{
    QString error;
    if (!SampleRegister::createEmptyRegister(path, &error)) {
        std::fprintf(stderr, "cannot create the register: %s\n", qPrintable(error));
        return false;
    }
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("fill"));
    db.setDatabaseName(path);
    bool ok = db.open();
    {
        QSqlQuery q(db);
        // Journal and synchronous writes are off and every insert runs in one transaction, which
        // only speeds up the bulk fill of a throwaway file.
        q.exec(QStringLiteral("PRAGMA journal_mode=OFF"));
        q.exec(QStringLiteral("PRAGMA synchronous=OFF"));
        db.transaction();
        QSqlQuery person(db);
        // Prepared once and bound positionally on each row; the six placeholders are, in order,
        // ID, FAM, SS, ENP, DOCN and NPOL, and every other column is a constant.
        person.prepare(QStringLiteral(
            "INSERT INTO people (ID, FAM, IM, OT, W, DR, SS, ENP, PRZ, OKATO, CN, SUBJ, DOCTP, DOCS, DOCN, DOCDT, "
            "DOCORG, MR, INDX, NP, UL, DOM, KV, DMJ, PSUBJ, PINDX, PNP, PUL, PDOM, PKV, PHONE, ERP, QOGRN, NPOL, "
            "OPDOC, FIAS_AOID, FIAS_HOUSEID, UNEMP) VALUES "
            "(?, ?, 'ИВАН', 'ИВАНОВИЧ', 1, '1980-05-01', ?, ?, '001', '45000000000', 'RUS', '45000', '14', '4510', "
            "?, '2010-01-02', 'ОВД РАЙОНА', 'г. Москва', '101000', 'Москва', 'Тверская', '5', '17', '2016-07-08', "
            "'45000', '101000', 'Москва', 'Тверская', '5', '17', '+79000000000', 'E1', '1027700000001', ?, 3, "
            "'0c5b2444-70a0-4932-980c-b4dc0d3f02b5', '7d1b2a3c-70a0-4932-980c-b4dc0d3f02b5', 0)"));
        QSqlQuery policy(db);
        policy.prepare(QStringLiteral("INSERT INTO POLIS (PID, Q, OKATO, POLTP, POLVID, DBEG, DEND, DSTOP) VALUES "
                                      "(?, 97001, '06000', ?, ?, ?, NULL, ?)"));
        // The loop ends at the first failed insert because each exec result is stored in ok.
        for (int i = 1; ok && i <= persons; ++i) {
            person.addBindValue(i);
            person.addBindValue(QStringLiteral("ФАМИЛИЯ%1").arg(i));
            person.addBindValue(QString::number(10000000000LL + i));
            person.addBindValue(QString::number(7700000000000000LL + i));
            // For i = 5 this gives SS "10000000005", ENP "7700000000000005", DOCN "100005" and
            // NPOL "7700000005"; DOCN wraps through i % 900000, so past 900000 persons the
            // document numbers repeat.
            person.addBindValue(QString::number(100000 + i % 900000));
            person.addBindValue(QString::number(7700000000LL + i));
            ok = person.exec();
            // Every tenth person has an older stopped policy as well.
            for (int p = 0; ok && p < (i % 10 == 0 ? 2 : 1); ++p) {
                policy.addBindValue(i);
                policy.addBindValue(p == 0 ? 3 : 1);
                policy.addBindValue(p == 0 ? 3 : 1);
                policy.addBindValue(p == 0 ? QStringLiteral("2015-01-01") : QStringLiteral("2011-01-01"));
                // A null string variant binds SQL NULL for DSTOP on the current policy.
                policy.addBindValue(p == 0 ? QVariant(QVariant::String) : QVariant(QStringLiteral("2030-01-01")));
                ok = policy.exec();
            }
        }
        if (!ok)
            std::fprintf(stderr, "cannot fill the register: %s\n", qPrintable(person.lastError().text()));
        // Commits only when every insert succeeded; otherwise the open transaction is left to be
        // dropped when the connection closes.
        ok = ok && db.commit();
    }
    // The handle must be closed and emptied before removeDatabase, because Qt keeps a connection
    // in use while any QSqlDatabase copy of it exists.
    db.close();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("fill"));
    return ok;
}

// The record as the file has it: element, attribute, column, in order.
struct BareField {
    // A set element opens a new element whose attributes are this field and the following fields
    // with a null element, up to the next set one.
    const char* element; // a new element starts where this is set
    const char* attribute;
    const char* column;
};
// The entry order fixes the attribute order of every record; the byte comparison at the end only
// matches when this order and these names agree with the program's record writer.
const BareField kBare[] = {
    {"PERSON", "CN", "CN"}, {nullptr, "DR", "DR"}, {nullptr, "FAM", "FAM"}, {nullptr, "IM", "IM"},
    {nullptr, "OT", "OT"}, {nullptr, "PHONE", "PHONE"}, {nullptr, "SS", "SS"}, {nullptr, "UNEMPLOYED", "UNEMP"},
    {nullptr, "ID", "ID"}, {nullptr, "W", "W"},
    {"DOC", "DOCDATE", "DOCDT"}, {nullptr, "DOCNUM", "DOCN"}, {nullptr, "DOCSER", "DOCS"},
    {nullptr, "DOCTYPE", "DOCTP"}, {nullptr, "MR", "MR"}, {nullptr, "NAME_VP", "DOCORG"},
    {"ADDRES_G", "BOMG", "BOMJ"}, {nullptr, "DOM", "DOM"}, {nullptr, "DREG", "DMJ"},
    {nullptr, "FIAS_AOID", "FIAS_AOID"}, {nullptr, "FIAS_HOUSEID", "FIAS_HOUSEID"}, {nullptr, "INDX", "INDX"},
    {nullptr, "KORP", "KOR"}, {nullptr, "KV", "KV"}, {nullptr, "NPNAME", "NP"}, {nullptr, "OKATO", "OKATO"},
    {nullptr, "SUBJ", "SUBJ"}, {nullptr, "UL", "UL"},
    {"ADDRESS_P", "DOM", "PDOM"}, {nullptr, "FIAS_AOID", "PFIAS_AOID"}, {nullptr, "FIAS_HOUSEID", "PFIAS_HOUSEID"},
    {nullptr, "INDX", "PINDX"}, {nullptr, "KORP", "PKOR"}, {nullptr, "KV", "PKV"}, {nullptr, "NPNAME", "PNP"},
    {nullptr, "OKATO", "POKATO"}, {nullptr, "RNNAME", "PRNNAME"}, {nullptr, "SUBJ", "PSUBJ"},
    {nullptr, "UL", "PUL"},
    {"INSURANCE", "ENP", "ENP"}, {nullptr, "ERP", "ERP"}, {nullptr, "TER_ST", "TER_ST"},
    {"POLIS", "DBEG", "DBEG"}, {nullptr, "DEND", "DEND"}, {nullptr, "DSTOP", "DSTOP"},
    {nullptr, "NPOLIS", "NPOL"}, {nullptr, "SPOLIS", "SPOL"}, {nullptr, "VPOLIS", "OPDOC"},
};

// Runs the statement KFile builds, with its own text and bound values, forward-only; a failed exec
// is reported but the query is still returned, and its next() then yields no rows.
QSqlQuery runBare(const QSqlDatabase& db, const BoundStatement& statement)
{
    QSqlQuery q(db);
    q.setForwardOnly(true);
    q.prepare(statement.preparedText());
    for (const QVariant& v : statement.boundValues())
        q.addBindValue(v);
    if (!q.exec())
        std::fprintf(stderr, "statement failed: %s\n", qPrintable(q.lastError().text()));
    return q;
}

// (a): what any export has to do.
qint64 baseline(const QSqlDatabase& db, const QString& path)
{
    // The count comes first and finish() releases its result before the select runs on the same
    // connection; an empty count result gives 0 records.
    QSqlQuery count = runBare(db, KFile::fullCount(kDate, kInsurer));
    const qint64 records = count.next() ? count.value(0).toLongLong() : 0;
    count.finish();

    QSqlQuery rows = runBare(db, KFile::fullSelect(kDate, kInsurer));
    // Column positions are looked up once from the select's record rather than on every row.
    const QSqlRecord record = rows.record();
    const int pid = record.indexOf(QStringLiteral("PID"));
    std::vector<int> index;
    std::vector<QString> attribute, element;
    for (const BareField& f : kBare) {
        index.push_back(record.indexOf(QString::fromLatin1(f.column)));
        attribute.push_back(QString::fromLatin1(f.attribute));
        // Fields that continue the current element get a null QString, which the row loop tests
        // with isNull.
        element.push_back(f.element ? QString::fromLatin1(f.element) : QString());
    }

    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    // UTF-8, auto-formatting and an indent of four must agree with the export run with formatting
    // on, or the two files differ in bytes.
    QXmlStreamWriter xml(&file);
    xml.setCodec("UTF-8");
    xml.setAutoFormatting(true);
    xml.setAutoFormattingIndent(4);
    xml.writeStartDocument();
    xml.writeStartElement(QStringLiteral("RECLIST"));
    xml.writeAttribute(QStringLiteral("FILENAME"), KFile::baseName(KFile::fullFileName(kInsurer, kDate)));
    xml.writeAttribute(QStringLiteral("VERS"), QStringLiteral("2.0"));
    xml.writeAttribute(QStringLiteral("SMOCOD"), QString::fromLatin1(kInsurer));
    // NRECORDS comes from the count statement, not from the rows later iterated.
    xml.writeAttribute(QStringLiteral("NRECORDS"), QString::number(records));
    const QString rec = QStringLiteral("REC"), id = QStringLiteral("ID");
    const QString insurance = QStringLiteral("INSURANCE"), polis = QStringLiteral("POLIS");
    // Each row opens REC with the PID as ID; DOC and both address elements are written as empty
    // elements that take the attributes that follow and close when the next element starts, while
    // INSURANCE and POLIS are opened, so POLIS nests inside INSURANCE.
    while (rows.next()) {
        xml.writeStartElement(rec);
        xml.writeAttribute(id, rows.value(pid).toString());
        for (size_t i = 0; i < index.size(); ++i) {
            if (!element[i].isNull()) {
                if (element[i] == insurance || element[i] == polis)
                    xml.writeStartElement(element[i]);
                else
                    xml.writeEmptyElement(element[i]);
            }
            xml.writeAttribute(attribute[i], rows.value(index[i]).toString());
        }
        // Three ends close POLIS, INSURANCE and REC in that order.
        xml.writeEndElement();
        xml.writeEndElement();
        xml.writeEndElement();
    }
    xml.writeEndDocument();
    // Closed without fsync; syncSeconds measures that step separately.
    file.close();
    return records;
}

// (b): the program's export.
qint64 program(const QSqlDatabase& db)
{
    // Formatting is on to match the baseline's auto-formatted writer.
    KFile::FullInput input;
    input.db = db;
    input.date = kDate;
    input.insurer = kInsurer;
    input.formatting = true;
    KFile::Hooks hooks;
    hooks.setMaximum = [](int) {};
    // Progress runs pending events and no stop is ever requested, so the export pays only the cost
    // of its own checks.
    hooks.progress = [](int) { QCoreApplication::processEvents(); };
    hooks.stopRequested = [] { return false; };
    const KFile::Outcome outcome = KFile::exportFull(input, hooks);
    if (outcome.status != KFile::Outcome::Done)
        std::fprintf(stderr, "export failed: %s\n", qPrintable(outcome.text));
    // The first count is taken as the number of records written; -1 when the outcome holds no
    // counts.
    return outcome.counts.empty() ? -1 : outcome.counts.front();
}

// Hex SHA-1 of the whole file; a file that cannot be opened hashes no data.
QByteArray digest(const QString& path)
{
    QFile f(path);
    QCryptographicHash hash(QCryptographicHash::Sha1);
    if (f.open(QIODevice::ReadOnly))
        hash.addData(&f);
    return hash.result().toHex();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int persons = argc > 1 ? std::atoi(argv[1]) : 200000;
    // At least one round is run; a non-numeric person count from atoi becomes 0.
    const int rounds = std::max(1, argc > 2 ? std::atoi(argv[2]) : 2);

    QTemporaryDir dir;
    // The current folder is set to the temporary folder, because the export's file is later looked
    // for there by its full file name.
    if (!dir.isValid() || !QDir::setCurrent(dir.path()))
        return 2;
    // The export's day-log lines go where the program's go: a file.
    if (!std::freopen(qPrintable(dir.filePath(QStringLiteral("day.log"))), "w", stdout))
        return 2;
    const QString srz = dir.filePath(QStringLiteral("srz.sqlite"));
    QElapsedTimer t;
    t.start();
    // The fill is timed apart and reported, and is not part of either measured side.
    if (!fillRegister(srz, persons))
        return 2;
    std::fprintf(stderr, "register of %d persons built in %.1f s\n", persons, t.elapsed() / 1000.0);

    // Installed only after the fill, so the ODBC connection below is served from the SQLite file
    // registered for the database name SRZ, which the connection string also names.
    SqlSubstitute::install();
    SqlSubstitute::setRecording(false);
    SqlSubstitute::setDatabaseFile(QStringLiteral("SRZ"), srz);
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QODBC"), QStringLiteral("SMEV"));
    db.setDatabaseName(QStringLiteral("DRIVER={SQL Server};SERVER=bench;DATABASE=SRZ;UID=clerk;PWD=secret"));
    if (!db.open()) {
        std::fprintf(stderr, "cannot open: %s\n", qPrintable(db.lastError().text()));
        return 2;
    }

    // Warm the file cache once.
    baseline(db, dir.filePath(QStringLiteral("warm.xml")));

    const QString bareFile = dir.filePath(QStringLiteral("bare.xml"));
    // The best times start huge so the first round always replaces them.
    double bestBare = 1e300, bestSynced = 1e300, bestProgram = 1e300;
    qint64 bareRecords = 0, programRecords = 0;
    for (int r = 0; r < rounds; ++r) {
        t.restart();
        bareRecords = baseline(db, bareFile);
        const double bare = t.nsecsElapsed() / 1e9;
        bestBare = std::min(bestBare, bare);
        // The synced figure adds this round's fsync time to this round's bare time, both on the
        // same file.
        bestSynced = std::min(bestSynced, bare + syncSeconds(bareFile));

        t.restart();
        // Each round rewrites both files, so the final comparison is of the last round's output.
        programRecords = program(db);
        bestProgram = std::min(bestProgram, t.nsecsElapsed() / 1e9);
    }
    const QString programFile = dir.filePath(KFile::fullFileName(kInsurer, kDate));
    const bool same = digest(bareFile) == digest(programFile);

    std::fprintf(stderr, "records: baseline %lld, export %lld; same bytes: %s\n", bareRecords, programRecords,
                same ? "yes" : "NO");
    std::fprintf(stderr, "(a) baseline            %.3f s\n", bestBare);
    std::fprintf(stderr, "    baseline + fsync    %.3f s\n", bestSynced);
    std::fprintf(stderr, "(b) export              %.3f s\n", bestProgram);
    std::fprintf(stderr, "ratio (b)/(a) %.3f   (b)/(a + fsync) %.3f\n", bestProgram / bestBare,
                 bestProgram / bestSynced);
    std::fprintf(stderr, "peak resident memory of the whole run %.1f MiB\n", peakMiB());
    // The exit status is 1 when the two files differ, so a script can test it.
    return same ? 0 : 1;
}
