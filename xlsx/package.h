#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

class QIODevice;

// The zip package under a workbook: every part by name, unpacked, in the
// archive's order. Reading refuses archives that are not zip files, that
// cannot be unpacked or whose parts claim more than maxUnpackedBytes in all.
namespace xlsx {

struct PackagePart
{
    QString name;       // as in the archive, e.g. "xl/workbook.xml"
    QByteArray data;    // unpacked bytes (empty for a folder entry)
    bool folder = false;
};

struct Package
{
    QVector<PackagePart> parts;

    // Index of the part named name (exact first, then ignoring letter case as
    // the format allows), or -1.
    int indexOf(const QString& name) const;
    const QByteArray* data(const QString& name) const;
};

constexpr qint64 maxUnpackedBytes = qint64(1) << 30; // 1 GiB

// Reads a package from the bytes of a zip archive. On failure returns false
// and sets reason to the cause as a lower-case clause ("it is not a zip
// archive"), which the caller puts after the file's name.
bool readPackage(const QByteArray& bytes, Package* package, QString* reason);

// Packs the parts into a zip archive written to device (deflated, in order).
bool writePackage(const Package& package, QIODevice* device, QString* reason);

} // namespace xlsx
