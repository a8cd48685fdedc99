// ./nsi/F032.xml (medical organisations), read as the program reads it at
// start, through the device the file is opened as.

#include "fuzzing.h"

#include "model/nsireader.h"

#include <QBuffer>
#include <QByteArray>

REGTOOLS_FUZZ_TARGET(data, size)
{
    QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size));
    QBuffer in(&bytes);
    in.open(QIODevice::ReadOnly);
    std::map<int, std::string> table;
    const NsiReadResult r = readNsiNames(in, nsiF032(), table);
    FUZZ_CHECK(r.stored >= 0 && r.skipped >= 0);
    FUZZ_CHECK(table.size() <= size_t(r.stored));
    FUZZ_CHECK(r.complete == r.error.isEmpty());
    for (const auto& row : table) {
        FUZZ_CHECK(row.first > 0);
        FUZZ_CHECK(row.second.find_first_not_of(" \t\r\n") != std::string::npos);
    }
}
