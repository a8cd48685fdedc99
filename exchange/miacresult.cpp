/*
 * Writes a MIAC result file as XML through one QXmlStreamWriter on the given device. The
 * constructor opens the document, the root and BatchHeader. batchCount must come next: it closes
 * the header and opens the result list. Each write call then adds one result element. finish
 * closes what is still open and reports whether the writer met an error. Every text value and
 * every PersonID attribute goes through XmlText::xmlSafeText first.
 */
#include "exchange/miacresult.h"

#include "model/xmltext.h"

#include <QIODevice>
#include <QStringList>

namespace Miac {

// Register values may hold characters XML cannot carry, and the stream
// writer would pass them into the file: every text goes through here. A
// carriage return goes in as "&#13;": written as it is, a reader would take
// it for a line end and hand the MIAC a line feed in its place.
void ResultWriter::writeText(const QString& name, const QString& value)
{
    const QString text = XmlText::xmlSafeText(value);
    const QChar cr(QLatin1Char('\r'));
    if (!text.contains(cr)) {
        m_xml.writeTextElement(name, text);
        return;
    }
    m_xml.writeStartElement(name);
    // Splitting yields one more part than there are carriage returns. For example, "a\rb\r" gives
    // "a", "b" and an empty part, so two references go between them and the empty last part writes
    // nothing.
    const QStringList parts = text.split(cr);
    for (int i = 0; i < parts.size(); ++i) {
        if (i > 0)
            m_xml.writeEntityReference(QStringLiteral("#13"));
        if (!parts[i].isEmpty())
            m_xml.writeCharacters(parts[i]);
    }
    m_xml.writeEndElement();
}

ResultWriter::ResultWriter(QIODevice* device, Job job, const QString& batchName, const QDateTime& now)
    : m_device(device)
    , m_xml(device)
    , m_names(namesOf(job))
{
    // The codec is set before writeStartDocument so that the declaration and the encoded text
    // agree on UTF-8.
    m_xml.setCodec("UTF-8");
    m_xml.setAutoFormatting(true);
    m_xml.writeStartDocument();
    // The root and BatchHeader stay open when the constructor returns; batchCount closes the
    // header and finish closes the rest.
    m_xml.writeStartElement(m_names.resultRoot);
    m_xml.writeStartElement(QStringLiteral("BatchHeader"));
    writeText(QStringLiteral("BatchSender"), batchSender());
    writeText(QStringLiteral("CodeSender"), codeSender());
    writeText(QStringLiteral("BatchName"), batchName);
    writeText(QStringLiteral("BatchDateTime"), now.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")));
}

void ResultWriter::batchCount(const QString& text)
{
    writeText(QStringLiteral("BatchCount"), text);
    // Results written before this call would land inside BatchHeader, so the order is:
    // constructor, batchCount, writes, finish.
    m_xml.writeEndElement(); // BatchHeader
    m_xml.writeStartElement(m_names.resultList);
}

template <class Result>
void ResultWriter::writeAttachmentFields(const QString& doctorCode, const Result& r)
{
    writeText(QStringLiteral("CodeOfMedicalWorker"), doctorCode);
    writeText(QStringLiteral("SSOfMedicalWorker"), r.doctorSnils);
    writeText(QStringLiteral("ParcelNumber"), r.parcel);
    writeText(QStringLiteral("DivisionOfMedicalOrganization"), r.division);
    writeText(QStringLiteral("MevraMedicalId"), r.moCode);
    writeText(QStringLiteral("MetodAttachment"), r.method);
    writeText(QStringLiteral("DateOfAttachment"), r.attachDate);
}

void ResultWriter::write(const InfoResult& r)
{
    m_xml.writeStartElement(m_names.resultElement);
    m_xml.writeAttribute(QStringLiteral("PersonID"), XmlText::xmlSafeText(r.personId));
    m_xml.writeStartElement(QStringLiteral("PersonalAttachment"));
    // An information result carries no doctor code, so CodeOfMedicalWorker is written with an
    // empty text.
    writeAttachmentFields(QString(), r);
    m_xml.writeEndElement();
    m_xml.writeStartElement(QStringLiteral("PersonalInsurance"));
    writeText(QStringLiteral("InsuranceForm"), r.insuranceForm);
    writeText(QStringLiteral("InsuranceNumber"), r.insuranceNumber);
    // An absent value gives an empty-element tag, while a present one, even an empty text, goes
    // through writeText.
    auto optional = [this](const char* name, const std::optional<QString>& v) {
        if (v)
            writeText(QLatin1String(name), *v);
        else
            m_xml.writeEmptyElement(QLatin1String(name));
    };
    optional("InsuranceDate", r.insuranceDate);
    optional("InsuranceTerritory", r.insuranceTerritory);
    optional("InsuranceCompany", r.insuranceCompany);
    // Closes PersonalInsurance and then the result element.
    m_xml.writeEndElement();
    m_xml.writeEndElement();
}

void ResultWriter::write(const AttachResult& r)
{
    m_xml.writeStartElement(m_names.resultElement);
    m_xml.writeAttribute(QStringLiteral("PersonID"), XmlText::xmlSafeText(r.personId));
    m_xml.writeStartElement(QStringLiteral("PersonalAttachmentResult"));
    writeAttachmentFields(r.doctorCode, r);
    writeText(QStringLiteral("Success"), r.success ? QStringLiteral("true") : QStringLiteral("false"));
    // IdResult and NameResult are written only on failure; a success carries just Success "true".
    if (!r.success) {
        m_xml.writeStartElement(QStringLiteral("ResultOfAttachment"));
        writeText(QStringLiteral("IdResult"), r.idResult);
        writeText(QStringLiteral("NameResult"), r.nameResult);
        m_xml.writeEndElement();
    }
    m_xml.writeEndElement();
    m_xml.writeEndElement();
}

bool ResultWriter::finish()
{
    m_xml.writeEndDocument();
    // hasError stays set once any device write fails, so this one check covers the whole document.
    return !m_xml.hasError();
}

} // namespace Miac
