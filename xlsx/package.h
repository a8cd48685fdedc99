#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

#include <memory>

class QIODevice;

// The zip package under a workbook: every part by name in the archive's
// order. Small parts are unpacked when the package is read; large ones (the
// sheets of long lists) stay packed and are unpacked piece by piece when read,
// so that their whole text never has to be held at once. Reading refuses
// archives that are not zip files, that cannot be unpacked or whose parts
// claim more than maxUnpackedBytes in all.
namespace xlsx {

struct SourceArchive;

struct PackagePart
{
    QString name;       // as in the archive, e.g. "xl/workbook.xml"
    QByteArray data;    // unpacked bytes, unless packed is set
    bool folder = false;
    bool packed = false;  // still packed in the source archive
    qint64 size = 0;      // unpacked size
    qint64 sourceIndex = -1; // entry in the source archive; -1 for a new or replaced part
};

// Reads a packed part piece by piece; the source archive must outlive it.
class PartReader
{
public:
    ~PartReader();
    // Up to max bytes; 0 at the end, -1 on a damaged part (see error()).
    qint64 read(char* buffer, qint64 max);
    QString error() const { return m_error; }

private:
    friend struct Package;
    PartReader() = default;
    void* m_file = nullptr;
    QByteArray m_data; // a part held unpacked
    qint64 m_at = 0;
    qint64 m_size = 0;
    qint64 m_done = 0;
    QString m_name;
    QString m_error;
};

struct Package
{
    QVector<PackagePart> parts;
    std::shared_ptr<SourceArchive> source;

    // Index of the part named name (exact first, then ignoring letter case as
    // the format allows), or -1.
    int indexOf(const QString& name) const;
    // The unpacked bytes of a part (null for a folder or a missing part).
    // The pointer stays valid until the part changes.
    const QByteArray* data(const QString& name) const;
    // The unpacked bytes of part i, unpacking a packed one.
    bool contents(int i, QByteArray* out, QString* reason) const;
    std::unique_ptr<PartReader> open(int i) const;
    void replace(int i, const QByteArray& data);
};

constexpr qint64 maxUnpackedBytes = qint64(1) << 30; // 1 GiB
// Parts above this size stay packed until read.
constexpr qint64 packedPartThreshold = qint64(1) << 20;

// Reads a package from the bytes of a zip archive. On failure returns false
// and sets reason to the cause as a lower-case clause ("it is not a zip
// archive"), which the caller puts after the file's name.
bool readPackage(const QByteArray& bytes, Package* package, QString* reason);

// Packs the parts into a zip archive written to device, in order: parts that
// did not change are copied as they were packed, new or replaced ones are
// deflated.
bool writePackage(const Package& package, QIODevice* device, QString* reason);

} // namespace xlsx
