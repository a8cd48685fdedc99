// The window's operations on the regional register ("SMEV" connection). The
// statements and the reading of their rows live in regionalsql.cpp.

#include "app/mainwindow.h"

#include "model/daylog.h"
#include "model/clock.h"
#include "model/human.h"
#include "model/reftables.h"
#include "registers/regionalsql.h"

#include <memory>

// sDate is not read, nor shown in the call line.
Human* MainWindow::getHumanByMEVRA(IdentyType kind, std::string s, std::string /*sDate*/, bool noAtt,
                                   std::string sF, std::string sI, std::string sO, std::string sDR, bool* failed,
                                   std::string* failure)
{
    Regional::PersonRead read = Regional::lookUpPerson(dbSMEV, kind, s, noAtt, sF, sI, sO, sDR, RefTables::smoName);
    if (failed)
        *failed = read.status == Regional::ReadStatus::Failed || read.attachmentFailed;
    if (failure) {
        if (read.status == Regional::ReadStatus::Failed)
            *failure = (read.nativeCode + QLatin1Char(' ') + read.errorText).trimmed().toUtf8().toStdString();
        else if (read.attachmentFailed)
            *failure = "the person's current attachment could not be read: "
                + read.attachmentError.toUtf8().toStdString();
        else
            failure->clear();
    }
    return read.person.release();
}

std::map<std::string, std::string> MainWindow::getAttachInfoByMEVRA(IdentyType kind, std::string s)
{
    return Regional::readAttachment(dbSMEV, kind, s);
}

namespace {

int smoOf(Regional::PersonRead read, bool* failed)
{
    if (failed)
        *failed = read.status == Regional::ReadStatus::Failed;
    return read.person ? read.person->SMO() : 0;
}

} // namespace

int MainWindow::getSMObyPOLIS(std::string polis, bool* failed)
{
    return smoOf(Regional::lookUpPerson(dbSMEV, IdentyType::POLIS, polis, true, "", "", "", "", RefTables::smoName),
                 failed);
}

int MainWindow::getSMObySNILS(std::string snils, bool* failed)
{
    return smoOf(Regional::lookUpPerson(dbSMEV, IdentyType::SNILS, snils, true, "", "", "", "", RefTables::smoName),
                 failed);
}

std::string MainWindow::getAttachByMEVRA(IdentyType kind, std::string s)
{
    DayLog::line("::getAttachByMEVRA(std::string s)");
    return Regional::readAttachCode(dbSMEV, kind, s);
}

std::vector<Human*> MainWindow::getPeopleByFIO(std::string sF, std::string sI, std::string sO, std::string sDR,
                                               bool noAtt)
{
    DayLog::line("::getPeopleByFIO(std::string x4,bool)");
    std::vector<Human*> list;
    for (auto& h : Regional::findPeopleByName(dbSMEV, sF, sI, sO, sDR, noAtt, RefTables::smoName))
        list.push_back(h.release());
    return list;
}

namespace {

// The person an attach or detach works on, looked up by ENP as
// getHumanByMEVRA does. Null when nobody is found or the lookup failed
// (logged; the failure's text goes to errorText, when given). A person whose
// current attachment could not be read is no person to change either: taken
// as unattached, the attach would open a second attachment beside the one
// that is still open.
std::unique_ptr<Human> personToChange(const QSqlDatabase& db, const std::string& enp, QString* errorText)
{
    Regional::PersonRead read =
        Regional::lookUpPerson(db, IdentyType::ENP, enp, false, "", "", "", "", RefTables::smoName);
    if (!read.person) {
        DayLog::line("Error attach: guy not found");
        if (errorText)
            *errorText = read.errorText;
        return nullptr;
    }
    if (read.attachmentFailed) {
        DayLog::line("Error reading the current attachment: " + read.attachmentError.toStdString());
        if (errorText)
            *errorText = QStringLiteral("The person's current attachment could not be read, so nothing was "
                                        "changed: ") + read.attachmentError;
        return nullptr;
    }
    return std::move(read.person);
}

} // namespace

bool MainWindow::attachHumanByEnp(std::string enp, std::string sDate, int attachMethod, int /*areaType*/,
                                  std::string moCode, std::string snilsDoctor, std::string /*sDoctorDate*/,
                                  std::string sSubDiv, std::string sArea, QString* errorText)
{
    DayLog::line("::attachHumanByEnp(void)");
    // The statements carry today's date; the given date only has to be there.
    if (enp.empty() || moCode.empty() || sDate.empty())
        return false;
    const std::unique_ptr<Human> person = personToChange(dbSMEV, enp, errorText);
    if (!person)
        return false;
    if (!person->isAlive())
        DayLog::line("Warning: this guy is dead");
    Regional::AttachRequest request;
    request.lpu = moCode;
    request.method = attachMethod;
    request.doctor = stripSnils(snilsDoctor);
    request.subdiv = sSubDiv;
    request.area = sArea;
    return Regional::writeAttach(dbSMEV, *person, request, Clock::today(), errorText);
}

bool MainWindow::detachHumanByEnp(std::string enp, std::string sDate, QString* errorText)
{
    DayLog::line("::detachHumanByEnp(void)");
    if (sDate.empty())
        sDate = Clock::today().toString(QStringLiteral("dd.MM.yyyy")).toStdString();
    const std::unique_ptr<Human> person = personToChange(dbSMEV, enp, errorText);
    if (!person)
        return false;
    // An unreadable date keeps both statements from being sent, and the
    // detach fails.
    return Regional::writeDetach(dbSMEV, *person, dateFromText(sDate), sDate, errorText);
}
