// DN and PROF exchange files: one input read as the folder jobs read it, then
// split, counted for the DN statistics and converted to the PROF table. The
// insurer lookup gives a fixed answer by the policy number's last digit, so
// that every route of the split is taken without a database.

#include "fuzzing.h"

#include "exchange/dnprof.h"

#include <QBuffer>
#include <QByteArray>
#include <QDomDocument>

namespace {

DnProf::InsurerLookup::Answer fixedAnswer(const std::string& polis)
{
    DnProf::InsurerLookup::Answer a;
    const char last = polis.empty() ? '0' : polis.back();
    a.code = last == '1' ? DnProf::kAlphaCode : last == '2' ? DnProf::kSogazCode : last == '3' ? 97001 : 0;
    return a;
}

// The PERS children of a split output's root.
int persCount(const QDomDocument& doc)
{
    int n = 0;
    for (QDomElement e = doc.documentElement().firstChildElement(QStringLiteral("PERS")); !e.isNull();
         e = e.nextSiblingElement(QStringLiteral("PERS")))
        ++n;
    return n;
}

} // namespace

REGTOOLS_FUZZ_TARGET(data, size)
{
    QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size));
    QBuffer in(&bytes);
    in.open(QIODevice::ReadOnly);
    QDomDocument doc;
    QString error;
    if (!DnProf::parse(in, doc, &error)) {
        FUZZ_CHECK(!error.isEmpty());
        return;
    }

    for (bool dn : {true, false}) {
        DnProf::Split split;
        bool stopped = true;
        FUZZ_CHECK(DnProf::splitDocument(doc, fixedAnswer, dn, {}, split, &error, &stopped));
        FUZZ_CHECK(!stopped);
        // What a split file holds reads back as the same persons.
        for (const auto& [out, count] : {std::make_pair(&split.alpha, split.alphaCount),
                                         std::make_pair(&split.sogaz, split.sogazCount)}) {
            QBuffer file;
            file.open(QIODevice::WriteOnly);
            FUZZ_CHECK(DnProf::writeSplit(file, *out));
            QDomDocument back;
            FUZZ_CHECK(DnProf::parse(file.data(), back));
            FUZZ_CHECK(persCount(back) == count);
        }
    }

    DnProf::DnStatistics statistics;
    FUZZ_CHECK(statistics.addDocument(doc, {}));
    QBuffer csv;
    csv.open(QIODevice::WriteOnly);
    FUZZ_CHECK(DnProf::writeStatCsv(csv, statistics.records()));

    QBuffer prof;
    prof.open(QIODevice::WriteOnly);
    FUZZ_CHECK(DnProf::writeProfCsv(prof, doc, fixedAnswer, {}, &error));
}
