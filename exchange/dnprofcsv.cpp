// The PROF table: one line per person of a PROF file, in Windows-1251.

#include "exchange/dnprof.h"

#include "model/daylog.h"
#include "model/savefile.h"
#include "model/reftables.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QTextCodec>

namespace DnProf {

// Finds the insurer's number for code by a linear search of mSmoIdCode, returning the first
// element of the first pair whose second element equals code. A code of 0 returns 0 at once, and a
// code that no pair holds also returns 0, so callers cannot tell the two apart.
int smallInsurerNumber(int code)
{
    if (code == 0)
        return 0;
    for (const auto& row : mSmoIdCode)
        if (row.second == code)
            return row.first;
    return 0;
}

// Builds one PROF line for a PERS element: eighteen fields in fixed order, joined by ';' as they
// stand, without quoting. Tag fields come from firstText on pers, and the constants and the two
// numbers take fixed places, so moving one field shifts every later column.
QString profLine(const QDomElement& pers, int codeMo, int insurerNumber)
{
    const auto t = [&pers](const char* tag) { return firstText(pers, QString::fromLatin1(tag)); };
    const QStringList fields = {t("ID_PAC"),
                                t("VPOLIS"),
                                QStringLiteral("0"),
                                t("NPOLIS"),
                                t("FAM"),
                                t("IM"),
                                t("OT"),
                                t("DR"),
                                t("W"),
                                QStringLiteral("0"),
                                QString::number(codeMo),
                                QString::number(insurerNumber),
                                QStringLiteral("2021"),
                                t("DISP_KV"),
                                t("MONTH"),
                                t("DISP"),
                                QStringLiteral("00.00.0000"),
                                t("SNILS_VR")};
    return fields.join(QLatin1Char(';'));
}

// Writes one line per PERS child of the root to out, in Windows-1251, each ended by a single '\n'.
// The first failed insurer lookup or short write ends the run with false, with the reason in
// *error when error is given. Lines written before then stay in out, so the caller has to discard
// them.
bool writeProfCsv(QIODevice& out, const QDomDocument& doc, const Lookup& lookup,
                  const std::function<void()>& eachChild, QString* error)
{
    QTextCodec* codec = QTextCodec::codecForName("Windows-1251");
    const int codeMo = RefTables::codeKey(firstText(header(doc), QStringLiteral("CODE_MO")).toStdString());
    const QString pers = QStringLiteral("PERS");
    for (QDomNode n = doc.documentElement().firstChild(); !n.isNull(); n = n.nextSibling()) {
        // Called for every child node, element or not, so the caller's event pump keeps running
        // through long files.
        if (eachChild)
            eachChild();
        if (!n.isElement())
            continue;
        const QDomElement e = n.toElement();
        // Every element's tag is logged, not only PERS.
        DayLog::line(e.tagName());
        if (e.tagName() != pers)
            continue;
        const QString polis = firstText(e, QStringLiteral("NPOLIS"));
        DayLog::line(polis);
        const InsurerLookup::Answer answer = lookup(polis.toStdString());
        if (!answer.ok) {
            if (error)
                *error = answer.errorText;
            return false;
        }
        // The answer's code goes through smallInsurerNumber, so a code with no matching pair
        // writes 0 in that column.
        QByteArray line = codec->fromUnicode(profLine(e, codeMo, smallInsurerNumber(answer.code)));
        line.append('\n');
        if (out.write(line) != line.size()) {
            if (error)
                *error = out.errorString();
            return false;
        }
    }
    return true;
}

Outcome convertFolder(const Lookup& lookup, const Hooks& hooks)
{
    Outcome outcome;
    const QString folder = QStringLiteral("./PROF");
    makeFolders(folder);
    const QString outFolder = QDir(folder + QStringLiteral("/OUT")).absolutePath();
    const QStringList inputs = inputFiles(folder, QStringLiteral("PROF"), false);
    if (hooks.setMaximum)
        hooks.setMaximum(inputs.size());

    OutputNames taken;
    for (const QString& path : inputs) {
        const QString outPath = outputPath(outFolder, path, QStringLiteral(".csv"));
        // A second input whose output name is already taken counts as failed instead of
        // overwriting the first one's CSV.
        if (!outputNameFree(taken, outPath, path)) {
            ++outcome.failed;
            continue;
        }
        QDomDocument doc;
        // One broken file does not end the conversion of the others.
        if (!readInput(path, doc)) {
            ++outcome.failed;
            continue;
        }
        QSaveFile out(outPath);
        if (!out.open(QIODevice::WriteOnly)) {
            DayLog::line("cannot open file " + outPath.toStdString());
            ++outcome.failed;
            continue;
        }
        // The name is claimed only once the file is open, and it stays claimed even if the writing
        // below fails.
        taken.take(outPath, path);
        QString error;
        if (!writeProfCsv(out, doc, lookup, hooks.pump, &error)) {
            if (out.error() != QFileDevice::NoError)
                DayLog::line(QStringLiteral("Cannot write %1: %2").arg(outPath, out.errorString()));
            else
                DayLog::line("Insurer lookup failed for " + path.toStdString() + ": " + error.toStdString());
            // Drops the partly written CSV, so an older file with that name is left as it was.
            out.cancelWriting();
            ++outcome.failed;
            continue;
        }
        if (!commitSaveFile(out)) {
            DayLog::line(QStringLiteral("Cannot write %1: %2").arg(outPath, out.errorString()));
            ++outcome.failed;
            continue;
        }
        ++outcome.parsed;
        if (hooks.setValue)
            hooks.setValue(outcome.parsed);
    }
    return outcome;
}

} // namespace DnProf
