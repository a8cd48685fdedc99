// The window's operations on the regional register ("SMEV" connection). The
// statements and the reading of their rows live in regionalsql.cpp.

#include "app/mainwindow.h"

#include "app/daylog.h"
#include "model/clock.h"
#include "model/human.h"
#include "model/reftables.h"
#include "registers/regionalsql.h"

#include <memory>

namespace {

std::string smoNameOf(int code) { return mSmoCodeName[code]; }

// The call line of a person lookup (sDate is not shown).
std::string lookupCallLine(const std::string& s, bool noAtt, const std::string& sF, const std::string& sI,
                           const std::string& sO, const std::string& sDR)
{
    return "::getHumanByMEVRA(std::string " + s + " " + (noAtt ? "1" : "0") + " " + sF + " " + sI + " " + sO + " " +
           sDR + ")";
}

} // namespace

Human* MainWindow::getHumanByMEVRA(IdentyType kind, std::string s, std::string /*sDate: not read*/, bool noAtt,
                                   std::string sF, std::string sI, std::string sO, std::string sDR)
{
    DayLog::line(lookupCallLine(s, noAtt, sF, sI, sO, sDR));
    Regional::PersonRead read = Regional::findPerson(dbSMEV, kind, s, noAtt, sF, sI, sO, sDR, smoNameOf);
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
    DayLog::line(lookupCallLine(polis, true, "", "", "", ""));
    return smoOf(Regional::findPerson(dbSMEV, IdentyType::POLIS, polis, true, "", "", "", "", smoNameOf), failed);
}

int MainWindow::getSMObySNILS(std::string snils, bool* failed)
{
    DayLog::line(lookupCallLine(snils, true, "", "", "", ""));
    return smoOf(Regional::findPerson(dbSMEV, IdentyType::SNILS, snils, true, "", "", "", "", smoNameOf), failed);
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
    for (auto& h : Regional::findPeopleByName(dbSMEV, sF, sI, sO, sDR, noAtt, smoNameOf))
        list.push_back(h.release());
    return list;
}

bool MainWindow::attachHumanByEnp(std::string enp, std::string sDate, int attachMethod, int /*areaType*/,
                                  std::string moCode, std::string snilsDoctor, std::string /*sDoctorDate*/,
                                  std::string sSubDiv, std::string sArea)
{
    DayLog::line("::attachHumanByEnp(void)");
    // The statements carry today's date; the given date only has to be there.
    if (enp.empty() || moCode.empty() || sDate.empty())
        return false;
    std::unique_ptr<Human> person(getHumanByMEVRA(IdentyType::ENP, enp));
    if (!person) {
        DayLog::line("Error attach: guy not found");
        return false;
    }
    if (!person->isAlive())
        DayLog::line("Warning: this guy is dead");
    Regional::AttachRequest request;
    request.lpu = moCode;
    request.method = attachMethod;
    request.doctor = stripSnils(snilsDoctor);
    request.subdiv = sSubDiv;
    request.area = sArea;
    return Regional::writeAttach(dbSMEV, *person, request, Clock::today());
}

bool MainWindow::detachHumanByEnp(std::string enp, std::string sDate)
{
    DayLog::line("::detachHumanByEnp(void)");
    if (sDate.empty())
        sDate = Clock::today().toString(QStringLiteral("dd.MM.yyyy")).toStdString();
    std::unique_ptr<Human> person(getHumanByMEVRA(IdentyType::ENP, enp));
    if (!person) {
        DayLog::line("Error attach: guy not found");
        return false;
    }
    // An unreadable date keeps both statements from being sent, and the
    // detach fails.
    return Regional::writeDetach(dbSMEV, *person, dateFromText(sDate), sDate);
}
