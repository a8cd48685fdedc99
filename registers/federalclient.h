#pragma once

#include "model/identytype.h"
#include "model/records.h"

#include <QByteArray>
#include <QDate>
#include <QNetworkRequest>
#include <QString>

#include <string>
#include <vector>

class Human;

// The federal register (FERZL) client without a window: the SOAP requests it
// sends, the headers that go with them, and the readers of its replies. The
// window's slots (registers/federal.cpp) post what these build, wait for the
// reply and hand it back here.
namespace Ferzl {

// Base of the federal types namespaces. Every namespace a request declares is
// this base, the service version taken from the link, and a schema segment.
// A build may set REGTOOLS_FERZL_TYPES_BASE to another absolute URI ending in
// a slash.
extern const char* const kTypesNamespaceBase;
extern const char* const kSoapEnvelopeNamespace;
extern const char* const kPersonInfoSchema;   // "/mpiPersonInfoSchema"
extern const char* const kCommonTypes;        // "/commonTypes"
extern const char* const kAttachControlSchema; // "/mpiAttachControlSchema"
extern const char* const kContentType;        // "text/xml; charset=utf-8"
extern const char* const kTokenHeader;        // "X-Auth-Token"

// How long one call waits for its reply before it gives up (milliseconds).
// 120 s unless changed; tests make it short.
int callTimeoutMs();
void setCallTimeoutMs(int ms);

// The service version of a link: the text between the first "/ws/" and the
// first "/wsdl/" after it. False when the link has no such markers.
bool serviceVersion(const std::string& link, QString* version);

// The link as the log may show it: without user name and password.
QString linkForLog(const std::string& link);

// A fresh request id: a random UUID, 36 lower-case characters, no braces.
QString newRequestId();

// The POST request for a link: exactly the two raw headers of the service,
// the content type and the token.
QNetworkRequest makeRequest(const std::string& link, const std::string& token);

// What a person lookup or search asks for.
struct Query {
    IdentyType kind = IdentyType::ENP;
    std::string value;      // every kind but FIO
    std::string surname;    // FIO
    std::string firstName;  // FIO
    std::string patronymic; // FIO, may be empty
    std::string birthDate;  // FIO, "yyyy-MM-dd" (also read: "dd.MM.yyyy")
    // DUL: the value "series|number|type" split at its separators.
    std::string docSeries, docNumber, docType;
};

// Builds the query of a lookup or search from the slot's arguments. False
// when the call must not be made: a required value is empty (surname, first
// name and birth date for FIO, the value for the others), an identity
// document value lacks its two "|" separators, or the kind is unknown.
bool makeQuery(IdentyType kind, const std::string& s, const std::string& sF, const std::string& sI,
               const std::string& sO, const std::string& sDR, Query* query);

// The birth date of a name query as the requests carry it ("yyyy-MM-dd"),
// empty when the text is not a date.
QString requestDate(const std::string& sDR);

// Request messages. The texts are the UTF-8 bytes that are posted.
QByteArray personDataRequest(const QString& version, const QString& requestId, const Query& query);
QByteArray personSearchRequest(const QString& version, const QString& requestId, const Query& query);

struct AttachRegistration {
    std::string enp;
    std::string dateAttachB;
    int attachMethod = 0;
    int areaType = 0;
    std::string moCode;
    std::string snilsDoctor;
    std::string doctorSince; // left out of the request when empty
    std::string moId;
    std::string moDepId;     // left out of the request when empty
};
QByteArray registerAttachRequest(const QString& version, const QString& requestId, const AttachRegistration& att);

struct AttachClosing {
    std::string enp;
    std::string dateAttachB;
    std::string dateAttachE;
    std::string attachMethod; // as the attachment map holds them
    std::string areaType;
    std::string moCode;
};
QByteArray closeAttachRequest(const QString& version, const QString& requestId, const AttachClosing& att);

// The response element each call expects as the first child of the reply's
// SOAP body.
extern const char* const kPersonDataResponse;   // "getPersonDataResponse"
extern const char* const kPersonSearchResponse; // "findPersonsByPersCriteriaResponse"
extern const char* const kAttachResponse;       // "registerAttachResponse"

// What an HTTP 2xx reply body holds. Only an Answer may be read.
enum class ReplyKind {
    Answer,     // a SOAP envelope whose body holds the expected response element
    ErrorReply, // a reply with an "errors" block
    Fault,      // a SOAP Fault
    NotAReply,  // something else: an HTML page, another document
    Damaged,    // XML cut short or garbled, or no body at all
};

struct ReplyCheck {
    ReplyKind kind = ReplyKind::Damaged;
    std::string message;     // ErrorReply: the text of its "message" element
    std::string faultString; // Fault: its text, empty when it has none
    // NotAReply that is a SOAP envelope: the element its body holds (empty
    // for an empty body) and the response element that was expected.
    bool soapEnvelope = false;
    std::string bodyElement;
    std::string expectedElement;
};

// Sorts a reply body out before anything is read from it. The body is
// decoded as its XML declaration or byte order mark says (UTF-16 included).
// A body that is not well-formed is Damaged when it claims to be XML (or
// says nothing of its type), NotAReply when its content type is another.
ReplyCheck checkReply(const QByteArray& reply, const QByteArray& contentType, const char* expectedResponse);

// The clerk's words for a 2xx reply that is no Answer (empty for an Answer
// and for an error reply that has a message, which is said as it stands).
std::string replyCheckProblem(const ReplyCheck& check, int httpStatus, const QByteArray& reason,
                              const QByteArray& contentType);

// The damaged reply's text.
extern const char* const kDamagedReply; // "the reply of the federal register is incomplete or damaged"

// A reply that is not the service's answer because of the connection, in
// words for the clerk: a network error (its Qt code and text) or an HTTP
// status outside 2xx (with its reason phrase). Empty for a 2xx reply.
std::string replyProblem(int networkError, const QString& errorString, int httpStatus, const QByteArray& reason);

// Error replies: a reply whose text, decoded as replyText does (UTF-16
// included), contains "errors>". Its message is the text of the first
// element named "message" (empty when none).
bool isErrorReply(const QByteArray& reply);
std::string errorMessage(const QByteArray& reply);

// A reply body as text, decoded as its byte order mark or XML declaration
// says (UTF-8 when neither does): what the day log shows.
QString replyText(const QByteArray& reply);

// The items of a person-data reply, in reply order.
struct PersonData {
    std::string oip;
    std::string snils;
    std::vector<Person> persons;
    std::vector<Polis> policies;
    std::vector<Attach> attachments;
    std::vector<Dul> documents;
};
PersonData readPersonData(const QByteArray& reply);

struct SearchResult {
    std::vector<Person> persons;
};
SearchResult readPersonSearch(const QByteArray& reply);

// A reply date by its "yyyy-MM-dd" part (a time-zone suffix is allowed);
// invalid when the text does not begin with such a date.
QDate replyDate(const std::string& text);

// The choices among the items of a reply: indexes, -1 for an empty list.
// Policy: the first one still open after today, else the first.
int choosePolicy(const std::vector<Polis>& policies, const QDate& today);
// Attachment: the area-type-1 attachment with the latest start (the first of
// them on a tie), else the first.
int chooseAttachment(const std::vector<Attach>& attachments);
// Document: the first, unless a later-issued document of a type other than 15
// follows it.
int chooseDocument(const std::vector<Dul>& documents);

// The person of a person-data reply, or null when it holds no person item.
Human* makeHuman(const PersonData& data, const QDate& today);

// The persons of a search reply as records carrying OIP, names and dates.
std::vector<Human*> makePeople(const std::vector<Person>& persons);

} // namespace Ferzl
