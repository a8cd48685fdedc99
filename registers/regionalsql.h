#pragma once

#include "model/human.h"
#include "model/identytype.h"
#include "registers/boundsql.h"

#include <QDate>
#include <QSqlDatabase>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The regional register (database SRZ on the "SMEV" connection): its person
// and attachment statements, the reading of their rows, and the attach and
// detach writes. Plain functions over a connection; the window's slots
// (regional.cpp) only pass their arguments through. Every line they report
// goes to the day log.
namespace Regional {

// How a read of the register ended. A failed statement is not "nobody found".
enum class ReadStatus { Found, NotFound, Failed };

// The insurer name for a five-digit insurer code (empty when unknown).
using SmoNames = std::function<std::string(int)>;

// An identity-document value "series|number|type": the series before the
// first "|", the number between the first and the second. False when the
// value holds fewer than two "|", or neither a series nor a number.
bool splitDul(const std::string& value, std::string& series, std::string& number);

// Birth-date texts that stand for "no birth date".
bool isNoBirthDate(const std::string& sDR);

// The person statement for a kind of identifier; nothing when a required
// value is missing (for the name kind: surname, first name, birth date) or a
// document value cannot be split.
std::optional<BoundStatement> personStatement(IdentyType kind, const std::string& s, const std::string& sF,
                                              const std::string& sI, const std::string& sO,
                                              const std::string& sDR);

// The current-attachment statement (attachment map); nothing for the name
// kind, an empty value or a document value that cannot be split.
std::optional<BoundStatement> attachmentStatement(IdentyType kind, const std::string& s);

// The organisation-code statement of getAttachByMEVRA; nothing for an empty
// value, the name kind and the document kind.
std::optional<BoundStatement> attachCodeStatement(IdentyType kind, const std::string& s);

// The statement of getPeopleByFIO (the optional conditions only when given).
BoundStatement peopleByNameStatement(const std::string& fam, const std::string& im, const std::string& ot,
                                     const std::string& dr);

struct PersonRead {
    ReadStatus status = ReadStatus::NotFound;
    std::unique_ptr<Human> person; // set when Found
    QString errorText;             // when Failed: the database's text
    QString nativeCode;            // and its native code
    // Found, but the current attachment could not be read (logged): the
    // record's attachment is empty and must not be taken for "none".
    bool attachmentFailed = false;
};

// The person lookup after its call line: builds the statement, logs it, runs
// it and fills the record from the first row, with the insurer rules of
// "today" (Clock) and, unless noAtt, the current attachment read by the
// person's ENP (none when the person has no ENP). A failed statement is
// logged as "Error retrive people info: <native code> <text>".
PersonRead findPerson(const QSqlDatabase& db, IdentyType kind, const std::string& s, bool noAtt,
                      const std::string& sF, const std::string& sI, const std::string& sO, const std::string& sDR,
                      const SmoNames& smoNames);

// The person lookup as the window's getHumanByMEVRA runs it: its call line
// "::getHumanByMEVRA(std::string <s> <0|1 for noAtt> <sF> <sI> <sO> <sDR>)",
// then findPerson.
PersonRead lookUpPerson(const QSqlDatabase& db, IdentyType kind, const std::string& s, bool noAtt,
                        const std::string& sF, const std::string& sI, const std::string& sO,
                        const std::string& sDR, const SmoNames& smoNames);

// The current attachment of a person as an attachment map (after its call
// line "::getAttachInfoByMEVRA(std::string s)"): empty when there is none or
// the statement failed (logged as "Error retrive attachement info: <text>").
// failed, when given, tells the two apart.
AttachInfoMap readAttachment(const QSqlDatabase& db, IdentyType kind, const std::string& s, bool* failed = nullptr);

// The code of the organisation of the current attachment, or empty.
std::string readAttachCode(const QSqlDatabase& db, IdentyType kind, const std::string& s);

// Every person with this name (and patronymic, birth date when given), in row
// order. status tells a failed statement from nobody found.
std::vector<std::unique_ptr<Human>> findPeopleByName(const QSqlDatabase& db, const std::string& fam,
                                                     const std::string& im, const std::string& ot,
                                                     const std::string& dr, bool noAtt, const SmoNames& smoNames,
                                                     ReadStatus* status = nullptr);

// The write statements of attach and detach.
BoundStatement closeStatement(const QDate& end, const std::string& endAsWritten, const std::string& attachId);
BoundStatement insertStatement(const std::string& personId, const std::string& lpu, int method, const QDate& today,
                               const std::string& area, const std::string& doctor, const std::string& subdiv);
BoundStatement historyUpdateStatement(const std::string& doctor, const std::string& area, const std::string& subdiv,
                                      const std::string& attachId);
BoundStatement peopleAttachStatement(const std::string& lpu, int method, const QDate& today,
                                     const std::string& doctor, const std::string& personId);
BoundStatement peopleUpdateStatement(const std::string& area, const std::string& doctor,
                                     const std::string& personId);
BoundStatement peopleDetachStatement(const std::string& lpu, const std::string& lpuauto, const QDate& end,
                                     const std::string& endAsWritten, const std::string& personId);

// What an attach writes besides the person: the organisation code, the
// method, the doctor's SNILS as digits (empty when it has 10 digits or
// fewer), the subdivision and the area (empty: NULL and 0).
struct AttachRequest {
    std::string lpu;
    int method = 0;
    std::string doctor;
    std::string subdiv;
    std::string area;
};

// Attaches a found person (its row id and attachment map as read): a new
// attachment closes the current one and adds a history row, the same
// organisation updates doctor, area and subdivision. All of it in one
// transaction: true when every statement went through and was committed.
// errorText, when given, gets the database's text of a failure (a failed
// statement keeps it on its query, not on the connection).
bool writeAttach(const QSqlDatabase& db, const Human& person, const AttachRequest& request, const QDate& today,
                 QString* errorText = nullptr);

// Closes the current attachment of a found person on the given date (the
// text the caller gave is what the log shows), in one transaction. errorText
// as for writeAttach.
bool writeDetach(const QSqlDatabase& db, const Human& person, const QDate& end, const std::string& endAsWritten,
                 QString* errorText = nullptr);

} // namespace Regional
