// .xlsx workbooks, as the Excel tools take them: loaded from the file's
// bytes, every cell of every sheet read as its displayed text, then a cell
// written, the whole package written and loaded again. The reloaded workbook
// must show the written cell and every other cell as before.
//
// Mutating the zip archive itself mostly breaks its directory or its packed
// streams, so with libFuzzer most mutations unpack the archive, change the
// text of one part and pack it again.

#include "fuzzing.h"

#include "xlsx/package.h"
#include "xlsx/workbook.h"

#include <QBuffer>
#include <QByteArray>
#include <QMap>
#include <QPair>

#include <cstring>

namespace {

using Texts = QMap<QPair<QString, QPair<int, int>>, QString>;

Texts allTexts(xlsx::Workbook& book)
{
    Texts texts;
    for (const QString& title : book.sheetTitles()) {
        xlsx::Worksheet* sheet = book.sheetByTitle(title);
        FUZZ_CHECK(sheet);
        for (const auto& [column, row] : sheet->usedCells()) {
            const QString text = sheet->text(column, row);
            if (!text.isEmpty())
                texts.insert({title, {column, row}}, text);
        }
        (void)sheet->rowCount();
    }
    return texts;
}

} // namespace

#ifdef REGTOOLS_LIBFUZZER
extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed)
{
    xlsx::Package package;
    QString why;
    if (seed % 8 == 0
        || !xlsx::readPackage(QByteArray(reinterpret_cast<const char*>(data), int(size)), &package, &why)
        || package.parts.isEmpty())
        return LLVMFuzzerMutate(data, size, maxSize);
    const int i = int((seed / 8) % unsigned(package.parts.size()));
    QByteArray part;
    if (package.parts[i].folder || !package.contents(i, &part, &why))
        return LLVMFuzzerMutate(data, size, maxSize);
    const int used = part.size();
    part.resize(used + used / 4 + 64);
    part.resize(int(LLVMFuzzerMutate(reinterpret_cast<uint8_t*>(part.data()), size_t(used), size_t(part.size()))));
    package.replace(i, part);
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    if (!xlsx::writePackage(package, &out, &why) || size_t(out.data().size()) > maxSize)
        return LLVMFuzzerMutate(data, size, maxSize);
    std::memcpy(data, out.data().constData(), size_t(out.data().size()));
    return size_t(out.data().size());
}
#endif

REGTOOLS_FUZZ_TARGET(data, size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    xlsx::Workbook book;
    QString error;
    if (!book.loadData(bytes, QStringLiteral("fuzz.xlsx"), &error)) {
        FUZZ_CHECK(!error.isEmpty());
        FUZZ_CHECK(book.sheetCount() == 0);
        return;
    }
    Texts before = allTexts(book);
    if (book.sheetCount() == 0)
        return;

    const QString title = book.sheetTitles().constFirst();
    xlsx::Worksheet* sheet = book.sheetByTitle(title);
    const int row = sheet->lastRow() + 1;
    const QString written = QStringLiteral("Проверка 1");
    sheet->setText(2, row, written);
    if (row <= 1048576)
        before.insert({title, {2, row}}, written);

    QBuffer out;
    out.open(QIODevice::WriteOnly);
    if (!book.write(&out, &error)) {
        FUZZ_CHECK(!error.isEmpty());
        return;
    }
    xlsx::Workbook again;
    if (!again.loadData(out.data(), QStringLiteral("fuzz.xlsx"), &error)) {
        std::fprintf(stderr, "written workbook does not load: %s\n", qPrintable(error));
        FUZZ_CHECK(false);
    }
    FUZZ_CHECK(again.sheetTitles() == book.sheetTitles());
    const Texts after = allTexts(again);
    if (after != before) {
        for (auto it = before.constBegin(); it != before.constEnd(); ++it)
            if (after.value(it.key()) != it.value())
                std::fprintf(stderr, "%s!%d:%d was \"%s\", now \"%s\"\n", qPrintable(it.key().first),
                             it.key().second.first, it.key().second.second, qPrintable(it.value()),
                             qPrintable(after.value(it.key())));
        for (auto it = after.constBegin(); it != after.constEnd(); ++it)
            if (!before.contains(it.key()))
                std::fprintf(stderr, "%s!%d:%d new \"%s\"\n", qPrintable(it.key().first), it.key().second.first,
                             it.key().second.second, qPrintable(it.value()));
    }
    FUZZ_CHECK(after == before);
}
