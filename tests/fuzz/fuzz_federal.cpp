// The federal register's SOAP replies, read as the window's slots read them
// (registers/federal.cpp): the error test and message, a person-data reply
// made into a person, a search reply made into a list of persons.

#include "fuzzing.h"

#include "model/human.h"
#include "registers/federalclient.h"

#include <QByteArray>
#include <QDate>

REGTOOLS_FUZZ_TARGET(data, size)
{
    const QByteArray reply = QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size));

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
