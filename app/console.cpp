#include "app/console.h"

#include "model/daylog.h"
#include "app/mainwindow.h"
#include "app/startup.h"
#include "model/human.h"
#include "model/identytype.h"
#include "model/normalizers.h"
#include "model/savefile.h"

#include <QDate>
#include <QFile>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

// A job that this build does not have: say so in the day log and on standard
// error, and do nothing.
void notAvailable(const char* job)
{
    const std::string text = std::string(job) + " is not available in this build; nothing was done.";
    DayLog::line(text);
    std::fprintf(stderr, "%s\n", text.c_str());
}

} // namespace

void runConsoleJobs(MainWindow& window, const Options& options)
{
    std::exit(runConsoleJob(window, options));
}

int runConsoleJob(MainWindow& window, const Options& options)
{
    // Every job needs the databases, which only a saved login connects.
    window.logNoSavedLogin();
    if (options.profdnJob) {
        DayLog::line("PROF and DN processing...");
        window.processPROF();
        window.processDN();
        return 1;
    }
    if (options.fullKJob) {
        DayLog::line("Exporting full K file...");
        if (options.date.empty()) {
            DayLog::line("No date (-D YYYY-MM-DD) present.");
            return 3;
        }
        // A date that is not taken as given would leave the export on the
        // field's own date (today), replacing that month's file.
        std::string why;
        const QDate date = consoleKDate(options.date, &why);
        if (date.isValid()) {
            window.setKDate(options.date);
            if (window.kDate() != date)
                why = "outside the dates the K-file date field takes";
        }
        if (!why.empty()) {
            DayLog::line("The date \"" + options.date + "\" (-D) is refused: " + why + ".");
            return 3;
        }
        if (!window.exportFullK()) {
            DayLog::line("Full K export failed: no K file written.");
            return 2;
        }
        return 1;
    }
    return identify(window, options);
}

QDate consoleKDate(const std::string& text, std::string* why)
{
    const auto digits = [&text](size_t from, size_t count) {
        for (size_t i = from; i < from + count; ++i)
            if (text[i] < '0' || text[i] > '9')
                return false;
        return true;
    };
    if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !digits(0, 4) || !digits(5, 2) || !digits(8, 2)) {
        *why = "not in the form YYYY-MM-DD";
        return QDate();
    }
    const QDate date(std::stoi(text.substr(0, 4)), std::stoi(text.substr(5, 2)), std::stoi(text.substr(8, 2)));
    if (!date.isValid())
        *why = "no such day";
    return date;
}

std::string identificationResult(const Human& person)
{
    std::string out;
    const auto line = [&out](const std::string& text) { out += text + "\n"; };
    line(person.enp());
    line(person.fam());
    line(person.name());
    line(person.secondName());
    line("BirthDate:" + person.BD());
    line("Insurance:" + std::to_string(person.SMO()));
    if (person.SMO() != 0)
        line("DateInsurance:" + person.SMODateBegin());
    line(std::string("Active:") + (person.isActive() ? "1" : "0"));
    line(std::string("Alive:") + (person.isAlive() ? "1" : "0"));
    line("Attachement:" + person.Attach());
    line("DateAttachement:" + person.AttachDateBegin());
    return out;
}

int identify(MainWindow& window, const Options& o)
{
    const bool federal = o.federal();
    DayLog::line("");
    DayLog::line(std::string("Identification using") + (federal ? " FERZL:" : " MEVRA:"));

    const IdentyType kind = static_cast<IdentyType>(o.identyKind);
    std::unique_ptr<Human> person;
    // Why a lookup that ran got no answer from its register (a statement
    // that failed or was not sent, no connection, a federal reply that was
    // no answer): a failure, never "nobody found".
    std::string failure;
    if (federal) {
        person.reset(window.getHumanByFERZL(kind, o.identifier, "", o.surname, o.firstName, o.patronymic, o.date));
        if (!person)
            failure = window.ferzlFailureText();
    } else {
        bool failed = false;
        if (kind == IdentyType::ENP || kind == IdentyType::POLIS) {
            person.reset(window.getHumanByMEVRA(kind, o.identifier, "", false, "", "", "", "", &failed, &failure));
        } else if (kind == IdentyType::SNILS) {
            // The register holds SNILS as "111-222-333 44"; the caller may give
            // it with or without the dashes and the blank.
            person.reset(window.getHumanByMEVRA(kind, Normalize::typedSnils(o.identifier), "", false, "", "", "", "",
                                                &failed, &failure));
        } else if (kind == IdentyType::FIO) {
            person.reset(window.getHumanByMEVRA(kind, "", "", false, o.surname, o.firstName, o.patronymic, o.date,
                                                &failed, &failure));
        }
        // Any other kind is not served by the regional register: nobody is found.
        // A person whose current attachment could not be read is no answer
        // either: the result file would say "attached nowhere".
        if (failed)
            person.reset();
        else
            failure.clear();
    }

    DayLog::line(o.identifier);
    DayLog::line(o.surname);
    DayLog::line(std::to_string(o.identyKind));
    DayLog::line(o.source);

    if (!person) {
        DayLog::line(failure.empty() ? std::string("Not found.") : "Identification failed: " + failure);
        return 1;
    }

    // The person goes to the result file, not to the day log. The name is
    // the bytes given on the command line: opened as they are, so that a
    // name that is not valid UTF-8 names its own file (decoding it to text
    // would turn such bytes into replacement characters, another name). The
    // lines are written beside it and put in its place when complete, so a
    // failed write keeps the earlier result.
    const std::string name = o.resultFile.empty() ? std::string("con") : o.resultFile;
    const QString shownName = QFile::decodeName(QByteArray::fromStdString(name));
    const QByteArray bytes = QByteArray::fromStdString(identificationResult(*person));
    QString why;
    if (!saveFileBytes(QByteArray::fromStdString(name), bytes, &why))
        DayLog::line(QStringLiteral("Cannot write the identification result file %1: %2").arg(shownName, why));
    return 1;
}
