#pragma once

#include <QString>

#include <atomic>

class QAbstractItemModel;
class QIODevice;
class QPrinter;

// The result table of a report written to CSV or composed as an HTML table
// for printing. Both take every row and column of the model they are given
// (the rows the filter leaves visible), in its order.
namespace ReportExport {

struct Options {
    bool titles = false; // a first line (header row) of the column titles
    bool ansi = false;   // Windows-1251 instead of UTF-8
};

// CSV: every field followed by ";" (after the last one too), a line feed
// after each row, no byte-order mark. A field holding ";", a double quote or
// a line break is quoted (inner quotes doubled); others are written as they
// are. With ansi, a character outside Windows-1251 becomes "?". False when a
// write failed (the device's error string tells why).
bool writeCsv(QIODevice& out, const QAbstractItemModel& rows, const Options& options);

// Writes the CSV to `path` through a save file: the file is replaced only
// once it is complete. False with the reason in `error` otherwise.
bool saveCsv(const QString& path, const QAbstractItemModel& rows, const Options& options, QString* error);

// The HTML table of the printed report. Header and cell texts are escaped;
// with ansi they are first passed through Windows-1251 (characters outside
// it become "?"). An empty cell holds one blank, so that it is still drawn.
QString composeHtml(const QAbstractItemModel& rows, const Options& options);

// How far a print has come: written by the thread that prints, read by any.
struct PrintProgress {
    std::atomic<int> pages{0};   // pages laid out (0 until the layout is done)
    std::atomic<int> printed{0}; // pages printed so far
};

// Prints the HTML on the printer: laid out in pages of the printer's size
// with 2 cm margins and the page number at the foot, the printer's page range
// and page order honoured (as QTextDocument::print does), page by page.
// It may run on a thread of its own (its document is its own; the printer
// must not be used elsewhere meanwhile). False when the printer could not be
// started or reported a failure.
bool printHtml(const QString& html, QPrinter& printer, PrintProgress* progress = nullptr);

// The report file of a script: "./" + the script's file name + ".csv".
QString csvFileName(const QString& scriptItem);

} // namespace ReportExport
