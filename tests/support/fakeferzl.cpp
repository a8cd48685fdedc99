/*
 * A local HTTP server on the loopback address stands in for the person-info and attachment SOAP
 * services. onNewConnection hooks each socket, and onReadyRead collects its bytes until the
 * headers and Content-Length body are in. It then records the request, emits it, and picks a
 * reply: the next queued FakeFerzlReply first, then the handler, else a 500 fault. act() sends
 * that reply, cuts it short, drops the connection or leaves it hanging, after a delay if one is
 * set. Each connection serves one request only. FakeFerzlSoap builds the reply bodies and gives
 * tests ways to damage, re-encode and flatten XML.
 */
#include "fakeferzl.h"

#include <QHostAddress>
#include <QPointer>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

// ---- requests

QByteArray FakeFerzlRequest::header(const QByteArray& name) const
{
    // Returns the first header whose name matches without regard to case. An empty array means
    // absent or empty alike, so hasHeader is needed to tell the two apart.
    for (const auto& h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    return QByteArray();
}

bool FakeFerzlRequest::hasHeader(const QByteArray& name) const
{
    for (const auto& h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// Gives the local name of the first element that starts after an element named Body, whatever its
// namespace, which is Body's first child. Empty if there is no Body, or if the XML breaks before a
// child is found.
QString FakeFerzlRequest::operation() const
{
    QXmlStreamReader xml(body);
    bool inBody = false;
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement())
            continue;
        if (inBody)
            return xml.name().toString();
        if (xml.name() == QLatin1String("Body"))
            inBody = true;
    }
    return QString();
}

QString FakeFerzlRequest::requestId() const { return field(QStringLiteral("externalRequestId")); }

// Finds the first element anywhere in the body with this local name, ignoring namespaces. Its text
// includes the text of any child elements. Empty if the name is not found.
QString FakeFerzlRequest::field(const QString& localName) const
{
    QXmlStreamReader xml(body);
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement() && xml.name() == localName)
            return xml.readElementText(QXmlStreamReader::IncludeChildElements);
    }
    return QString();
}

// ---- replies

FakeFerzlReply FakeFerzlReply::ok(const QByteArray& body)
{
    // Only the body is set; status, reason, content type and action keep the struct's defaults.
    FakeFerzlReply r;
    r.body = body;
    return r;
}

FakeFerzlReply FakeFerzlReply::http(int status, const QByteArray& body)
{
    FakeFerzlReply r;
    r.status = status;
    // Only 200, 404 and 500 get their own reason phrase; any other status, for example 503, is
    // sent as "503 Error".
    r.reason = status == 200 ? "OK" : status == 500 ? "Internal Server Error" : status == 404 ? "Not Found" : "Error";
    r.body = body;
    return r;
}

FakeFerzlReply FakeFerzlReply::drop()
{
    FakeFerzlReply r;
    r.action = Action::Drop;
    return r;
}

// cutAfter counts bytes of the whole response, status line and headers included, not of the body
// alone.
FakeFerzlReply FakeFerzlReply::cutOff(const QByteArray& body, int bytes)
{
    FakeFerzlReply r;
    r.action = Action::CutOff;
    r.body = body;
    r.cutAfter = bytes;
    return r;
}

// Nothing is ever written and the socket stays open, so the client has to give up on its own.
FakeFerzlReply FakeFerzlReply::hang()
{
    FakeFerzlReply r;
    r.action = Action::Hang;
    return r;
}

// An HTML page under the default status and an HTML content type, so the client receives a page
// that is not SOAP.
FakeFerzlReply FakeFerzlReply::maintenancePage()
{
    FakeFerzlReply r;
    r.contentType = "text/html; charset=utf-8";
    r.body = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Технические работы</title></head>\n"
             "<body><h1>Сервис временно недоступен</h1><p>Идут технические работы.<br>Повторите запрос позже.</p>"
             "</body></html>\n";
    return r;
}

// Returns a copy with the delay set. The delay applies to any action, drop and hang included, and
// runs from the moment the request is complete.
FakeFerzlReply FakeFerzlReply::delayed(int ms) const
{
    FakeFerzlReply r = *this;
    r.delayMs = ms;
    return r;
}

// ---- server

namespace {
// Name of the dynamic property on each socket that holds the bytes received so far, so a request
// split over several readyRead signals is put back together.
const char* const kBuffer = "fakeFerzlBuffer";
}

FakeFerzl::FakeFerzl(QObject* parent)
    : QObject(parent)
    , server(new QTcpServer(this))
{
    // The server is a child of this object, so it is destroyed along with it.
    connect(server, &QTcpServer::newConnection, this, &FakeFerzl::onNewConnection);
}

FakeFerzl::~FakeFerzl() = default;

// Listens on localhost only. With port 0 the system picks a free port, which port() then reports.
bool FakeFerzl::start(quint16 port) { return server->listen(QHostAddress::LocalHost, port); }

quint16 FakeFerzl::port() const { return server->serverPort(); }

// The link carries the port actually bound, so it is only meaningful after a successful start().
QString FakeFerzl::personLink(const QString& version) const
{
    return QStringLiteral("http://127.0.0.1:%1/ws/%2/wsdl/mpiPersonInfo").arg(port()).arg(version);
}

QString FakeFerzl::attachLink(const QString& version) const
{
    return QStringLiteral("http://127.0.0.1:%1/ws/%2/wsdl/mpiAttachControl").arg(port()).arg(version);
}

// Queued replies are used in order, one per request, and take precedence over the handler.
void FakeFerzl::enqueue(const FakeFerzlReply& reply) { script.enqueue(reply); }
void FakeFerzl::setHandler(Handler h) { handler = std::move(h); }
int FakeFerzl::pendingReplies() const { return script.size(); }
// Gives a copy of every request recorded since the last clearRequests().
QList<FakeFerzlRequest> FakeFerzl::requests() const { return received; }
void FakeFerzl::clearRequests() { received.clear(); }

void FakeFerzl::onNewConnection()
{
    // Takes every pending connection, not just one, since a single signal may cover several. Each
    // socket deletes itself once it disconnects.
    while (QTcpSocket* socket = server->nextPendingConnection()) {
        connect(socket, &QTcpSocket::readyRead, this, [this, socket]() { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
}

void FakeFerzl::onReadyRead(QTcpSocket* socket)
{
    // Appends the new bytes to whatever earlier signals left on this socket.
    QByteArray data = socket->property(kBuffer).toByteArray() + socket->readAll();
    socket->setProperty(kBuffer, data);
    const int headEnd = data.indexOf("\r\n\r\n");
    // Without the blank line that ends the headers, the request is not complete yet; wait for
    // more.
    if (headEnd < 0)
        return;

    FakeFerzlRequest request;
    // Splitting on '\n' and trimming each line also strips the '\r' of each CRLF.
    const QList<QByteArray> lines = data.left(headEnd).split('\n');
    // From a line such as "POST /ws/x HTTP/1.1" the method and path are taken; missing parts come
    // out empty through value().
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    request.method = requestLine.value(0);
    request.path = requestLine.value(1);
    int contentLength = 0;
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const int colon = line.indexOf(':');
        // Skips lines without a colon, or with nothing before it, such as the request line itself.
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed();
        const QByteArray value = line.mid(colon + 1).trimmed();
        request.headers.append(qMakePair(name, value));
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0)
            contentLength = value.toInt();
    }
    const int bodyStart = headEnd + 4;
    if (data.size() - bodyStart < contentLength)
        return; // the rest of the body is still on its way
    // Bytes beyond Content-Length are dropped.
    request.body = data.mid(bodyStart, contentLength);
    socket->setProperty(kBuffer, QByteArray());
    // Later bytes on this connection are ignored: one request per connection.
    disconnect(socket, &QTcpSocket::readyRead, this, nullptr);

    // Recorded and signalled before a reply is chosen, so a test sees the request even when the
    // reply hangs or drops.
    received.append(request);
    emit requestReceived(request);

    FakeFerzlReply reply;
    if (!script.isEmpty())
        reply = script.dequeue();
    else if (handler)
        reply = handler(request);
    else
        reply = FakeFerzlReply::http(500, FakeFerzlSoap::soapFault(QStringLiteral("no scripted reply")));

    if (reply.delayMs > 0) {
        // The socket may be closed and deleted while the timer waits; the guard skips act() in
        // that case. Giving the socket as the timer's context also cancels the timer when it is
        // destroyed.
        QPointer<QTcpSocket> guarded(socket);
        QTimer::singleShot(reply.delayMs, socket, [this, guarded, reply]() {
            if (guarded)
                act(guarded, reply);
        });
    } else {
        act(socket, reply);
    }
}

void FakeFerzl::act(QTcpSocket* socket, const FakeFerzlReply& reply)
{
    // The peer may have closed the connection during a delay.
    if (socket->state() != QAbstractSocket::ConnectedState)
        return;
    switch (reply.action) {
    case FakeFerzlReply::Action::Hang:
        return;
    case FakeFerzlReply::Action::Drop:
        // Resets the connection without sending a single byte.
        socket->abort();
        return;
    case FakeFerzlReply::Action::Answer:
    case FakeFerzlReply::Action::CutOff:
        break;
    }
    QByteArray answer = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reply.reason + "\r\n";
    if (!reply.contentType.isEmpty())
        answer += "Content-Type: " + reply.contentType + "\r\n";
    // Content-Length states the full body length even for CutOff, so the client sees fewer bytes
    // than declared.
    answer += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
    answer += "Connection: close\r\n\r\n";
    answer += reply.body;
    if (reply.action == FakeFerzlReply::Action::CutOff) {
        // For example, with cutAfter 12 only "HTTP/1.1 200" goes out. waitForBytesWritten pushes
        // those bytes out before abort() can discard them.
        socket->write(answer.left(reply.cutAfter));
        socket->flush();
        socket->waitForBytesWritten(1000);
        socket->abort();
        return;
    }
    socket->write(answer);
    // Closes once the written data has gone out, matching the "Connection: close" header.
    socket->disconnectFromHost();
}

// ---- reply bodies

namespace FakeFerzlSoap {

const char* const kTypesBase = "http://ffoms.ru/types/";

namespace {

const char* const kVersion = "3.1";

// Joins base, version and segment, so ns("/commonTypes") ends in "3.1/commonTypes".
QString ns(const char* segment) { return QLatin1String(kTypesBase) + QLatin1String(kVersion) + QLatin1String(segment); }

// Starts the envelope and the response element; the response element declares
// the person-info (ns2) and common types (ns3) prefixes of the answer.
void beginResponse(QXmlStreamWriter& w, const char* schema, const QString& response, const QString& requestId)
{
    w.setAutoFormatting(true);
    w.writeStartDocument();
    w.writeStartElement(QStringLiteral("soap:Envelope"));
    w.writeAttribute(QStringLiteral("xmlns:soap"), QStringLiteral("http://schemas.xmlsoap.org/soap/envelope/"));
    w.writeEmptyElement(QStringLiteral("soap:Header"));
    w.writeStartElement(QStringLiteral("soap:Body"));
    w.writeStartElement(QStringLiteral("ns2:") + response);
    w.writeAttribute(QStringLiteral("xmlns:ns2"), ns(schema));
    w.writeAttribute(QStringLiteral("xmlns:ns3"), ns("/commonTypes"));
    // An empty request id is replaced by an all-zero id, so the element is never empty. The
    // response, Body and Envelope stay open; each caller closes them with writeEndDocument.
    w.writeTextElement(QStringLiteral("ns3:externalRequestId"),
                       requestId.isEmpty() ? QStringLiteral("00000000-0000-0000-0000-000000000000") : requestId);
}

void opt(QXmlStreamWriter& w, const char* name, const std::string& value)
{
    // An empty value leaves the element out entirely, so the client never sees an empty element.
    if (!value.empty())
        w.writeTextElement(QStringLiteral("ns2:") + QLatin1String(name), QString::fromStdString(value));
}

void num(QXmlStreamWriter& w, const char* name, int value)
{
    // Numbers are always written, 0 included.
    w.writeTextElement(QStringLiteral("ns2:") + QLatin1String(name), QString::number(value));
}

// The holder's name, birth day and sex, as person, policy and document items
// carry them.
template <class Record>
void holderFields(QXmlStreamWriter& w, const Record& r)
{
    opt(w, "surname", r.surname);
    opt(w, "firstName", r.firstName);
    opt(w, "patronymic", r.patronymic);
    opt(w, "birthDay", r.birthDay);
    num(w, "gender", r.gender);
}

void personFields(QXmlStreamWriter& w, const Person& p)
{
    holderFields(w, p);
    opt(w, "deathDate", p.deathDate);
}

} // namespace

// Writes sections in a fixed order: the oip, then persons, policies, attachments, documents, and
// at most one SNILS item. Source fields that the reply structs do not carry are written as
// constants.
QByteArray personData(const PersonDataReply& reply, const QString& requestId)
{
    QByteArray out;
    QXmlStreamWriter w(&out);
    beginResponse(w, "/mpiPersonInfoSchema", QStringLiteral("getPersonDataResponse"), requestId);
    opt(w, "oip", reply.oip);
    for (const Person& p : reply.persons) {
        w.writeStartElement(QStringLiteral("ns2:personItems"));
        personFields(w, p);
        w.writeTextElement(QStringLiteral("ns2:dsource"), QStringLiteral("ERZL"));
        w.writeEndElement();
    }
    for (const Polis& p : reply.policies) {
        w.writeStartElement(QStringLiteral("ns2:policyItems"));
        opt(w, "pcyType", p.pcyType);
        opt(w, "pcyNum", p.pcyNum);
        opt(w, "enp", p.enp);
        opt(w, "blankNum", p.blankNum);
        opt(w, "pcyDateB", p.pcyDateB);
        opt(w, "pcyDateE", p.pcyDateE);
        opt(w, "pcyStatus", p.pcyStatus);
        opt(w, "okato", p.okato);
        opt(w, "insurfOgrn", p.insurfOgrn);
        opt(w, "insurfCode", p.insurfCode);
        opt(w, "insurName", p.insurName);
        holderFields(w, p);
        opt(w, "dsource", p.dsource);
        opt(w, "dsourceType", p.dsourceType);
        w.writeEndElement();
    }
    for (const Attach& a : reply.attachments) {
        w.writeStartElement(QStringLiteral("ns2:attachItems"));
        opt(w, "moCode", a.moCode);
        num(w, "areaType", a.areaType);
        num(w, "attachMethod", a.attachMethod);
        opt(w, "dateAttachB", a.dateAttachB);
        opt(w, "dateAttachE", a.dateAttachE);
        opt(w, "snilsDoctor", a.snilsDoctor);
        opt(w, "doctorSince", a.doctorSince);
        opt(w, "attachStatus", a.attachStatus);
        num(w, "mCapitation", a.mCapitation);
        w.writeTextElement(QStringLiteral("ns2:dsource"), QStringLiteral("MO"));
        w.writeTextElement(QStringLiteral("ns2:dsourceType"), QStringLiteral("1"));
        w.writeEndElement();
    }
    for (const Dul& d : reply.documents) {
        w.writeStartElement(QStringLiteral("ns2:dudlItems"));
        num(w, "dudlType", d.dudlType);
        opt(w, "dudlSer", d.dudlSer);
        opt(w, "dudlNum", d.dudlNum);
        opt(w, "dudlDateB", d.dudlDateB);
        opt(w, "dudlStatus", d.dudlStatus);
        holderFields(w, d);
        w.writeEndElement();
    }
    if (!reply.snils.empty()) {
        w.writeStartElement(QStringLiteral("ns2:snilsItems"));
        opt(w, "snils", reply.snils);
        w.writeTextElement(QStringLiteral("ns2:dsource"), QStringLiteral("PFR"));
        w.writeTextElement(QStringLiteral("ns2:statusSnils"), QStringLiteral("1"));
        w.writeEndElement();
    }
    w.writeEndDocument();
    return out;
}

// Each person found becomes one short item carrying its own oip.
QByteArray search(const std::vector<Person>& persons, const QString& requestId)
{
    QByteArray out;
    QXmlStreamWriter w(&out);
    beginResponse(w, "/mpiPersonInfoSchema", QStringLiteral("findPersonsByPersCriteriaResponse"), requestId);
    for (const Person& p : persons) {
        w.writeStartElement(QStringLiteral("ns2:personDataShortItem"));
        opt(w, "oip", p.oip);
        personFields(w, p);
        w.writeEndElement();
    }
    w.writeEndDocument();
    return out;
}

// Always reports attachId 1, whatever was sent.
QByteArray attachAccepted(const QString& requestId)
{
    QByteArray out;
    QXmlStreamWriter w(&out);
    beginResponse(w, "/mpiAttachControlSchema", QStringLiteral("registerAttachResponse"), requestId);
    w.writeTextElement(QStringLiteral("ns2:attachId"), QStringLiteral("1"));
    w.writeEndDocument();
    return out;
}

QByteArray errorReply(const QString& operationResponse, const QString& code, const QString& message)
{
    QByteArray out;
    QXmlStreamWriter w(&out);
    // The attachment service answers in its own schema's namespace.
    const char* schema = operationResponse == QLatin1String("registerAttachResponse") ? "/mpiAttachControlSchema"
                                                                                     : "/mpiPersonInfoSchema";
    // Error replies carry no request id, so the all-zero id is written.
    beginResponse(w, schema, operationResponse, QString());
    w.writeStartElement(QStringLiteral("ns3:errors"));
    w.writeTextElement(QStringLiteral("ns3:code"), code);
    if (!message.isEmpty())
        w.writeTextElement(QStringLiteral("ns3:message"), message);
    w.writeEndElement();
    w.writeEndDocument();
    return out;
}

// No header and no request id; writeEndDocument closes Fault, Body and Envelope.
QByteArray soapFault(const QString& faultString)
{
    QByteArray out;
    QXmlStreamWriter w(&out);
    w.setAutoFormatting(true);
    w.writeStartDocument();
    w.writeStartElement(QStringLiteral("soap:Envelope"));
    w.writeAttribute(QStringLiteral("xmlns:soap"), QStringLiteral("http://schemas.xmlsoap.org/soap/envelope/"));
    w.writeStartElement(QStringLiteral("soap:Body"));
    w.writeStartElement(QStringLiteral("soap:Fault"));
    w.writeTextElement(QStringLiteral("faultcode"), QStringLiteral("soap:Server"));
    w.writeTextElement(QStringLiteral("faultstring"), faultString);
    w.writeEndDocument();
    return out;
}

QByteArray brokenXml()
{
    // The surname's end tag does not match its start tag, so any XML parser stops there with an
    // error.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>"
           "<ns2:getPersonDataResponse xmlns:ns2=\"" + ns("/mpiPersonInfoSchema").toUtf8() + "\">"
           "<ns2:oip>broken</ns2:oip>"
           "<ns2:personItems><ns2:surname>Broken</ns2:surnme></ns2:personItems>"
           "</ns2:getPersonDataResponse></soap:Body></soap:Envelope>";
}

QByteArray inUtf16(const QByteArray& utf8Xml)
{
    QString text = QString::fromUtf8(utf8Xml);
    // Only a declaration written exactly as encoding="UTF-8" is renamed; anything else passes
    // unchanged.
    text.replace(QStringLiteral("encoding=\"UTF-8\""), QStringLiteral("encoding=\"UTF-16\""));
    // A byte-order mark FF FE, then each UTF-16 code unit with its low byte first. Characters
    // outside the BMP stay as two surrogate units.
    QByteArray out("\xff\xfe", 2);
    for (const QChar c : text) {
        out.append(char(c.unicode() & 0xff));
        out.append(char(c.unicode() >> 8));
    }
    return out;
}

QByteArray cutInside(const QByteArray& xml, const QString& localName, int occurrence)
{
    QXmlStreamReader r(xml);
    int seen = 0;
    while (!r.atEnd()) {
        r.readNext();
        // occurrence counts from 1; 0 or 1 both take the first match.
        if (!r.isStartElement() || r.name() != localName || ++seen < occurrence)
            continue;
        // After the start tag the offset lies just past it, and after readElementText just past
        // the end tag. Cutting halfway, e.g. start 100 and end 140, keeps the first 120
        // characters.
        const qint64 start = r.characterOffset();
        r.readElementText(QXmlStreamReader::IncludeChildElements);
        const qint64 end = r.characterOffset();
        // Offsets count characters: cut the text, then encode it again.
        return QString::fromUtf8(xml).left(int(start + (end - start) / 2)).toUtf8();
    }
    // If no such element is found, or the XML fails before one, the input comes back unchanged.
    return xml;
}

// One line per element, indented two spaces per level, as "name{namespace}", with its
// non-whitespace text appended as " = text". Namespaces are shown by alias where one is given. The
// root line also lists its namespace declarations, and a parse error ends the outline as an ERROR
// line.
QString outline(const QByteArray& xml, const QList<QPair<QString, QString>>& aliases)
{
    auto aliasOf = [&aliases](const QString& uri) {
        for (const auto& a : aliases)
            if (a.first == uri)
                return a.second;
        return uri;
    };
    QStringList lines;
    QXmlStreamReader r(xml);
    int depth = 0;
    while (!r.atEnd()) {
        r.readNext();
        if (r.isStartElement()) {
            QString line = QString(depth * 2, QLatin1Char(' ')) + r.name().toString() + QLatin1Char('{')
                + aliasOf(r.namespaceUri().toString()) + QLatin1Char('}');
            if (depth == 0) {
                QStringList prefixes;
                for (const QXmlStreamNamespaceDeclaration& d : r.namespaceDeclarations())
                    prefixes << d.prefix().toString() + QLatin1Char('{') + aliasOf(d.namespaceUri().toString())
                            + QLatin1Char('}');
                line += QStringLiteral(" xmlns=") + prefixes.join(QLatin1Char(','));
            }
            lines << line;
            ++depth;
        } else if (r.isCharacters() && !r.isWhitespace()) {
            lines.last() += QStringLiteral(" = ") + r.text().toString();
        } else if (r.isEndElement()) {
            --depth;
        }
    }
    if (r.hasError())
        lines << QStringLiteral("ERROR: ") + r.errorString();
    return lines.join(QLatin1Char('\n'));
}

// Maps each local name to the trimmed text of an element without child elements. The name of a
// parent is cleared when its first child starts, so parents never get an entry. Namespaces are
// ignored, and a later element with the same name replaces an earlier one.
QMap<QString, QString> leaves(const QByteArray& xml)
{
    QMap<QString, QString> out;
    QXmlStreamReader r(xml);
    QString name, text;
    while (!r.atEnd()) {
        r.readNext();
        if (r.isStartElement()) {
            name = r.name().toString();
            text.clear();
        } else if (r.isCharacters()) {
            text += r.text();
        } else if (r.isEndElement()) {
            if (r.name() == name)
                out.insert(name, text.trimmed());
            name.clear();
        }
    }
    return out;
}

} // namespace FakeFerzlSoap
