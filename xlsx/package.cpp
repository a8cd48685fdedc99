#include "xlsx/package.h"

#include <QIODevice>

#include <zip.h>

#include <memory>

namespace xlsx {

namespace {

struct ZipCloser
{
    void operator()(zip_t* z) const { zip_discard(z); }
};

struct FileCloser
{
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

bool isOleCompoundFile(const QByteArray& bytes)
{
    static const char magic[] = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
    return bytes.startsWith(QByteArray(magic, 8));
}

bool holdsEncryptedPackage(const QByteArray& bytes)
{
    // A password-protected .xlsx is an OLE compound file whose directory holds
    // a stream named "EncryptedPackage" (names are UTF-16LE there).
    const QString name = QStringLiteral("EncryptedPackage");
    QByteArray utf16;
    for (QChar c : name) {
        utf16 += char(c.unicode());
        utf16 += '\0';
    }
    return bytes.contains(utf16);
}

} // namespace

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

const QByteArray* Package::data(const QString& name) const
{
    const int i = indexOf(name);
    return i < 0 || parts[i].folder ? nullptr : &parts[i].data;
}

bool readPackage(const QByteArray& bytes, Package* package, QString* reason)
{
    package->parts.clear();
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

    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.constData(), zip_uint64_t(bytes.size()), 0, &error);
    if (!source) {
        zip_error_fini(&error);
        *reason = QStringLiteral("it cannot be opened as a zip archive");
        return false;
    }
    std::unique_ptr<zip_t, ZipCloser> archive(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
    if (!archive) {
        zip_source_free(source);
        *reason = QStringLiteral("it is not an .xlsx workbook (a damaged or incomplete zip archive: %1)")
                      .arg(QString::fromUtf8(zip_error_strerror(&error)));
        zip_error_fini(&error);
        return false;
    }
    zip_error_fini(&error);

    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    // First add up what the parts claim, so that an archive claiming too much
    // is refused before anything is unpacked.
    qint64 claimed = 0;
    QVector<zip_uint64_t> sizes(int(count), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(archive.get(), zip_uint64_t(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
            *reason = QStringLiteral("its zip directory is damaged");
            return false;
        }
        if (st.size > zip_uint64_t(maxUnpackedBytes) || claimed + qint64(st.size) > maxUnpackedBytes) {
            *reason = QStringLiteral("its parts claim more than 1 GiB when unpacked");
            return false;
        }
        claimed += qint64(st.size);
        sizes[int(i)] = st.size;
    }

    package->parts.reserve(int(count));
    for (zip_int64_t i = 0; i < count; ++i) {
        PackagePart part;
        const char* rawName = zip_get_name(archive.get(), zip_uint64_t(i), ZIP_FL_ENC_GUESS);
        if (!rawName) {
            *reason = QStringLiteral("its zip directory is damaged");
            package->parts.clear();
            return false;
        }
        part.name = QString::fromUtf8(rawName);
        part.folder = part.name.endsWith(QLatin1Char('/'));
        if (!part.folder) {
            std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(archive.get(), zip_uint64_t(i), 0));
            if (!file) {
                *reason = QStringLiteral("its part \"%1\" cannot be unpacked (%2)")
                              .arg(part.name, QString::fromUtf8(zip_strerror(archive.get())));
                package->parts.clear();
                return false;
            }
            const zip_uint64_t size = sizes[int(i)];
            part.data.resize(int(size));
            zip_uint64_t done = 0;
            while (done < size) {
                const zip_int64_t n = zip_fread(file.get(), part.data.data() + done, size - done);
                if (n <= 0)
                    break;
                done += zip_uint64_t(n);
            }
            char extra;
            // Unpacking must give exactly the size the directory claims: a part
            // that unpacks to more is refused rather than read on without end.
            if (done != size || zip_fread(file.get(), &extra, 1) != 0) {
                *reason = QStringLiteral("its part \"%1\" is damaged and cannot be unpacked").arg(part.name);
                package->parts.clear();
                return false;
            }
        }
        package->parts.append(std::move(part));
    }
    return true;
}

bool writePackage(const Package& package, QIODevice* device, QString* reason)
{
    zip_error_t error;
    zip_error_init(&error);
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
    zip_source_keep(buffer);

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
        zip_source_t* data = zip_source_buffer(archive, part.data.constData(), zip_uint64_t(part.data.size()), 0);
        if (!data)
            return fail(QString::fromUtf8(zip_strerror(archive)));
        const zip_int64_t index = zip_file_add(archive, name.constData(), data, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(data);
            return fail(QString::fromUtf8(zip_strerror(archive)));
        }
        zip_set_file_compression(archive, zip_uint64_t(index), ZIP_CM_DEFLATE, 6);
    }
    if (zip_close(archive) != 0)
        return fail(QString::fromUtf8(zip_strerror(archive)));

    // The archive now lies in the buffer source: copy it to the device.
    bool ok = zip_source_open(buffer) == 0;
    if (ok) {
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
            if (device->write(chunk.constData(), n) != n) {
                ok = false;
                *reason = device->errorString();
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
