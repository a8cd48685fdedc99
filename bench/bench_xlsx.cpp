// The workbook layer against openpyxl's read-only mode on one workbook of
// N rows x 10 columns (texts, numbers and dates) that openpyxl makes:
//
//   bench_xlsx [rows]     (default 100000)
//
// Prints the seconds of openpyxl's read-only pass over every value (timed
// inside Python, its start-up not counted), the seconds of the layer's load
// plus reading every cell's displayed text, their ratio, the layer's peak
// memory against the unpacked size of the sheet's XML, and the seconds of a
// save after writing one column into every row.

#include "xlsx/package.h"
#include "xlsx/workbook.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

namespace {

const QString python = QStringLiteral("/usr/bin/python3");
const QString fixture = QStringLiteral(REGTOOLS_TEST_DATA "/xlsx_fixture.py");

QByteArray runFixture(const QStringList& args)
{
    QProcess p;
    p.start(python, QStringList{fixture} + args);
    if (!p.waitForFinished(-1) || p.exitCode() != 0) {
        std::fprintf(stderr, "openpyxl failed: %s\n", p.readAllStandardError().constData());
        std::exit(1);
    }
    return p.readAllStandardOutput();
}

// Kilobytes of a line of /proc/self/status ("VmRSS", "VmHWM").
long statusKb(const char* key)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(int(qstrlen(key)) + 1).trimmed().split(' ').value(0).toLong();
    return 0;
}

// Starts a new peak: the kernel forgets the high-water mark.
void resetPeak()
{
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int rows = argc > 1 ? std::atoi(argv[1]) : 100000;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("bench.xlsx"));
    runFixture({QStringLiteral("bench"), path, QString::number(rows)});

    // The layer: load and read every cell's displayed text.
    resetPeak();
    const long before = statusKb("VmRSS:");
    QElapsedTimer timer;
    timer.start();
    qint64 chars = 0;
    qint64 cells = 0;
    xlsx::Workbook book;
    QString error;
    if (!book.load(path, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    const double loadSeconds = timer.nsecsElapsed() / 1e9;
    xlsx::Worksheet* sheet = book.sheetByTitle(QStringLiteral("Лист1"));
    for (int r = sheet->firstRow(); r <= sheet->lastRow(); ++r)
        for (int c = 1; c <= 10; ++c) {
            const QString t = sheet->text(c, r);
            chars += t.size();
            cells += t.isEmpty() ? 0 : 1;
        }
    const double layerSeconds = timer.nsecsElapsed() / 1e9;
    const long peak = statusKb("VmHWM:") - before;

    // Writing one column into every row, then saving.
    resetPeak();
    const long beforeSave = statusKb("VmRSS:");
    timer.restart();
    for (int r = sheet->firstRow(); r <= sheet->lastRow(); ++r)
        sheet->setText(11, r, QStringLiteral("97001"));
    const QString saved = dir.filePath(QStringLiteral("saved.xlsx"));
    if (!book.save(saved, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    const double saveSeconds = timer.nsecsElapsed() / 1e9;
    const long savePeak = statusKb("VmHWM:") - beforeSave;

    // The unpacked size of the sheet's XML.
    qint64 sheetXml = 0;
    {
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        xlsx::Package package;
        QString why;
        xlsx::readPackage(f.readAll(), &package, &why);
        const int i = package.indexOf(QStringLiteral("xl/worksheets/sheet1.xml"));
        if (i >= 0)
            sheetXml = package.parts[i].size;
    }

    // openpyxl, read-only.
    const QList<QByteArray> py = runFixture({QStringLiteral("readall"), path}).trimmed().split(' ');
    const double pySeconds = py.value(1).toDouble();

    std::printf("rows %d x 10 columns, %lld cells with a value, sheet XML %.1f MB, file %.1f MB\n", rows,
                static_cast<long long>(cells), sheetXml / 1e6, QFile(path).size() / 1e6);
    std::printf("openpyxl read-only, every value:     %8.3f s (%s values)\n", pySeconds, py.value(0).constData());
    std::printf("layer load + every displayed text:   %8.3f s (%lld characters)\n", layerSeconds,
                static_cast<long long>(chars));
    std::printf("  of which load:                     %8.3f s\n", loadSeconds);
    std::printf("ratio openpyxl / layer:              %8.1f x\n", pySeconds / layerSeconds);
    std::printf("layer peak memory over start:        %8.1f MB = %.2f x the sheet XML\n", peak / 1024.0,
                peak * 1024.0 / double(sheetXml));
    std::printf("write one column into every row + save: %5.3f s, peak %.1f MB over start\n", saveSeconds,
                savePeak / 1024.0);
    return 0;
}
