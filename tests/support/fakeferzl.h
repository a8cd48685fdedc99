#pragma once

#include "model/records.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QQueue>
#include <QString>

#include <functional>
#include <string>
#include <vector>

class QTcpServer;
class QTcpSocket;

// A substitute for the federal register's SOAP services: an HTTP server on
// 127.0.0.1 that records every request and answers from a script.
//
// It lives in the thread that creates it. The program waits for a federal
// reply in a nested event loop on that same thread, so the server's sockets
// are served from inside the call; no second thread is needed.

// One request as the server received it.
struct FakeFerzlRequest {
    QByteArray method;
    QByteArray path;
    QList<QPair<QByteArray, QByteArray>> headers; // in the order received
    QByteArray body;

    // The first header of that name (case-insensitive), empty when absent.
    QByteArray header(const QByteArray& name) const;
    bool hasHeader(const QByteArray& name) const;
    // Local name of the SOAP body's first element ("getPersonDataRequest", ...).
    QString operation() const;
    // Text of the request's externalRequestId element.
    QString requestId() const;
    // Text of the first element of that local name ("enp", "oip", "snils",
    // "dudlNum", "moCode", ...), empty when there is none.
    QString field(const QString& localName) const;
};

// What the server does with one request.
struct FakeFerzlReply {
    enum class Action {
        Answer, // an HTTP answer with status and body
        Drop,   // close the connection without a byte of answer (Qt's HTTP
                // layer then sends the request once more: a handler that
                // drops, or two drops in the queue, cover both)
        CutOff, // send the first cutAfter bytes of the answer, then close
        Hang,   // never answer; the connection stays open
    };
    Action action = Action::Answer;
    int status = 200;
    QByteArray reason = "OK";
    QByteArray contentType = "text/xml; charset=utf-8";
    QByteArray body;
    int delayMs = 0;  // wait this long before acting
    int cutAfter = 0; // CutOff only

    static FakeFerzlReply ok(const QByteArray& body);
    static FakeFerzlReply http(int status, const QByteArray& body);
    static FakeFerzlReply drop();
    static FakeFerzlReply cutOff(const QByteArray& body, int bytes);
    static FakeFerzlReply hang();
    // HTTP 200 with a maintenance page in HTML (text/html), as a proxy in
    // front of the service sends it.
    static FakeFerzlReply maintenancePage();
    FakeFerzlReply delayed(int ms) const;
};

class FakeFerzl : public QObject
{
    Q_OBJECT

public:
    using Handler = std::function<FakeFerzlReply(const FakeFerzlRequest&)>;

    explicit FakeFerzl(QObject* parent = nullptr);
    ~FakeFerzl() override;

    // Listens on 127.0.0.1 (any free port when 0).
    bool start(quint16 port = 0);
    quint16 port() const;

    // Links in the form the program's config holds them, with the service
    // version between "/ws/" and "/wsdl/".
    QString personLink(const QString& version = QStringLiteral("3.1")) const;
    QString attachLink(const QString& version = QStringLiteral("3.1")) const;

    // Scripted replies are used in order; when the queue is empty the handler
    // answers, and without a handler an HTTP 500 fault says "no scripted reply".
    void enqueue(const FakeFerzlReply& reply);
    void setHandler(Handler handler);
    int pendingReplies() const;

    QList<FakeFerzlRequest> requests() const;
    void clearRequests();

signals:
    void requestReceived(const FakeFerzlRequest& request);

private:
    void onNewConnection();
    void onReadyRead(QTcpSocket* socket);
    void act(QTcpSocket* socket, const FakeFerzlReply& reply);

    QTcpServer* server = nullptr;
    QQueue<FakeFerzlReply> script;
    Handler handler;
    QList<FakeFerzlRequest> received;
};

// Reply bodies as the federal services send them: SOAP 1.1 envelopes whose
// elements carry the services' namespace prefixes. Every builder writes the
// element names on its own (not through the program's code).
namespace FakeFerzlSoap {

// The types namespace base the substitute answers with.
extern const char* const kTypesBase;

// The contents of a person-data answer. Fields of the records that are empty
// (texts) are left out of the reply; integers are always written.
struct PersonDataReply {
    std::string oip;
    std::string snils;
    std::vector<Person> persons;
    std::vector<Polis> policies;
    std::vector<Attach> attachments;
    std::vector<Dul> documents;
};

QByteArray personData(const PersonDataReply& reply, const QString& requestId = QString());
// One personDataShortItem per person; a person with an empty oip has no oip element.
QByteArray search(const std::vector<Person>& persons, const QString& requestId = QString());
QByteArray attachAccepted(const QString& requestId = QString());
// An answer whose errors block holds a code and, when not empty, a message.
QByteArray errorReply(const QString& operationResponse, const QString& code, const QString& message);
// A SOAP fault (sent with HTTP 500).
QByteArray soapFault(const QString& faultString);
// A reply that is not well-formed: a person block whose end tag is misspelt.
QByteArray brokenXml();

// The same document in UTF-16 (little-endian, with a byte order mark), its
// XML declaration saying so.
QByteArray inUtf16(const QByteArray& utf8Xml);

// The document cut off halfway inside the nth element of that local name
// (counted from 1): well-formed up to there, the rest missing.
QByteArray cutInside(const QByteArray& xml, const QString& localName, int occurrence = 1);

// An outline of an XML text for comparing messages as parsed XML: one line
// per element, indented by two blanks per level, as
//   localName{alias} = text
// where alias is the aliases' name for the element's namespace URI (the URI
// itself when it has none) and " = text" follows only a non-blank text. The
// root line ends with " xmlns=" and its namespace declarations in the order
// they are declared, each as prefix{alias}. A reply that is not well-formed
// ends with "ERROR: ...".
QString outline(const QByteArray& xml, const QList<QPair<QString, QString>>& aliases);

// The leaf elements of an XML text: local name -> text without surrounding
// blanks (of two leaves with one name, the later one).
QMap<QString, QString> leaves(const QByteArray& xml);

} // namespace FakeFerzlSoap
