/*
 * Turns the bytes of an ENP list file into values: readFile loads the whole file and hands it to
 * parse, which splits it into lines and trims them, and logOverlongLines reports the line numbers
 * that parse set aside.
 */
#include "registers/enplist.h"

#include "model/daylog.h"

#include <QFile>

namespace EnpList {

namespace {

bool isPad(char c) { return c == ' ' || c == '\t'; }

} // namespace

Result parse(const QByteArray& bytes)
{
    Result result;
    const int size = bytes.size();
    int lineNo = 0;
    int start = 0;
    while (start < size) {
        int end = bytes.indexOf('\n', start);
        if (end < 0)
            end = size;
        ++lineNo;
        int length = end - start;
        // The length is measured before the CR is dropped, so a CR counts. A line of 4095 bytes
        // followed by CR LF is skipped as 4096 bytes, while the same 4095 bytes followed by a bare
        // LF are kept.
        if (length > kMaxLineBytes) {
            result.overlongLines.push_back(lineNo);
        } else {
            if (length > 0 && bytes.at(start + length - 1) == '\r')
                --length;
            // Blanks and tabs around the value are no part of it.
            int from = start;
            while (length > 0 && isPad(bytes.at(from))) {
                ++from;
                --length;
            }
            while (length > 0 && isPad(bytes.at(from + length - 1)))
                --length;
            if (length > 0)
                result.enps.emplace_back(bytes.constData() + from, size_t(length));
        }
        // When the last line ends in LF, start becomes size and the loop stops, so no empty extra
        // line is counted. A file without a final LF still reads its last line because end was set
        // to size.
        start = end + 1;
    }
    return result;
}

bool readFile(const QString& path, Result* out, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        if (error)
            *error = file.errorString();
        return false;
    }
    if (out)
        *out = parse(bytes);
    return true;
}

void logOverlongLines(const Result& result)
{
    for (int line : result.overlongLines)
        DayLog::line("ENP list: line " + std::to_string(line) + " is longer than "
                     + std::to_string(kMaxLineBytes) + " bytes, skipped");
}

} // namespace EnpList
