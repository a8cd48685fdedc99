// The federal register's SOAP replies, read as the window's slots read them
// (registers/federal.cpp): the check that sorts a reply out before anything
// is read, the error test and message, a person-data reply made into a
// person, a search reply made into a list of persons.

#include "fuzzing.h"

#include "model/human.h"
#include "registers/federalclient.h"

#include <QByteArray>
#include <QDate>

REGTOOLS_FUZZ_TARGET(data, size)
{
    const QByteArray reply = QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size));

    for (const char* expected : {Ferzl::kPersonDataResponse, Ferzl::kPersonSearchResponse, Ferzl::kAttachResponse}) {
        for (const QByteArray& type : {QByteArray("text/xml; charset=utf-8"), QByteArray("text/html")}) {
            const Ferzl::ReplyCheck check = Ferzl::checkReply(reply, type, expected);
            const std::string problem = Ferzl::replyCheckProblem(check, 200, "OK", type);
            // Only an answer, or an error reply that says its own message,
            // goes without the clerk's words for what is wrong.
            if (check.kind == Ferzl::ReplyKind::Answer) {
                FUZZ_CHECK(problem.empty());
                // An answer cut before its last ">" is no answer.
                const QByteArray cut = reply.left(reply.lastIndexOf('>'));
                FUZZ_CHECK(Ferzl::checkReply(cut, type, expected).kind != Ferzl::ReplyKind::Answer);
            } else if (check.kind != Ferzl::ReplyKind::ErrorReply || check.message.empty())
                FUZZ_CHECK(!problem.empty());
        }
    }

    if (Ferzl::isErrorReply(reply))
        (void)Ferzl::errorMessage(reply);

    const Ferzl::PersonData person = Ferzl::readPersonData(reply);
    const QDate today(2025, 1, 6);
    FUZZ_CHECK(Ferzl::choosePolicy(person.policies, today) < int(person.policies.size()));
    FUZZ_CHECK(Ferzl::chooseAttachment(person.attachments) < int(person.attachments.size()));
    FUZZ_CHECK(Ferzl::chooseDocument(person.documents) < int(person.documents.size()));
    Human* human = Ferzl::makeHuman(person, today);
    FUZZ_CHECK((human != nullptr) == !person.persons.empty());
    delete human;

    const Ferzl::SearchResult found = Ferzl::readPersonSearch(reply);
    std::vector<Human*> people = Ferzl::makePeople(found.persons);
    FUZZ_CHECK(people.size() == found.persons.size());
    for (Human* h : people)
        delete h;
}
