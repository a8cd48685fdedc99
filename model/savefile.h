#pragma once

#include <QByteArray>
#include <QString>

class QSaveFile;

// Commits a QSaveFile only when everything written reached the disk.
//
// Qt 5's QSaveFile::commit() does not notice when the last flush of its write
// buffer fails (a full disk, a file-size limit): it renames the shortened file
// over the target and reports success. This flushes first; when that fails,
// the temporary file is dropped, the target is left as it was, and false is
// returned with the reason in file.errorString().
bool commitSaveFile(QSaveFile& file);

// Writes `content` to the file whose name is the bytes `nativeName` (given as
// they are, not decoded as text): into a temporary file beside it, renamed
// over the target only when complete, so a failed write keeps the earlier
// file. A target that cannot be replaced by a rename (a device, a pipe, a
// symbolic link, or a file in a folder where no new file can be made) is
// written in place instead. On failure `error` holds the reason.
bool saveFileBytes(const QByteArray& nativeName, const QByteArray& content, QString* error);
