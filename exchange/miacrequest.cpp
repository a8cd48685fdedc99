#include "exchange/miacrequest.h"

#include "model/xmltext.h"

#include <QIODevice>
#include <QSet>
#include <QXmlStreamReader>

namespace Miac {

QString Request::value(const char* name) const
{
    const auto it = values.find(QString::fromLatin1(name));
    return it == values.end() ? QString() : it->second;
}

std::string Request::text(const char* name) const { return value(name).toUtf8().toStdString(); }

namespace {

// The elements whose text a request of the job keeps.
const QSet<QString>& elementsOf(Job job)
{
    static const QSet<QString> info{
        QStringLiteral("SS"),           QStringLiteral("ENP"),           QStringLiteral("InsuranceNumber"),
        QStringLiteral("Surname"),      QStringLiteral("Name"),          QStringLiteral("Patronymic"),
        QStringLiteral("BirthDate"),    QStringLiteral("InsuranceForm"), QStringLiteral("InsuranceDate"),
        QStringLiteral("InsuranceTerritory"), QStringLiteral("InsuranceCompany")};
    static const QSet<QString> attach = info
        + QSet<QString>{QStringLiteral("CodeOfMedicalWorker"),
                        QStringLiteral("SSOfMedicalWorker"),
                        QStringLiteral("MevraMedicalId"),
                        QStringLiteral("DivisionOfMedicalOrganization"),
                        QStringLiteral("MetodAttachment"),
                        QStringLiteral("DateOfAttachment"),
                        QStringLiteral("DateEndOfAttachment"),
                        QStringLiteral("ParcelNumber"),
                        QStringLiteral("MedicalIdOID"),
                        QStringLiteral("DivisionOfMedicalOrganizationOID")};
    return job == Job::Info ? info : attach;
}

// Under a document type that names an outside subset, which is not read, the
// reader leaves an entity the file does not declare as a reference without
// text, and the value it stands in would lose it without a word. Such a file
// is looked through whole before anything of it is handed over.
bool findUndeclaredEntity(const QByteArray& bytes, QString* reason, qint64* line)
{
    QXmlStreamReader xml(bytes);
    while (!xml.atEnd()) {
        if (xml.readNext() == QXmlStreamReader::EntityReference) {
            *reason = QStringLiteral("Entity '%1' not declared.").arg(xml.name().toString());
            *line = xml.lineNumber();
            return true;
        }
    }
    return false;
}

} // namespace

ReadOutcome readRequests(QIODevice& device, Job job, const ReadHandlers& handlers)
{
    return readRequests(device.readAll(), job, handlers);
}

ReadOutcome readRequests(const QByteArray& bytes, Job job, const ReadHandlers& handlers)
{
    const QString requestElement = namesOf(job).requestElement;
    const QSet<QString>& known = elementsOf(job);
    ReadOutcome out;
    QXmlStreamReader xml(bytes);

    auto endEarly = [&](const QString& reason) {
        out.line = xml.lineNumber();
        out.reason = reason;
        return out;
    };

    while (!xml.atEnd()) {
        xml.readNext();
        // The file's characters, once the declaration has named its encoding
        // and before anything is handed over: the reader turns bytes its
        // codec cannot read into U+FFFD and passes a lone surrogate from
        // UTF-16 or a character cut off at the end without a word.
        if (xml.isStartDocument()) {
            XmlText::TextFault fault;
            if (!XmlText::decodesAsXmlText(bytes, xml.documentEncoding().toString(), &fault)) {
                out.line = fault.line;
                out.reason = fault.reason;
                return out;
            }
            continue;
        }
        if (xml.isDTD()) {
            if (findUndeclaredEntity(bytes, &out.reason, &out.line))
                return out;
            continue;
        }
        if (!xml.isStartElement())
            continue;
        if (xml.name() == QLatin1String("BatchCount")) {
            const QString count = xml.readElementText();
            if (xml.hasError())
                break;
            if (count.size() > kMaxValueLength)
                return endEarly(QStringLiteral("BatchCount is longer than %1 characters").arg(kMaxValueLength));
            if (handlers.batchCount)
                handlers.batchCount(count);
        } else if (xml.name() == requestElement) {
            Request request;
            request.personId = xml.attributes().value(QLatin1String("PersonID")).toString();
            if (request.personId.size() > kMaxValueLength)
                return endEarly(QStringLiteral("PersonID is longer than %1 characters").arg(kMaxValueLength));
            // Up to the request's own end tag, or the end of the file.
            int depth = 1;
            while (depth > 0 && !xml.atEnd()) {
                xml.readNext();
                if (xml.isEndElement()) {
                    --depth;
                } else if (xml.isStartElement()) {
                    const QString name = xml.name().toString();
                    if (!known.contains(name)) {
                        ++depth; // looked into: known names count at any depth
                        continue;
                    }
                    const QString value = xml.readElementText();
                    if (xml.hasError())
                        break;
                    if (value.size() > kMaxValueLength)
                        return endEarly(
                            QStringLiteral("%1 is longer than %2 characters").arg(name).arg(kMaxValueLength));
                    request.values[name] = value;
                }
            }
            if (xml.hasError())
                break;
            ++out.requests;
            request.line = xml.lineNumber();
            if (handlers.request && !handlers.request(request)) {
                out.stopped = true;
                out.line = xml.lineNumber();
                return out;
            }
        }
    }
    if (xml.hasError())
        return endEarly(xml.errorString());
    out.complete = true;
    return out;
}

} // namespace Miac
