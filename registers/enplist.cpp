#include "registers/enplist.h"

#include "model/daylog.h"

#include <QFile>

namespace EnpList {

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
        if (length > kMaxLineBytes) {
            result.overlongLines.push_back(lineNo);
        } else {
            if (length > 0 && bytes.at(start + length - 1) == '\r')
                --length;
            if (length > 0)
                result.enps.emplace_back(bytes.constData() + start, size_t(length));
        }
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
