// ENP list files, as the attachment sync reads them (registers/enplist.h).

#include "fuzzing.h"

#include "registers/enplist.h"

#include <QByteArray>

REGTOOLS_FUZZ_TARGET(data, size)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size));
    const EnpList::Result r = EnpList::parse(bytes);
    // Sums the bytes of all ENPs read; the check below requires them together to be no longer than
    // the input.
    size_t taken = 0;
    for (const std::string& enp : r.enps) {
        FUZZ_CHECK(!enp.empty());
        FUZZ_CHECK(enp.size() <= size_t(EnpList::kMaxLineBytes));
        FUZZ_CHECK(enp.find('\n') == std::string::npos);
        taken += enp.size();
    }
    FUZZ_CHECK(taken <= size);
    // Overlong line numbers must rise strictly, and starting from 0 requires the first to be at
    // least 1.
    int previous = 0;
    for (int line : r.overlongLines) {
        FUZZ_CHECK(line > previous);
        previous = line;
    }
}
