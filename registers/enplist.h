#pragma once

#include <QByteArray>
#include <QString>

#include <string>
#include <vector>

// ENP list files: plain text, one ENP a line, as the attachment sync and the
// K-file export by list read them. Lines end in CR LF or in a bare LF; the
// bytes of a value are taken as they stand (no encoding conversion).
namespace EnpList {

// The longest line the reader takes, counted before its LF with a CR
// included. A longer line is no ENP: it is skipped and reported.
constexpr int kMaxLineBytes = 4095;

struct Result {
    std::vector<std::string> enps;   // in file order, never empty texts
    std::vector<int> overlongLines;  // 1-based numbers of the skipped long lines
};

// Splits the bytes at LF; one CR before the LF (or at the very end of the
// file) is dropped where there is one, and so are the blanks and tabs before
// and after the value. An empty line (or one of blanks and tabs only) gives
// no value, and the last line counts whether or not a line break follows it.
Result parse(const QByteArray& bytes);

// Reads the whole file and parses it. False, with the reason in *error, when
// the file cannot be opened or read.
bool readFile(const QString& path, Result* out, QString* error = nullptr);

// Writes one day-log line for each long line the reader skipped.
void logOverlongLines(const Result& result);

} // namespace EnpList
