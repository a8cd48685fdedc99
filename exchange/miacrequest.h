#pragma once

#include "exchange/miacfiles.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <map>

class QIODevice;

// The reader of a MIAC request file.
//
// A request file is XML read in document order. Wherever they stand, a
// "BatchCount" element gives the count the MIAC wrote into its header, and
// each request element ("AttachmentZp" or "Attachment") is one person: its
// attribute PersonID and the text of the elements of known names inside it.
namespace Miac {

// One request: the values it carries. A value the request does not carry
// reads as an empty text (never another request's).
struct Request {
    QString personId;
    std::map<QString, QString> values;
    qint64 line = 0; // where the request ends in its file

    QString value(const char* name) const;
    std::string text(const char* name) const; // UTF-8
};

// The longest value a request element may hold.
constexpr int kMaxValueLength = 4000;

// How a reading ended.
struct ReadOutcome {
    bool complete = false; // read to the end of the document
    bool stopped = false;  // the request handler asked to stop
    qint64 line = 0;       // where the reading ended early
    QString reason;        // why (not well-formed, value too long, ...)
    int requests = 0;      // requests handed to the handler
};

struct ReadHandlers {
    std::function<void(const QString& batchCount)> batchCount;
    // Returns false to stop the reading (the request is then not answered).
    std::function<bool(const Request&)> request;
};

// Reads a request file of the job from the device (open for reading) and
// hands over what it meets, in document order.
ReadOutcome readRequests(QIODevice& device, Job job, const ReadHandlers& handlers);
ReadOutcome readRequests(const QByteArray& bytes, Job job, const ReadHandlers& handlers);

} // namespace Miac
