// The federal register (FERZL) calls of the window: person data, person
// search, attachment registration and closing. Each call builds its message
// with registers/federalclient, posts it through ferzlPost (which waits in
// netLoop, writes the log lines and keeps an error reply's message in
// lastFerzlError) and reads the answer back there.

#include "app/mainwindow.h"

#include "model/daylog.h"
#include "model/clock.h"
#include "model/human.h"
#include "registers/boundsql.h"
#include "registers/federalclient.h"

#include <QCoreApplication>
#include <QTimer>

namespace {

const char* const kReceivedPerson = "FERZL recived: ";
const char* const kReceivedAttach = "FERZL recvd: ";

void logCounts(std::size_t persons, std::size_t policies, std::size_t attachments, std::size_t documents)
{
    DayLog::line("Persons: " + std::to_string(persons));
    DayLog::line("Polis: " + std::to_string(policies));
    DayLog::line("Attachments: " + std::to_string(attachments));
    DayLog::line("Dul: " + std::to_string(documents));
}

bool knownKind(IdentyType kind)
{
    const int k = static_cast<int>(kind);
    return k >= static_cast<int>(IdentyType::ENP) && k <= static_cast<int>(IdentyType::OIP);
}

// The query of a person lookup or search; false when the call must not be
// made: an unknown kind (logged), a missing value, or a birth date that is
// not a date (logged and put into refusal: the call then fails rather than
// finds nobody).
bool personQuery(IdentyType kind, const std::string& s, const std::string& sF, const std::string& sI,
                 const std::string& sO, const std::string& sDR, Ferzl::Query* query, std::string* refusal)
{
    if (!knownKind(kind)) {
        DayLog::line("FERZL: unknown kind of identifier " + std::to_string(static_cast<int>(kind)));
        return false;
    }
    if (!Ferzl::makeQuery(kind, s, sF, sI, sO, sDR, query))
        return false;
    // A birth date that is no day would go out as an empty one, and the
    // register would answer for whoever has that name.
    if (kind == IdentyType::FIO && Ferzl::requestDate(sDR).isEmpty()) {
        *refusal = notADateText(sDR).toStdString();
        DayLog::line("FERZL: " + *refusal);
        return false;
    }
    return true;
}

} // namespace

// netLoop and netReply exist once: a call that starts while another one waits
// for its reply (a timer, a second click) is turned away. A call that goes
// ahead clears the last federal error and releases the previous reply, which
// has been read by now, so that netReply refers to this call's reply or to
// none.
bool MainWindow::ferzlBegin()
{
    if (ferzlWaiting) {
        DayLog::line("FERZL call refused: another FERZL request is still waiting for its reply");
        return false;
    }
    lastFerzlError.clear();
    ferzlProblem.clear();
    ferzlFaulted = false;
    QNetworkReply* previous = netReply.data();
    netReply = nullptr;
    delete previous;
    return true;
}

bool MainWindow::ferzlPersonSettings()
{
    // The window disables its federal choices without these; a console
    // identification must not post to nowhere or without the access key.
    std::vector<std::string> missing;
    if (ferzlApiLink.empty())
        missing.push_back("FerzlApiLink");
    if (ferzlApiKey.empty())
        missing.push_back("FerzlApiKey");
    if (missing.empty())
        return true;
    ferzlProblem = missing.size() == 1 ? missing[0] + " is" : missing[0] + " and " + missing[1] + " are";
    ferzlProblem += " missing or empty in config.ini (" + configPath().toUtf8().toStdString()
        + "); nothing was sent to the federal register";
    DayLog::line("FERZL: " + ferzlProblem);
    return false;
}

bool MainWindow::ferzlPersonQuery(IdentyType kind, const std::string& s, const std::string& sF,
                                  const std::string& sI, const std::string& sO, const std::string& sDR,
                                  Ferzl::Query* query, QString* version)
{
    if (!ferzlPersonSettings() || !personQuery(kind, s, sF, sI, sO, sDR, query, &ferzlProblem))
        return false;
    return ferzlVersion(ferzlApiLink, version);
}

bool MainWindow::ferzlVersion(const std::string& link, QString* version)
{
    if (Ferzl::serviceVersion(link, version))
        return true;
    // Nothing is sent: a failure of the call, which its caller must not take
    // for "nobody found".
    ferzlProblem = "FERZL link has no service version (\"/ws/<version>/wsdl/\"): " + Ferzl::linkForLog(link).toStdString();
    DayLog::line(ferzlProblem);
    return false;
}

MainWindow::FerzlAnswer MainWindow::ferzlPost(const std::string& link, const QByteArray& request,
                                              const char* receivedLabel, const char* expectedResponse)
{
    const QNetworkRequest httpRequest = Ferzl::makeRequest(link, ferzlApiKey);
    DayLog::line(httpRequest.url().toString(QUrl::RemoveUserInfo));

    QNetworkReply* reply = netManager.post(httpRequest, request);
    netReply = reply;
    ferzlWaiting = true;
    const QMetaObject::Connection finished = connect(reply, &QNetworkReply::finished, &netLoop, &QEventLoop::quit);
    const QMetaObject::Connection failed = connect(reply, &QNetworkReply::errorOccurred, this, &MainWindow::onNetError);

    // A service that never answers must not keep the call waiting for ever.
    QTimer limit;
    limit.setSingleShot(true);
    const int limitMs = Ferzl::callTimeoutMs();
    connect(&limit, &QTimer::timeout, this, [this, reply, limitMs]() {
        DayLog::line("FERZL: no reply within " + QString::number(limitMs / 1000.0) + " s, request cancelled");
        reply->abort();
        netLoop.quit();
    });
    limit.start(limitMs);

    if (!reply->isFinished())
        netLoop.exec();
    while (!reply->isFinished())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    limit.stop();

    FerzlAnswer answer;
    answer.text = reply->readAll();
    answer.error = reply->error();
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray();
    const QByteArray contentType = reply->rawHeader("Content-Type");
    disconnect(finished);
    disconnect(failed);
    ferzlWaiting = false;

    DayLog::line("FERZL sent: " + QString::fromUtf8(request));
    DayLog::line(receivedLabel + Ferzl::replyText(answer.text));
    // A reply with a network error (one broken off part-way included) or an
    // HTTP status outside 2xx (a redirect included) is never read as an
    // answer, whatever part of a body came with it; an error block in it
    // still gives its message.
    const bool answered = answer.error == QNetworkReply::NoError && answer.status >= 200 && answer.status <= 299;
    if (!answered) {
        if (Ferzl::isErrorReply(answer.text))
            lastFerzlError = Ferzl::errorMessage(answer.text);
        // Qt's text of an error with an HTTP answer names the link: the
        // status says enough then.
        const QString why = answer.status == 0 ? reply->errorString() : QString();
        ferzlProblem = Ferzl::replyProblem(int(answer.error), why, answer.status, reason);
        // The register was reached: a SOAP Fault (sent with HTTP 500 as a
        // rule) says why in its own words.
        if (answer.status != 0) {
            const Ferzl::ReplyCheck check = Ferzl::checkReply(answer.text, contentType, expectedResponse);
            if (check.kind == Ferzl::ReplyKind::Fault) {
                ferzlProblem = Ferzl::replyCheckProblem(check, answer.status, reason, contentType);
                ferzlFaulted = true;
            }
        }
    } else {
        // Nothing is read from a reply before it is known to be the whole
        // reply that was asked for.
        const Ferzl::ReplyCheck check = Ferzl::checkReply(answer.text, contentType, expectedResponse);
        answer.usable = check.kind == Ferzl::ReplyKind::Answer;
        if (check.kind == Ferzl::ReplyKind::ErrorReply)
            lastFerzlError = check.message;
        ferzlProblem = Ferzl::replyCheckProblem(check, answer.status, reason, contentType);
        ferzlFaulted = check.kind == Ferzl::ReplyKind::Fault;
    }
    if (!ferzlProblem.empty())
        DayLog::line("FERZL: " + ferzlProblem);

    // Read: release it. It stays readable (netReply) until control returns
    // to the event loop or the next federal call starts.
    reply->deleteLater();
    return answer;
}

void MainWindow::onNetError(QNetworkReply::NetworkError code)
{
    netLoop.quit();
    DayLog::line("Network error: " + std::to_string(static_cast<int>(code)));
}

Human* MainWindow::getHumanByFERZL(IdentyType kind, std::string s, std::string sDate, std::string sF,
                                   std::string sI, std::string sO, std::string sDR)
{
    Q_UNUSED(sDate);
    DayLog::line("::getHumanByFERZL(std::string s, IdentyType)");
    if (!ferzlBegin())
        return nullptr;
    Ferzl::Query query;
    QString version;
    if (!ferzlPersonQuery(kind, s, sF, sI, sO, sDR, &query, &version))
        return nullptr;

    const FerzlAnswer answer = ferzlPost(ferzlApiLink, Ferzl::personDataRequest(version, Ferzl::newRequestId(), query),
                                         kReceivedPerson, Ferzl::kPersonDataResponse);
    if (!answer.usable)
        return nullptr;

    const Ferzl::PersonData data = Ferzl::readPersonData(answer.text);
    logCounts(data.persons.size(), data.policies.size(), data.attachments.size(), data.documents.size());
    return Ferzl::makeHuman(data, Clock::today());
}

std::vector<Human*> MainWindow::getPeopleByFERZL(IdentyType kind, std::string s, std::string sDate,
                                                 std::string sF, std::string sI, std::string sO, std::string sDR)
{
    Q_UNUSED(sDate);
    DayLog::line("::getPeopleByFERZL(std::string s, IdentyType)");
    if (!ferzlBegin())
        return {};
    Ferzl::Query query;
    QString version;
    if (!ferzlPersonQuery(kind, s, sF, sI, sO, sDR, &query, &version))
        return {};

    const FerzlAnswer answer =
        ferzlPost(ferzlApiLink, Ferzl::personSearchRequest(version, Ferzl::newRequestId(), query), kReceivedPerson,
                  Ferzl::kPersonSearchResponse);
    if (!answer.usable)
        return {};

    const Ferzl::SearchResult result = Ferzl::readPersonSearch(answer.text);
    logCounts(result.persons.size(), 0, 0, 0);
    return Ferzl::makePeople(result.persons);
}

bool MainWindow::attachHumanByEnpF(std::string enp, std::string dateAttachB, int attachMethod, int areaType,
                                   std::string moCode, std::string snilsDoctor, std::string sDoctorDate,
                                   std::string sSubDiv, std::string sArea, std::string sMoId, std::string sMoDepId)
{
    Q_UNUSED(sSubDiv);
    Q_UNUSED(sArea);
    DayLog::line("::attachHumanByEnpF(std::string s, IdentyType)");
    QString version;
    if (!ferzlBegin() || !ferzlVersion(ferzlAttachementsApiLink, &version))
        return false;

    Ferzl::AttachRegistration att;
    att.enp = enp;
    att.dateAttachB = dateAttachB;
    att.attachMethod = attachMethod;
    att.areaType = areaType;
    att.moCode = moCode;
    att.snilsDoctor = snilsDoctor;
    att.doctorSince = sDoctorDate;
    att.moId = sMoId;
    att.moDepId = sMoDepId;

    return ferzlPost(ferzlAttachementsApiLink, Ferzl::registerAttachRequest(version, Ferzl::newRequestId(), att),
                     kReceivedAttach, Ferzl::kAttachResponse)
        .usable;
}

bool MainWindow::detachHumanByEnpF(std::string enp, std::string sDate)
{
    DayLog::line("::detachHumanByEnpF(std::string s, IdentyType)");
    QString version;
    if (!ferzlBegin() || !ferzlVersion(ferzlAttachementsApiLink, &version))
        return false;

    // The attachment to close is the one the person service reports as current.
    // A reply that was no whole answer (damaged, a fault) gives no person, so
    // nothing is closed on its word.
    Human* person = getHumanByFERZL(IdentyType::ENP, enp);
    if (!person)
        return false;
    AttachInfoMap info = person->AttachInfo();
    if (info.empty()) {
        delete person;
        ferzlProblem = "The person has no current attachment in the federal register; nothing to close";
        DayLog::line("FERZL: " + ferzlProblem);
        return false;
    }
    Ferzl::AttachClosing att;
    att.enp = enp;
    att.dateAttachB = person->AttachDateBegin();
    att.dateAttachE = sDate;
    att.attachMethod = info["lpuauto"];
    att.areaType = info["areaType"];
    att.moCode = person->Attach();
    delete person;

    return ferzlPost(ferzlAttachementsApiLink, Ferzl::closeAttachRequest(version, Ferzl::newRequestId(), att),
                     kReceivedAttach, Ferzl::kAttachResponse)
        .usable;
}

std::string MainWindow::ferzlFailureText() const
{
    return lastFerzlError.empty() ? ferzlProblem : lastFerzlError;
}
