/*
 * Builds the SOAP requests sent to the federal register and reads its replies back into plain
 * structs and Human objects. A caller takes the service version out of the link (serviceVersion),
 * checks the typed values (makeQuery) and builds one request body. beginRequest writes the
 * envelope of every request, and makeRequest adds the headers. A reply is sorted by checkReply,
 * which uses shapeOf and isErrorReply; replyProblem and replyCheckProblem turn each outcome into a
 * text. Only then is the reply read with readPersonData or readPersonSearch, and makeHuman picks
 * one policy, one attachment and one document from it. The call time limit is held in a single
 * function-local value shared by the whole process.
 */
#include "registers/federalclient.h"

#include "model/human.h"
#include "model/leadingint.h"

#include <QTextCodec>
#include <QUrl>
#include <QUuid>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <functional>

#ifndef REGTOOLS_FERZL_TYPES_BASE
// The base can be replaced at build time by defining REGTOOLS_FERZL_TYPES_BASE. Each schema
// namespace is this base, then the service version, then a schema segment.
#define REGTOOLS_FERZL_TYPES_BASE "http://ffoms.ru/types/"
#endif

namespace Ferzl {

const char* const kTypesNamespaceBase = REGTOOLS_FERZL_TYPES_BASE;
const char* const kSoapEnvelopeNamespace = "http://schemas.xmlsoap.org/soap/envelope/";
const char* const kPersonInfoSchema = "/mpiPersonInfoSchema";
const char* const kCommonTypes = "/commonTypes";
const char* const kAttachControlSchema = "/mpiAttachControlSchema";
const char* const kContentType = "text/xml; charset=utf-8";
const char* const kTokenHeader = "X-Auth-Token";

namespace {

// The limit is a function-local static, so it starts at 120000 ms before any setter runs, and
// every caller reads and changes the same value.
int& timeoutRef()
{
    static int ms = 120000;
    return ms;
}

QString q(const std::string& s) { return QString::fromStdString(s); }
std::string s(const QString& q) { return q.toStdString(); }

// One namespace declaration of the envelope. With version "2.0", {"mpip", kPersonInfoSchema} is
// written as xmlns:mpip set to the base, then "2.0", then "/mpiPersonInfoSchema".
struct Namespace {
    const char* prefix;
    const char* segment;
};

// Writes the envelope, the empty header, the body, the request element and
// its request id; the caller writes the rest and calls endDocument.
void beginRequest(QXmlStreamWriter& w, const QString& version, std::initializer_list<Namespace> namespaces,
                  const char* requestElement, const char* idElement, const QString& requestId)
{
    w.setAutoFormatting(true);
    w.writeStartElement(QStringLiteral("soapenv:Envelope"));
    w.writeAttribute(QStringLiteral("xmlns:soapenv"), QLatin1String(kSoapEnvelopeNamespace));
    for (const Namespace& ns : namespaces)
        w.writeAttribute(QStringLiteral("xmlns:") + QLatin1String(ns.prefix),
                         QLatin1String(kTypesNamespaceBase) + version + QLatin1String(ns.segment));
    w.writeEmptyElement(QStringLiteral("soapenv:Header"));
    w.writeStartElement(QStringLiteral("soapenv:Body"));
    // The body and the request element are left open. Callers never close them: writeEndDocument
    // closes every element that is still open.
    w.writeStartElement(QLatin1String(requestElement));
    w.writeTextElement(QLatin1String(idElement), requestId);
}

void text(QXmlStreamWriter& w, const char* name, const std::string& value)
{
    w.writeTextElement(QLatin1String(name), q(value));
}

void text(QXmlStreamWriter& w, const char* name, const QString& value)
{
    w.writeTextElement(QLatin1String(name), value);
}

// Any text that is not a plain base-10 integer, an empty one included, gives 0, so a missing or
// garbled number field reads as 0.
int decimal(const QString& text)
{
    bool ok = false;
    const int v = text.toInt(&ok, 10);
    return ok ? v : 0;
}

// Reads the text of the element the reader stands on. An element inside it
// is a fault of the reply: the reader reports an error and reading stops.
std::string elementText(QXmlStreamReader& xml) { return s(xml.readElementText()); }

// Reads one block up to its end element, handing each start element inside it
// to the field reader. False when the reply ends (or breaks) first.
bool readBlock(QXmlStreamReader& xml, const QString& blockName,
               const std::function<void(const QStringRef&, QXmlStreamReader&)>& field)
{
    // Start elements that the field reader ignores are not skipped as a whole. Their children
    // reach field too, so a known field name nested inside an unknown element is still read.
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isEndElement() && xml.name() == blockName)
            return true;
        if (xml.isStartElement())
            field(xml.name(), xml);
    }
    // Returns false when the reader reaches its end or an error before the block closes. Callers
    // then drop the partly filled struct.
    return false;
}

// A name not listed here is ignored. A name that comes twice overwrites the first value, so the
// last one wins.
void readPersonField(Person& p, const QStringRef& n, QXmlStreamReader& xml)
{
    if (n == QLatin1String("surname")) p.surname = elementText(xml);
    else if (n == QLatin1String("patronymic")) p.patronymic = elementText(xml);
    else if (n == QLatin1String("firstName")) p.firstName = elementText(xml);
    else if (n == QLatin1String("birthDay")) p.birthDay = elementText(xml);
    else if (n == QLatin1String("deathDate")) p.deathDate = elementText(xml);
    else if (n == QLatin1String("gender")) p.gender = decimal(xml.readElementText());
}

// Policies are read the same way as persons. The gender is narrowed to short to fit Polis.
void readPolisField(Polis& p, const QStringRef& n, QXmlStreamReader& xml)
{
    if (n == QLatin1String("enp")) p.enp = elementText(xml);
    else if (n == QLatin1String("pcyNum")) p.pcyNum = elementText(xml);
    else if (n == QLatin1String("pcyDateB")) p.pcyDateB = elementText(xml);
    else if (n == QLatin1String("pcyDateE")) p.pcyDateE = elementText(xml);
    else if (n == QLatin1String("pcyType")) p.pcyType = elementText(xml);
    else if (n == QLatin1String("pcyStatus")) p.pcyStatus = elementText(xml);
    else if (n == QLatin1String("okato")) p.okato = elementText(xml);
    else if (n == QLatin1String("insurName")) p.insurName = elementText(xml);
    else if (n == QLatin1String("dsource")) p.dsource = elementText(xml);
    else if (n == QLatin1String("dsourceType")) p.dsourceType = elementText(xml);
    else if (n == QLatin1String("insurfOgrn")) p.insurfOgrn = elementText(xml);
    else if (n == QLatin1String("insurfCode")) p.insurfCode = elementText(xml);
    else if (n == QLatin1String("surname")) p.surname = elementText(xml);
    else if (n == QLatin1String("patronymic")) p.patronymic = elementText(xml);
    else if (n == QLatin1String("firstName")) p.firstName = elementText(xml);
    else if (n == QLatin1String("birthDay")) p.birthDay = elementText(xml);
    else if (n == QLatin1String("blankNum")) p.blankNum = elementText(xml);
    else if (n == QLatin1String("gender")) p.gender = static_cast<short>(decimal(xml.readElementText()));
}

// This reader never sets subdiv or district, so the values that makeHuman copies from them are the
// ones Attach starts with.
void readAttachField(Attach& a, const QStringRef& n, QXmlStreamReader& xml)
{
    if (n == QLatin1String("dateAttachB")) a.dateAttachB = elementText(xml);
    else if (n == QLatin1String("dateAttachE")) a.dateAttachE = elementText(xml);
    else if (n == QLatin1String("moCode")) a.moCode = elementText(xml);
    else if (n == QLatin1String("snilsDoctor")) a.snilsDoctor = elementText(xml);
    else if (n == QLatin1String("doctorSince")) a.doctorSince = elementText(xml);
    else if (n == QLatin1String("attachStatus")) a.attachStatus = elementText(xml);
    else if (n == QLatin1String("areaType")) a.areaType = decimal(xml.readElementText());
    else if (n == QLatin1String("attachMethod")) a.attachMethod = decimal(xml.readElementText());
    else if (n == QLatin1String("mCapitation")) a.mCapitation = decimal(xml.readElementText());
}

void readDulField(Dul& d, const QStringRef& n, QXmlStreamReader& xml)
{
    if (n == QLatin1String("dudlSer")) d.dudlSer = elementText(xml);
    else if (n == QLatin1String("dudlNum")) d.dudlNum = elementText(xml);
    else if (n == QLatin1String("dudlDateB")) d.dudlDateB = elementText(xml);
    else if (n == QLatin1String("surname")) d.surname = elementText(xml);
    else if (n == QLatin1String("patronymic")) d.patronymic = elementText(xml);
    else if (n == QLatin1String("firstName")) d.firstName = elementText(xml);
    else if (n == QLatin1String("birthDay")) d.birthDay = elementText(xml);
    else if (n == QLatin1String("dudlStatus")) d.dudlStatus = elementText(xml);
    else if (n == QLatin1String("dudlType")) d.dudlType = decimal(xml.readElementText());
    else if (n == QLatin1String("gender")) d.gender = decimal(xml.readElementText());
}

// A prefixed element name: "mpip" and "pcy" give "mpip:pcy".
QString qualified(const char* prefix, const char* name)
{
    return QLatin1String(prefix) + QLatin1Char(':') + QLatin1String(name);
}

// The "personSearchInfo" element of a query: person is the prefix of the
// person schema, common that of the common types. The name kind carries only
// its birth date here (in "snilsDr"); its names go elsewhere (writeName).
void writeSearchInfo(QXmlStreamWriter& w, const char* person, const char* common, const Query& query)
{
    // The switch has no default case. A kind that is not listed writes personSearchInfo with
    // nothing inside.
    w.writeStartElement(qualified(person, "personSearchInfo"));
    switch (query.kind) {
    case IdentyType::ENP:
    case IdentyType::POLIS:
        w.writeStartElement(qualified(person, "pcy"));
        // ENP and POLIS share the "pcy" wrapper and differ only in the name of the child element,
        // which takes the common-types prefix.
        w.writeTextElement(qualified(common, query.kind == IdentyType::ENP ? "enp" : "npol"), q(query.value));
        w.writeEndElement();
        break;
    case IdentyType::SNILS:
        w.writeStartElement(qualified(person, "snilsDr"));
        w.writeTextElement(qualified(person, "snils"), q(query.value));
        w.writeEndElement();
        break;
    case IdentyType::FIO:
        w.writeStartElement(qualified(person, "snilsDr"));
        // requestDate gives an empty text for a date it cannot read, so such a date goes out as an
        // empty element.
        w.writeTextElement(qualified(person, "birthDay"), requestDate(query.birthDate));
        w.writeEndElement();
        break;
    case IdentyType::DUL:
        w.writeStartElement(qualified(person, "dudl"));
        w.writeTextElement(qualified(common, "dudlSer"), q(query.docSeries));
        w.writeTextElement(qualified(common, "dudlNum"), q(query.docNumber));
        w.writeTextElement(qualified(common, "dudlType"), q(query.docType));
        w.writeEndElement();
        break;
    case IdentyType::OIP:
        // The OIP value has no wrapper element: it sits directly inside personSearchInfo.
        w.writeTextElement(qualified(person, "oip"), q(query.value));
        break;
    }
    w.writeEndElement(); // personSearchInfo
}

// The names of a name query; the patronymic only when there is one.
void writeName(QXmlStreamWriter& w, const char* person, const Query& query)
{
    w.writeTextElement(qualified(person, "surname"), q(query.surname));
    w.writeTextElement(qualified(person, "firstName"), q(query.firstName));
    if (!query.patronymic.empty())
        w.writeTextElement(qualified(person, "patronymic"), q(query.patronymic));
}

// "HTTP status 200 OK": the status and its reason phrase, when one came.
QString httpStatusText(int httpStatus, const QByteArray& reason)
{
    QString status = QStringLiteral("HTTP status %1").arg(httpStatus);
    if (!reason.isEmpty())
        status += QLatin1Char(' ') + QString::fromLatin1(reason);
    return status;
}

// An invalid date counts as earlier than every valid one.
bool earlier(const QDate& a, const QDate& b)
{
    // b is checked first. So when b is invalid the result is false, even when a is invalid too.
    if (!b.isValid())
        return false;
    if (!a.isValid())
        return true;
    return a < b;
}

} // namespace

int callTimeoutMs() { return timeoutRef(); }
// Zero or a negative value restores the 120000 ms default; it does not turn the limit off.
void setCallTimeoutMs(int ms) { timeoutRef() = ms > 0 ? ms : 120000; }

bool serviceVersion(const std::string& link, QString* version)
{
    // For a link holding "/ws/1.2/wsdl/" the version is "1.2". The search for "/wsdl/" starts
    // after "/ws/", so a "/wsdl/" that comes earlier is not used. On false, *version is left
    // unchanged.
    const std::string::size_type ws = link.find("/ws/");
    if (ws == std::string::npos)
        return false;
    const std::string::size_type from = ws + 4;
    const std::string::size_type wsdl = link.find("/wsdl/", from);
    if (wsdl == std::string::npos)
        return false;
    *version = q(link.substr(from, wsdl - from));
    return true;
}

QString linkForLog(const std::string& link)
{
    // User info is removed from the link, so a user name or password held in it does not reach the
    // log.
    return QUrl(q(link), QUrl::TolerantMode).toString(QUrl::RemoveUserInfo);
}

QString newRequestId() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

QNetworkRequest makeRequest(const std::string& link, const std::string& token)
{
    // The token goes out as given, in the X-Auth-Token header, next to the fixed XML content type.
    QNetworkRequest request(QUrl(q(link), QUrl::TolerantMode));
    request.setRawHeader("Content-Type", kContentType);
    request.setRawHeader(kTokenHeader, QByteArray::fromStdString(token));
    return request;
}

QString requestDate(const std::string& sDR)
{
    // ISO form is tried first. "1980-03-05" and "05.03.1980" both give "1980-03-05", while
    // "1980-13-01" or any other form gives an empty text.
    const QString text = q(sDR).trimmed();
    QDate d = QDate::fromString(text, QStringLiteral("yyyy-MM-dd"));
    if (!d.isValid())
        d = QDate::fromString(text, QStringLiteral("dd.MM.yyyy"));
    return d.isValid() ? d.toString(QStringLiteral("yyyy-MM-dd")) : QString();
}

// The query is built in a local and copied to *query only on success, so a false result leaves the
// caller's query untouched.
bool makeQuery(IdentyType kind, const std::string& s, const std::string& sF, const std::string& sI,
               const std::string& sO, const std::string& sDR, Query* query)
{
    Query result;
    result.kind = kind;
    switch (kind) {
    case IdentyType::FIO:
        // The patronymic may be empty. The birth date is only checked for being non-empty here;
        // its form is checked later through requestDate.
        if (sF.empty() || sI.empty() || sDR.empty())
            return false;
        result.surname = sF;
        result.firstName = sI;
        result.patronymic = sO;
        result.birthDate = sDR;
        break;
    case IdentyType::ENP:
    case IdentyType::POLIS:
    case IdentyType::SNILS:
    case IdentyType::OIP:
        if (s.empty())
            return false;
        result.value = s;
        break;
    case IdentyType::DUL: {
        if (s.empty())
            return false;
        // "series|number|type"; a value that begins with "|" has no series.
        const std::string::size_type p1 = s.find('|');
        // "AB|123456|14" gives series "AB", number "123456" and type "14". A value with a single
        // "|" fails. Any further "|" after the second one stays in the type.
        if (p1 == std::string::npos)
            return false;
        const std::string::size_type p2 = s.find('|', p1 + 1);
        if (p2 == std::string::npos)
            return false;
        result.value = s;
        result.docSeries = s.substr(0, p1);
        result.docNumber = s.substr(p1 + 1, p2 - p1 - 1);
        result.docType = s.substr(p2 + 1);
        break;
    }
    // Any other kind gives false and leaves *query as it was.
    default:
        return false;
    }
    *query = result;
    return true;
}

// For the name kind, the names follow personSearchInfo inside personDataSearchParams. Every other
// kind writes only personSearchInfo.
QByteArray personDataRequest(const QString& version, const QString& requestId, const Query& query)
{
    QByteArray out;
    QXmlStreamWriter w(&out);
    beginRequest(w, version, {{"mpip", kPersonInfoSchema}, {"com", kCommonTypes}},
                 "mpip:getPersonDataRequest", "com:externalRequestId", requestId);
    w.writeStartElement(QStringLiteral("mpip:personDataSearchParams"));
    writeSearchInfo(w, "mpip", "com", query);
    if (query.kind == IdentyType::FIO)
        writeName(w, "mpip", query);
    w.writeEndDocument();
    return out;
}

QByteArray personSearchRequest(const QString& version, const QString& requestId, const Query& query)
{
    QByteArray out;
    QXmlStreamWriter w(&out);
    // Both prefix pairs are declared with the same namespaces, but only "mpip1" and "com1" are
    // used in the elements of this request.
    beginRequest(w, version,
                 {{"mpip", kPersonInfoSchema}, {"com", kCommonTypes}, {"mpip1", kPersonInfoSchema}, {"com1", kCommonTypes}},
                 "mpip1:findPersonsByPersCriteriaRequest", "com1:externalRequestId", requestId);
    w.writeStartElement(QStringLiteral("mpip1:persCriteria"));
    // The birth-date range is a single day: both bounds hold the same date, and both are empty
    // when the date cannot be read.
    if (query.kind == IdentyType::FIO) {
        w.writeStartElement(QStringLiteral("mpip1:fio"));
        writeName(w, "mpip1", query);
        w.writeEndElement();
        const QString date = requestDate(query.birthDate);
        text(w, "mpip1:birthDayFrom", date);
        text(w, "mpip1:birthDayTo", date);
    } else {
        writeSearchInfo(w, "mpip1", "com1", query);
    }
    w.writeEndDocument();
    return out;
}

QByteArray registerAttachRequest(const QString& version, const QString& requestId, const AttachRegistration& att)
{
    QByteArray out;
    QXmlStreamWriter w(&out);
    beginRequest(w, version, {{"mpi", kAttachControlSchema}, {"com", kCommonTypes}},
                 "mpi:registerAttachRequest", "com:externalRequestId", requestId);
    // Registration sends checkFlk "false", while closing (closeAttachRequest) sends "true".
    text(w, "mpi:checkFlk", QStringLiteral("false"));
    w.writeStartElement(QStringLiteral("mpi:att"));
    text(w, "mpi:enp", att.enp);
    text(w, "mpi:dateAttachB", att.dateAttachB);
    text(w, "mpi:attachMethod", QString::number(att.attachMethod));
    text(w, "mpi:areaType", QString::number(att.areaType));
    text(w, "mpi:moId", att.moId);
    text(w, "mpi:moCode", att.moCode);
    text(w, "mpi:snilsDoctor", att.snilsDoctor);
    // These two optional elements are left out when empty rather than written as empty elements.
    if (!att.doctorSince.empty())
        text(w, "mpi:doctorSince", att.doctorSince);
    if (!att.moDepId.empty())
        text(w, "mpi:moDepId", att.moDepId);
    w.writeEndDocument();
    return out;
}

// Closing uses the same registerAttachRequest element as registration. It adds the end date and
// sends attachMethod and areaType as the texts it was given; it has no moId, moDepId or doctor
// fields.
QByteArray closeAttachRequest(const QString& version, const QString& requestId, const AttachClosing& att)
{
    QByteArray out;
    QXmlStreamWriter w(&out);
    beginRequest(w, version, {{"mpi", kAttachControlSchema}, {"com", kCommonTypes}},
                 "mpi:registerAttachRequest", "com:externalRequestId", requestId);
    text(w, "mpi:checkFlk", QStringLiteral("true"));
    w.writeStartElement(QStringLiteral("mpi:att"));
    text(w, "mpi:enp", att.enp);
    text(w, "mpi:dateAttachB", att.dateAttachB);
    text(w, "mpi:dateAttachE", att.dateAttachE);
    text(w, "mpi:attachMethod", att.attachMethod);
    text(w, "mpi:areaType", att.areaType);
    text(w, "mpi:moCode", att.moCode);
    w.writeEndDocument();
    return out;
}

const char* const kPersonDataResponse = "getPersonDataResponse";
const char* const kPersonSearchResponse = "findPersonsByPersCriteriaResponse";
const char* const kAttachResponse = "registerAttachResponse";
const char* const kDamagedReply = "the reply of the federal register is incomplete or damaged";

namespace {

// What one pass over a reply finds: whether it is well-formed, its SOAP
// frame and a fault's text.
struct ReplyShape {
    bool wellFormed = false;
    bool envelope = false;   // the root is a SOAP "Envelope"
    QString bodyElement;     // local name of the first element inside its "Body"
    std::string faultString; // "faultstring" (SOAP 1.1) or the "Text" of a "Reason" (1.2)
};

// depth counts the open elements. 1 is the root, 2 its children, 3 the first element inside Body.
// A SOAP 1.1 fault nests as Envelope 1, Body 2, Fault 3, faultstring 4.
ReplyShape shapeOf(const QByteArray& reply)
{
    ReplyShape shape;
    QXmlStreamReader xml(reply);
    int depth = 0;
    bool root = false, inBody = false, inFault = false;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isEndElement()) {
            --depth;
            // When the Body closes, depth drops back to 1 and inBody ends. When the Fault closes,
            // depth drops back to 2 and inFault ends.
            if (depth < 2)
                inBody = false;
            if (depth < 3)
                inFault = false;
            continue;
        }
        if (!xml.isStartElement())
            continue;
        ++depth;
        const QStringRef name = xml.name();
        if (depth == 1) {
            root = true;
            shape.envelope = name == QLatin1String("Envelope");
        } else if (depth == 2 && shape.envelope && name == QLatin1String("Body")) {
            inBody = true;
        } else if (depth == 3 && inBody && shape.bodyElement.isEmpty()) {
            shape.bodyElement = name.toString();
            inFault = name == QLatin1String("Fault");
        }
        // The first faultstring (SOAP 1.1) or Text (SOAP 1.2) found anywhere inside the Fault is
        // taken. Its child elements are included in the text.
        if (inFault && shape.faultString.empty()
            && (name == QLatin1String("faultstring") || name == QLatin1String("Text"))) {
            shape.faultString = s(xml.readElementText(QXmlStreamReader::IncludeChildElements).trimmed());
            // readElementText consumes the end tag, so this end element never reaches the loop.
            // Without the decrement, depth would stay one too high and the Body and Fault checks
            // would shift.
            --depth; // read past its end tag
        }
    }
    // A reply is well-formed only if a root element was seen and the reader reports no error. An
    // empty or all-text reply fails on the root.
    shape.wellFormed = root && !xml.hasError();
    return shape;
}

} // namespace

// The text, not the bytes: an error reply in UTF-16 holds no "errors>" bytes.
// An empty "errors/" element is no error block.
bool isErrorReply(const QByteArray& reply)
{
    // The raw bytes are tried first. The decoded text is needed when the bytes differ, for
    // instance in UTF-16, where a NUL sits between each letter.
    return reply.contains("errors>") || replyText(reply).contains(QLatin1String("errors>"));
}

ReplyCheck checkReply(const QByteArray& reply, const QByteArray& contentType, const char* expectedResponse)
{
    ReplyCheck check;
    const ReplyShape shape = shapeOf(reply);
    // A body that is not XML is sorted by its content type. An empty type, or any type naming xml,
    // makes it Damaged; "text/html" makes it NotAReply. An empty or blank body is always Damaged.
    if (!shape.wellFormed) {
        // Something other than XML, said so by its content type, is no damaged
        // reply but no reply at all (a maintenance page, say).
        const bool saysXml = contentType.isEmpty() || contentType.toLower().contains("xml");
        check.kind = saysXml || reply.trimmed().isEmpty() ? ReplyKind::Damaged : ReplyKind::NotAReply;
        return check;
    }
    // Error blocks are checked first. A reply holding an "errors>" tag is an ErrorReply even when
    // its body element is the expected response.
    if (isErrorReply(reply)) {
        check.kind = ReplyKind::ErrorReply;
        check.message = errorMessage(reply);
    } else if (shape.envelope && shape.bodyElement == QLatin1String("Fault")) {
        check.kind = ReplyKind::Fault;
        check.faultString = shape.faultString;
    } else if (shape.envelope && shape.bodyElement == QLatin1String(expectedResponse)) {
        check.kind = ReplyKind::Answer;
    } else {
        // This also covers well-formed XML that is no SOAP envelope at all; soapEnvelope is then
        // false and the problem text names the content type instead.
        check.kind = ReplyKind::NotAReply;
        check.soapEnvelope = shape.envelope;
        check.bodyElement = s(shape.bodyElement);
        check.expectedElement = expectedResponse;
    }
    return check;
}

std::string replyCheckProblem(const ReplyCheck& check, int httpStatus, const QByteArray& reason,
                              const QByteArray& contentType)
{
    const std::string status = s(httpStatusText(httpStatus, reason));
    switch (check.kind) {
    case ReplyKind::Answer:
        return std::string();
    case ReplyKind::ErrorReply:
        // An error reply with a message gives no problem text. Its message goes to the caller on
        // its own: federal.cpp keeps it in lastFerzlError, which ferzlFailureText prefers.
        if (!check.message.empty())
            return std::string();
        return "The federal register answered with an error reply without a message (" + status + ")";
    case ReplyKind::Fault:
        return "The federal register answered with a SOAP Fault (" + status + ")"
            + (check.faultString.empty() ? std::string() : ": " + check.faultString);
    case ReplyKind::NotAReply:
        // A SOAP reply of another operation (or version) is no proxy's page:
        // name what came and what was asked for.
        if (check.soapEnvelope)
            return "The federal register answered with a SOAP reply whose body holds "
                + (check.bodyElement.empty() ? std::string("no element") : "\"" + check.bodyElement + "\"")
                + " instead of \"" + check.expectedElement + "\" (" + status
                + "); the request is not counted as done";
        return "The federal register answered with " + status + " and content type \""
            + s(QString::fromLatin1(contentType)) + "\" instead of its reply; the request is not counted as done";
    // Damaged leaves the switch and gets the shared damaged text, as does any kind that is not
    // listed.
    case ReplyKind::Damaged:
        break;
    }
    return kDamagedReply;
}

std::string replyProblem(int networkError, const QString& errorString, int httpStatus, const QByteArray& reason)
{
    // A status of 0 means no HTTP answer came, and the status part is then left out.
    const QString status = httpStatus != 0 ? httpStatusText(httpStatus, reason) : QString();
    // With an HTTP answer the text ends with the status, such as "HTTP status 503 Service
    // Unavailable"; without one it ends with Qt's error string, when there is one.
    if (networkError != 0) {
        // Without an HTTP answer Qt's own words say what happened (refused,
        // host not found, cut off); with one, its status does.
        QString text = QStringLiteral("The federal register could not be reached or broke off its reply "
                                      "(network error %1").arg(networkError);
        if (!status.isEmpty())
            text += QStringLiteral(", ") + status;
        else if (!errorString.isEmpty())
            text += QStringLiteral(": ") + errorString;
        return (text + QStringLiteral(")")).toStdString();
    }
    if (httpStatus == 0)
        return "The federal register gave no HTTP answer; the request did not go through";
    if (httpStatus < 200 || httpStatus > 299)
        return ("The federal register answered with " + status + " instead of a reply; the request did not go through")
            .toStdString();
    // No network error and a 2xx status give an empty text, meaning the call itself went through.
    return std::string();
}

QString replyText(const QByteArray& reply)
{
    // Encodings are tried in order: a byte order mark, then a leading '<' with a NUL next to it
    // (UTF-16 of either byte order), then the encoding in the XML declaration, and last UTF-8.
    QTextCodec* codec = QTextCodec::codecForUtfText(reply, nullptr); // a byte order mark
    if (!codec && reply.size() >= 2 && reply.at(0) == '<' && reply.at(1) == '\0')
        codec = QTextCodec::codecForName("UTF-16LE");
    else if (!codec && reply.size() >= 2 && reply.at(0) == '\0' && reply.at(1) == '<')
        codec = QTextCodec::codecForName("UTF-16BE");
    if (!codec) {
        QXmlStreamReader xml(reply);
        xml.readNext();
        // codecForName gives null for an encoding name it does not know. The reply is then read as
        // UTF-8 below.
        if (xml.isStartDocument() && !xml.documentEncoding().isEmpty())
            codec = QTextCodec::codecForName(xml.documentEncoding().toLatin1());
    }
    if (!codec)
        codec = QTextCodec::codecForMib(106); // UTF-8
    return codec->toUnicode(reply);
}

// Takes the first "message" element at any depth. The result is empty when the reply has none or
// breaks before one.
std::string errorMessage(const QByteArray& reply)
{
    QXmlStreamReader xml(reply);
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement() && xml.name() == QLatin1String("message"))
            return elementText(xml);
    }
    return std::string();
}

// The reply is read in one pass. Each item block is read by readBlock and kept only when it
// closes, so a block cut off by a broken reply is dropped. oip and snils keep the last value seen.
PersonData readPersonData(const QByteArray& reply)
{
    PersonData data;
    QXmlStreamReader xml(reply);
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement())
            continue;
        const QString name = xml.name().toString();
        if (name == QLatin1String("oip")) {
            data.oip = elementText(xml);
        } else if (name == QLatin1String("personItems")) {
            Person p;
            if (readBlock(xml, name, [&](const QStringRef& n, QXmlStreamReader& r) { readPersonField(p, n, r); }))
                data.persons.push_back(p);
        } else if (name == QLatin1String("policyItems")) {
            Polis p;
            if (readBlock(xml, name, [&](const QStringRef& n, QXmlStreamReader& r) { readPolisField(p, n, r); }))
                data.policies.push_back(p);
        } else if (name == QLatin1String("attachItems")) {
            Attach a;
            if (readBlock(xml, name, [&](const QStringRef& n, QXmlStreamReader& r) { readAttachField(a, n, r); }))
                data.attachments.push_back(a);
        } else if (name == QLatin1String("dudlItems")) {
            Dul d;
            if (readBlock(xml, name, [&](const QStringRef& n, QXmlStreamReader& r) { readDulField(d, n, r); }))
                data.documents.push_back(d);
        } else if (name == QLatin1String("snilsItems")) {
            // Only the "snils" element of this block is taken; every other element inside it is
            // ignored.
            readBlock(xml, name, [&](const QStringRef& n, QXmlStreamReader& r) {
                if (n == QLatin1String("snils"))
                    data.snils = elementText(r);
            });
        }
    }
    return data;
}

SearchResult readPersonSearch(const QByteArray& reply)
{
    SearchResult result;
    QXmlStreamReader xml(reply);
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement() || xml.name() != QLatin1String("personDataShortItem"))
            continue;
        Person p;
        // Each short item is kept only when it closes. The oip is read here because
        // readPersonField does not know it.
        const bool closed = readBlock(xml, QStringLiteral("personDataShortItem"), [&](const QStringRef& n, QXmlStreamReader& r) {
            if (n == QLatin1String("oip"))
                p.oip = elementText(r);
            else
                readPersonField(p, n, r);
        });
        if (closed)
            result.persons.push_back(p);
    }
    return result;
}

QDate replyDate(const std::string& text)
{
    // Only the first ten characters are used, so "2020-01-31T00:00:00+03:00" reads as 2020-01-31.
    // Any other form gives an invalid date.
    return QDate::fromString(q(text).left(10), QStringLiteral("yyyy-MM-dd"));
}

// Returns the first policy with no end date or an end date after today. A policy ending today, or
// one whose end date cannot be read, is passed over. When none qualifies the first policy is used,
// and -1 only when there is none.
int choosePolicy(const std::vector<Polis>& policies, const QDate& today)
{
    for (std::size_t i = 0; i < policies.size(); ++i) {
        const std::string& end = policies[i].pcyDateE;
        if (end.empty() || earlier(today, replyDate(end)))
            return static_cast<int>(i);
    }
    return policies.empty() ? -1 : 0;
}

int chooseAttachment(const std::vector<Attach>& attachments)
{
    // Attachments of area type 1 are preferred, the latest begin date among them wins, and ties
    // keep the earlier index. For [type 2 from 2020, type 1 from 2019, type 1 from 2021] index 2
    // is chosen. Without any type 1, index 0 is used.
    if (attachments.empty())
        return -1;
    std::size_t chosen = 0;
    for (std::size_t i = 0; i < attachments.size(); ++i) {
        const Attach& a = attachments[i];
        const Attach& c = attachments[chosen];
        if (a.areaType == 1
            && (c.areaType != 1 || earlier(replyDate(c.dateAttachB), replyDate(a.dateAttachB))))
            chosen = i;
    }
    return static_cast<int>(chosen);
}

int chooseDocument(const std::vector<Dul>& documents)
{
    // Index 0 is the start whatever its type. A later document replaces the choice only when its
    // type is not 15 and its begin date is later; an unreadable date never wins.
    if (documents.empty())
        return -1;
    std::size_t chosen = 0;
    for (std::size_t i = 0; i < documents.size(); ++i) {
        const Dul& d = documents[i];
        if (d.dudlType != 15 && earlier(replyDate(documents[chosen].dudlDateB), replyDate(d.dudlDateB)))
            chosen = i;
    }
    return static_cast<int>(chosen);
}

Human* makeHuman(const PersonData& data, const QDate& today)
{
    // Only the first person of the reply is used. With no person there is no Human and nullptr is
    // returned.
    if (data.persons.empty())
        return nullptr;
    const Person& person = data.persons.front();
    // The Human is created with new and no parent, so the caller deletes it.
    Human* h = new Human(nullptr);
    h->setOIP(data.oip);
    h->setFam(person.surname);
    h->setName(person.firstName);
    h->setsSecondName(person.patronymic);
    h->setBD(person.birthDay);
    h->setDD(person.deathDate);
    h->setSnils(data.snils);

    // The person stays active unless no policy exists or the chosen policy ended before today.
    h->setActive(true);
    const int policy = choosePolicy(data.policies, today);
    if (policy < 0) {
        h->setActive(false);
    } else {
        const Polis& p = data.policies[policy];
        h->setPolis(p.pcyNum);
        h->setENP(p.enp);
        h->setSMO(leadingInt(p.insurfCode));
        h->setSmoName(p.insurName);
        h->setSMOOGRN(p.insurfOgrn);
        h->setSMODateBegin(p.pcyDateB);
        h->setSMOOKATO(p.okato);
        // An end date of today keeps the person active.
        if (!p.pcyDateE.empty() && earlier(replyDate(p.pcyDateE), today))
            h->setActive(false);
    }

    const int document = chooseDocument(data.documents);
    if (document >= 0) {
        h->setDulSer(data.documents[document].dudlSer);
        h->setDulNum(data.documents[document].dudlNum);
    }

    // The person counts as alive whenever the death date text is empty, whatever form a non-empty
    // one has.
    h->setAlive(person.deathDate.empty());

    const int attachment = chooseAttachment(data.attachments);
    if (attachment >= 0) {
        const Attach& a = data.attachments[attachment];
        h->setAttach(a.moCode);
        h->setAttachDateBegin(a.dateAttachB);
        // "lpuauto" and "method" both hold the attachment method. detachHumanByEnpF in federal.cpp
        // reads "lpuauto" and "areaType" back into the closing request. "id" and "pid" stay empty.
        AttachInfoMap info;
        info["id"] = "";
        info["pid"] = "";
        info["lpu"] = a.moCode;
        info["subdiv"] = a.subdiv;
        info["lpudt"] = a.dateAttachB;
        info["lpudx"] = a.dateAttachE;
        info["lpuauto"] = std::to_string(a.attachMethod);
        info["method"] = std::to_string(a.attachMethod);
        info["ss_doctor"] = a.snilsDoctor;
        info["district"] = a.district;
        info["areaType"] = std::to_string(a.areaType);
        h->setAttachInfo(info);
    }

    // For an inactive or dead person the insurer fields set from the policy are cleared again. The
    // policy number, ENP and policy begin date stay.
    if (!h->isActive() || !h->isAlive()) {
        h->setSMO(0);
        h->setSMOOGRN("");
        h->setSMOOKATO("");
        h->setSmoName("");
    }
    return h;
}

// A search result carries only names, dates and the OIP, with no policy or attachment. Each Human
// has no parent and is deleted by the caller.
std::vector<Human*> makePeople(const std::vector<Person>& persons)
{
    std::vector<Human*> people;
    people.reserve(persons.size());
    for (const Person& p : persons) {
        Human* h = new Human(nullptr);
        h->setOIP(p.oip);
        h->setFam(p.surname);
        h->setName(p.firstName);
        h->setsSecondName(p.patronymic);
        h->setBD(p.birthDay);
        h->setDD(p.deathDate);
        people.push_back(h);
    }
    return people;
}

} // namespace Ferzl
