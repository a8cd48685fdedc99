#pragma once

#include "exchange/miacfiles.h"

#include <QDateTime>
#include <QString>
#include <QXmlStreamWriter>

#include <optional>

class QIODevice;

// The writer of a MIAC result file: the header, the list of results after
// the request file's BatchCount, one result element per request.
namespace Miac {

// The answer to one information request.
struct InfoResult {
    QString personId;
    QString doctorSnils;   // SSOfMedicalWorker
    QString parcel;        // ParcelNumber
    QString division;      // DivisionOfMedicalOrganization
    QString moCode;        // MevraMedicalId
    QString method;        // MetodAttachment
    QString attachDate;    // DateOfAttachment
    QString insuranceForm;
    QString insuranceNumber;
    // Given only for a person with a policy in force; absent values are
    // written as empty-element tags.
    std::optional<QString> insuranceDate, insuranceTerritory, insuranceCompany;
};

// The answer to one attach or detach request.
struct AttachResult {
    QString personId;
    QString doctorCode;  // CodeOfMedicalWorker
    QString doctorSnils; // SSOfMedicalWorker as the request gave it
    QString parcel;
    QString division;
    QString moCode;
    QString method;
    QString attachDate;
    bool success = false;
    QString idResult, nameResult; // when not success
};

class ResultWriter
{
public:
    // Starts the document on the device (open for writing): declaration,
    // root element, BatchHeader with sender, code, name and time.
    ResultWriter(QIODevice* device, Job job, const QString& batchName, const QDateTime& now);

    // The request file's BatchCount: ends BatchHeader and opens the list.
    void batchCount(const QString& text);
    void write(const InfoResult& r);
    void write(const AttachResult& r);
    // Closes every open element and the document. False when the device
    // failed at any point.
    bool finish();

private:
    void writeText(const QString& name, const QString& value);
    // The attachment elements that both kinds of result hold, in their order.
    template <class Result>
    void writeAttachmentFields(const QString& doctorCode, const Result& r);

    QIODevice* m_device;
    QXmlStreamWriter m_xml;
    const JobNames& m_names;
};

} // namespace Miac
