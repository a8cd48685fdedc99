// MIAC request files, read as the MIAC jobs read them, each request answered
// as for a person the register does not hold (no database), and the answers
// written into a result file that must read back as XML.

#include "fuzzing.h"

#include "exchange/miacjob.h"

#include <QBuffer>
#include <QByteArray>
#include <QDateTime>
#include <QXmlStreamReader>

REGTOOLS_FUZZ_TARGET(data, size)
{
    // fromRawData wraps the fuzzer's bytes without copying them, so nothing here may outlive this
    // call.
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size));
    // Every lookup, whatever the identity type and number, returns a default PersonRead, so each
    // request is answered as for a person the register does not hold.
    const Miac::Lookup nobody = [](IdentyType, const std::string&) { return Regional::PersonRead(); };
    // A fixed time, so the result written for the same input does not change from run to run.
    const QDateTime now(QDate(2026, 12, 14), QTime(10, 0));

    for (Miac::Job job : {Miac::Job::Info, Miac::Job::Attach}) {
        // Each job reads the same input through a buffer of its own, from its start.
        QByteArray copy = bytes;
        QBuffer in(&copy);
        in.open(QIODevice::ReadOnly);
        QBuffer out;
        out.open(QIODevice::WriteOnly);
        Miac::ResultWriter writer(&out, job, QStringLiteral("RESULT"), now);
        Miac::FileCounts counts;
        int answered = 0;
        Miac::ReadHandlers handlers;
        handlers.batchCount = [&](const QString& text) { writer.batchCount(text); };
        handlers.request = [&](const Miac::Request& r) {
            if (job == Miac::Job::Info) {
                const std::optional<Miac::InfoResult> a = Miac::answerInfo(r, nobody, counts);
                FUZZ_CHECK(a.has_value());
                writer.write(*a);
            } else {
                const std::optional<Miac::AttachResult> a =
                    Miac::answerAttach(r, QSqlDatabase(), nobody, QDate(2026, 12, 14), counts);
                // With no database and nobody found, an attachment request must still get an
                // answer, and that answer must report failure.
                FUZZ_CHECK(a.has_value() && !a->success);
                writer.write(*a);
            }
            ++answered;
            return true;
        };
        const Miac::ReadOutcome read = Miac::readRequests(in, job, handlers);
        // A read that stops short must give a reason.
        FUZZ_CHECK(read.complete || !read.reason.isEmpty());
        // The handler always returns true, so the reader must never report that it was stopped.
        FUZZ_CHECK(!read.stopped);
        // Each request the reader counts must have reached the handler exactly once.
        FUZZ_CHECK(read.requests == answered);
        // Only a complete read goes on to be finished and checked as XML.
        if (!read.complete)
            continue;
        FUZZ_CHECK(writer.finish());
        // Reads the whole result; an error at any point aborts the run, after its message is
        // printed.
        QXmlStreamReader check(out.data());
        while (!check.atEnd())
            check.readNext();
        if (check.hasError())
            std::fprintf(stderr, "result not well-formed: %s\n", qPrintable(check.errorString()));
        FUZZ_CHECK(!check.hasError());
    }
}
