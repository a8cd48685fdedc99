/*
 * Reads an .xlsx zip archive into a Package and writes a Package back as a zip archive, both
 * through libzip. readPackage first turns away OLE compound files, with a separate reason for
 * password-protected and old workbooks, and bytes that are not a zip archive. It then stats every
 * entry and caps the total unpacked size before anything is unpacked. Parts up to
 * packedPartThreshold are held unpacked, and larger ones stay packed in a SourceArchive that the
 * package and its readers share. PartReader streams one part and insists on exactly its stated
 * size, Package::contents drives it to fill a buffer, and writePackage builds the new archive in
 * memory before copying it to the device.
 */
#include "xlsx/package.h"

#include <QIODevice>

#include <zip.h>

namespace xlsx {

// The archive a package was read from: its bytes and libzip's view of them.
struct SourceArchive
{
    // libzip's buffer source reads these bytes in place without owning them, so they must live
    // exactly as long as the archive does.
    QByteArray bytes;
    zip_t* archive = nullptr;
    // zip_discard closes the read-only archive without writing anything back.
    ~SourceArchive()
    {
        if (archive)
            zip_discard(archive);
    }
};

namespace {

// Only the first eight bytes are compared with the fixed signature; shorter input simply fails
// startsWith.
bool isOleCompoundFile(const QByteArray& bytes)
{
    static const char magic[] = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
    return bytes.startsWith(QByteArray(magic, 8));
}

// The UTF-16LE name is built by following each ASCII byte with a zero byte, and it is searched for
// anywhere in the file, not only in the directory.
bool holdsEncryptedPackage(const QByteArray& bytes)
{
    // A password-protected .xlsx is an OLE compound file whose directory holds
    // a stream named "EncryptedPackage" (names are UTF-16LE there).
    QByteArray utf16;
    for (char c : QByteArray("EncryptedPackage")) {
        utf16 += c;
        utf16 += '\0';
    }
    return bytes.contains(utf16);
}

QString damaged(const QString& name)
{
    return QStringLiteral("its part \"%1\" is damaged and cannot be unpacked").arg(name);
}

} // namespace

// Only a reader over a packed part holds a libzip file handle; a reader over held bytes has none
// to close.
PartReader::~PartReader()
{
    if (m_file)
        zip_fclose(static_cast<zip_file_t*>(m_file));
}

// For held bytes, n is 0 once m_at reaches the end. For a packed part, at most the bytes still
// owed up to m_size are asked for, and a zip_fread result of 0 or less before that point counts as
// damage.
qint64 PartReader::read(char* buffer, qint64 max)
{
    if (!m_file) {
        const qint64 n = qMin(max, qint64(m_data.size()) - m_at);
        memcpy(buffer, m_data.constData() + m_at, size_t(n));
        m_at += n;
        return n;
    }
    if (m_done >= m_size) {
        // Unpacking must give exactly the size the directory claims: a part
        // that unpacks to more is refused rather than read on without end.
        char extra;
        // At the stated size, one more byte is probed. For a part of size 10 with m_done at 10, a
        // probe that yields a byte or an error returns -1, and only a clean 0 ends the part.
        const zip_int64_t n = zip_fread(static_cast<zip_file_t*>(m_file), &extra, 1);
        if (n != 0) {
            m_error = damaged(m_name);
            return -1;
        }
        return 0;
    }
    const zip_int64_t n = zip_fread(static_cast<zip_file_t*>(m_file), buffer, zip_uint64_t(qMin(max, m_size - m_done)));
    if (n <= 0) {
        m_error = damaged(m_name);
        return -1;
    }
    m_done += n;
    return n;
}

// The exact pass runs first so that an exact name wins over one differing only in letter case.
int Package::indexOf(const QString& name) const
{
    for (int i = 0; i < parts.size(); ++i)
        if (parts[i].name == name)
            return i;
    for (int i = 0; i < parts.size(); ++i)
        if (parts[i].name.compare(name, Qt::CaseInsensitive) == 0)
            return i;
    return -1;
}

// A part still packed also yields null here; contents unpacks those.
const QByteArray* Package::data(const QString& name) const
{
    const int i = indexOf(name);
    return i < 0 || parts[i].folder || parts[i].packed ? nullptr : &parts[i].data;
}

// i must be a valid index, and a packed part needs the source archive to be open. The result is
// null only when libzip cannot open the entry.
std::unique_ptr<PartReader> Package::open(int i) const
{
    std::unique_ptr<PartReader> reader(new PartReader);
    const PackagePart& part = parts[i];
    reader->m_name = part.name;
    if (!part.packed) {
        reader->m_data = part.data;
        return reader;
    }
    reader->m_size = part.size;
    reader->m_file = zip_fopen_index(source->archive, zip_uint64_t(part.sourceIndex), 0);
    if (!reader->m_file)
        return nullptr;
    return reader;
}

// The buffer is sized to the claimed size and filled until read returns 0. PartReader gives 0 only
// after exactly that many bytes and no extra one, so on success out holds exactly part.size bytes.
// On failure out is cleared and reason set.
bool Package::contents(int i, QByteArray* out, QString* reason) const
{
    const PackagePart& part = parts[i];
    if (!part.packed) {
        *out = part.data;
        return true;
    }
    std::unique_ptr<PartReader> reader = open(i);
    if (!reader) {
        *reason = damaged(part.name);
        return false;
    }
    out->resize(int(part.size));
    qint64 done = 0;
    for (;;) {
        const qint64 n = reader->read(out->data() + done, part.size - done);
        if (n < 0) {
            *reason = reader->error();
            out->clear();
            return false;
        }
        if (n == 0)
            break;
        done += n;
    }
    return true;
}

// With sourceIndex at -1 the part no longer counts as copyable, so writePackage deflates the new
// bytes instead of copying the old entry.
void Package::replace(int i, const QByteArray& data)
{
    parts[i].data = data;
    parts[i].size = data.size();
    parts[i].packed = false;
    parts[i].sourceIndex = -1;
}

// The package is emptied first, so on every failure it is left with no parts and no source.
bool readPackage(const QByteArray& bytes, Package* package, QString* reason)
{
    package->parts.clear();
    package->source.reset();
    if (isOleCompoundFile(bytes)) {
        *reason = holdsEncryptedPackage(bytes)
            ? QStringLiteral("it is protected with a password; remove the password in the spreadsheet program and save it again")
            : QStringLiteral("it is an old Excel 97-2003 workbook (.xls); save it as an .xlsx workbook");
        return false;
    }
    if (!bytes.startsWith("PK")) {
        *reason = QStringLiteral("it is not an .xlsx workbook (not a zip archive)");
        return false;
    }

    // The archive is shared, so readers and the package keep it alive between them.
    auto source = std::make_shared<SourceArchive>();
    source->bytes = bytes;
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* zs = zip_source_buffer_create(source->bytes.constData(), zip_uint64_t(source->bytes.size()), 0, &error);
    if (!zs) {
        zip_error_fini(&error);
        *reason = QStringLiteral("it cannot be opened as a zip archive");
        return false;
    }
    source->archive = zip_open_from_source(zs, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    // A source that zip_open_from_source did not take over is still the caller's to free.
    if (!source->archive) {
        zip_source_free(zs);
        *reason = QStringLiteral("it is not an .xlsx workbook (a damaged or incomplete zip archive: %1)")
                      .arg(QString::fromUtf8(zip_error_strerror(&error)));
        zip_error_fini(&error);
        return false;
    }
    zip_error_fini(&error);
    zip_t* archive = source->archive;

    const zip_int64_t count = zip_get_num_entries(archive, 0);
    // First add up what the parts claim, so that an archive claiming too much
    // is refused before anything is unpacked.
    qint64 claimed = 0;
    QVector<PackagePart> parts;
    parts.reserve(int(count));
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(archive, zip_uint64_t(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) || !(st.valid & ZIP_STAT_NAME)) {
            *reason = QStringLiteral("its zip directory is damaged");
            return false;
        }
        // The first test catches a single size over the cap before it is converted to qint64. The
        // second tests the running sum: two parts of 600 MiB against 1 GiB pass the first and fail
        // on the second.
        if (st.size > zip_uint64_t(maxUnpackedBytes) || claimed + qint64(st.size) > maxUnpackedBytes) {
            *reason = QStringLiteral("its parts claim more than 1 GiB when unpacked");
            return false;
        }
        claimed += qint64(st.size);
        PackagePart part;
        part.name = QString::fromUtf8(st.name);
        // An entry whose name ends in '/' is a folder. It is never marked packed and keeps empty
        // data.
        part.folder = part.name.endsWith(QLatin1Char('/'));
        part.size = qint64(st.size);
        part.sourceIndex = i;
        part.packed = !part.folder;
        parts.append(part);
    }
    package->parts = parts;
    package->source = source;

    // Every non-folder part is opened once, so an entry libzip cannot open fails the read now.
    // Only parts up to the threshold are then read fully and held, and the reader for a larger
    // part is simply dropped.
    for (int i = 0; i < package->parts.size(); ++i) {
        PackagePart& part = package->parts[i];
        if (part.folder)
            continue;
        // Small parts are unpacked now; large ones when they are read (a
        // sheet while it is parsed), and copied packed when saved.
        std::unique_ptr<PartReader> reader = package->open(i);
        if (!reader) {
            *reason = QStringLiteral("its part \"%1\" cannot be unpacked (%2)")
                          .arg(part.name, QString::fromUtf8(zip_strerror(archive)));
            package->parts.clear();
            package->source.reset();
            return false;
        }
        if (part.size <= packedPartThreshold) {
            QByteArray data;
            if (!package->contents(i, &data, reason)) {
                package->parts.clear();
                package->source.reset();
                return false;
            }
            part.data = data;
            part.packed = false;
        }
    }
    return true;
}

bool writePackage(const Package& package, QIODevice* device, QString* reason)
{
    zip_error_t error;
    zip_error_init(&error);
    // The new archive is written into an empty in-memory buffer source.
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (!buffer) {
        zip_error_fini(&error);
        *reason = QStringLiteral("out of memory");
        return false;
    }
    zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    if (!archive) {
        zip_source_free(buffer);
        *reason = QString::fromUtf8(zip_error_strerror(&error));
        zip_error_fini(&error);
        return false;
    }
    zip_error_fini(&error);
    // The extra reference keeps the buffer alive after zip_close, so the finished archive can
    // still be read back from it.
    zip_source_keep(buffer);

    // Discards the unfinished archive and releases the extra reference taken on the buffer.
    auto fail = [&](const QString& why) {
        zip_discard(archive);
        zip_source_free(buffer);
        *reason = why;
        return false;
    };

    for (const PackagePart& part : package.parts) {
        const QByteArray name = part.name.toUtf8();
        if (part.folder) {
            if (zip_dir_add(archive, name.constData(), ZIP_FL_ENC_UTF_8) < 0)
                return fail(QString::fromUtf8(zip_strerror(archive)));
            continue;
        }
        zip_source_t* data = nullptr;
        // Every part that still has a source index is copied with ZIP_FL_COMPRESSED, so its packed
        // bytes pass through unchanged. This includes small parts held unpacked since reading.
        const bool copy = part.sourceIndex >= 0 && package.source;
        if (copy)
            data = zip_source_zip(archive, package.source->archive, zip_uint64_t(part.sourceIndex), ZIP_FL_COMPRESSED, 0, 0);
        else
            data = zip_source_buffer(archive, part.data.constData(), zip_uint64_t(part.data.size()), 0);
        if (!data)
            return fail(QString::fromUtf8(zip_strerror(archive)));
        const zip_int64_t index = zip_file_add(archive, name.constData(), data, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            // A source that zip_file_add refused is not owned by the archive and has to be freed
            // here.
            zip_source_free(data);
            return fail(QString::fromUtf8(zip_strerror(archive)));
        }
        if (!copy)
            zip_set_file_compression(archive, zip_uint64_t(index), ZIP_CM_DEFLATE, 6);
    }
    if (zip_close(archive) != 0)
        return fail(QString::fromUtf8(zip_strerror(archive)));

    // The archive now lies in the buffer source: copy it to the device.
    bool ok = zip_source_open(buffer) == 0;
    if (ok) {
        // The archive is copied to the device in 64 KiB chunks.
        QByteArray chunk(1 << 16, Qt::Uninitialized);
        for (;;) {
            const zip_int64_t n = zip_source_read(buffer, chunk.data(), zip_uint64_t(chunk.size()));
            if (n < 0) {
                ok = false;
                *reason = QStringLiteral("the packed workbook cannot be read back");
                break;
            }
            if (n == 0)
                break;
            // Short writes are failures too (a full disk).
            qint64 written = 0;
            // Writes are retried until the chunk is done; a write of 0 or less ends the loop,
            // leaving written short of n.
            while (written < n) {
                const qint64 w = device->write(chunk.constData() + written, n - written);
                if (w <= 0)
                    break;
                written += w;
            }
            if (written != n) {
                ok = false;
                *reason = device->errorString().isEmpty() || device->errorString() == QLatin1String("Unknown error")
                    ? QStringLiteral("the disk did not take the whole file (full, or over a size limit)")
                    : device->errorString();
                break;
            }
        }
        zip_source_close(buffer);
    } else {
        *reason = QStringLiteral("the packed workbook cannot be read back");
    }
    zip_source_free(buffer);
    return ok;
}

} // namespace xlsx
