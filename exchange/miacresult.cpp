#include "exchange/miacresult.h"

#include <QIODevice>

namespace Miac {

ResultWriter::ResultWriter(QIODevice* device, Job job, const QString& batchName, const QDateTime& now)
    : m_device(device)
    , m_xml(device)
    , m_names(namesOf(job))
{
    m_xml.setCodec("UTF-8");
    m_xml.setAutoFormatting(true);
    m_xml.writeStartDocument();
    m_xml.writeStartElement(m_names.resultRoot);
    m_xml.writeStartElement(QStringLiteral("BatchHeader"));
    m_xml.writeTextElement(QStringLiteral("BatchSender"), batchSender());
    m_xml.writeTextElement(QStringLiteral("CodeSender"), codeSender());
    m_xml.writeTextElement(QStringLiteral("BatchName"), batchName);
    m_xml.writeTextElement(QStringLiteral("BatchDateTime"), now.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")));
}

void ResultWriter::batchCount(const QString& text)
{
    m_xml.writeTextElement(QStringLiteral("BatchCount"), text);
    m_xml.writeEndElement(); // BatchHeader
    m_xml.writeStartElement(m_names.resultList);
}

void ResultWriter::write(const InfoResult& r)
{
    m_xml.writeStartElement(m_names.resultElement);
    m_xml.writeAttribute(QStringLiteral("PersonID"), r.personId);
    m_xml.writeStartElement(QStringLiteral("PersonalAttachment"));
    m_xml.writeTextElement(QStringLiteral("CodeOfMedicalWorker"), QString());
    m_xml.writeTextElement(QStringLiteral("SSOfMedicalWorker"), r.doctorSnils);
    m_xml.writeTextElement(QStringLiteral("ParcelNumber"), r.parcel);
    m_xml.writeTextElement(QStringLiteral("DivisionOfMedicalOrganization"), r.division);
    m_xml.writeTextElement(QStringLiteral("MevraMedicalId"), r.moCode);
    m_xml.writeTextElement(QStringLiteral("MetodAttachment"), r.method);
    m_xml.writeTextElement(QStringLiteral("DateOfAttachment"), r.attachDate);
    m_xml.writeEndElement();
    m_xml.writeStartElement(QStringLiteral("PersonalInsurance"));
    m_xml.writeTextElement(QStringLiteral("InsuranceForm"), r.insuranceForm);
    m_xml.writeTextElement(QStringLiteral("InsuranceNumber"), r.insuranceNumber);
    auto optional = [this](const char* name, const std::optional<QString>& v) {
        if (v)
            m_xml.writeTextElement(QLatin1String(name), *v);
        else
            m_xml.writeEmptyElement(QLatin1String(name));
    };
    optional("InsuranceDate", r.insuranceDate);
    optional("InsuranceTerritory", r.insuranceTerritory);
    optional("InsuranceCompany", r.insuranceCompany);
    m_xml.writeEndElement();
    m_xml.writeEndElement();
}

void ResultWriter::write(const AttachResult& r)
{
    m_xml.writeStartElement(m_names.resultElement);
    m_xml.writeAttribute(QStringLiteral("PersonID"), r.personId);
    m_xml.writeStartElement(QStringLiteral("PersonalAttachmentResult"));
    m_xml.writeTextElement(QStringLiteral("CodeOfMedicalWorker"), r.doctorCode);
    m_xml.writeTextElement(QStringLiteral("SSOfMedicalWorker"), r.doctorSnils);
    m_xml.writeTextElement(QStringLiteral("ParcelNumber"), r.parcel);
    m_xml.writeTextElement(QStringLiteral("DivisionOfMedicalOrganization"), r.division);
    m_xml.writeTextElement(QStringLiteral("MevraMedicalId"), r.moCode);
    m_xml.writeTextElement(QStringLiteral("MetodAttachment"), r.method);
    m_xml.writeTextElement(QStringLiteral("DateOfAttachment"), r.attachDate);
    m_xml.writeTextElement(QStringLiteral("Success"), r.success ? QStringLiteral("true") : QStringLiteral("false"));
    if (!r.success) {
        m_xml.writeStartElement(QStringLiteral("ResultOfAttachment"));
        m_xml.writeTextElement(QStringLiteral("IdResult"), r.idResult);
        m_xml.writeTextElement(QStringLiteral("NameResult"), r.nameResult);
        m_xml.writeEndElement();
    }
    m_xml.writeEndElement();
    m_xml.writeEndElement();
}

bool ResultWriter::finish()
{
    m_xml.writeEndDocument();
    return !m_xml.hasError();
}

} // namespace Miac
