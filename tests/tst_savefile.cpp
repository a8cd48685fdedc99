// Output files under a real file-size limit: a write that the disk refuses
// half-way must fail, and the earlier file must stay as it was.
#include "model/savefile.h"
#include "support/testfiles.h"
#include "support/filesizelimit.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const QByteArray kEarlier = "the earlier file\n";

QByteArray content(int size)
{
    QByteArray bytes;
    for (int i = 0; bytes.size() < size; ++i)
        bytes += "line " + QByteArray::number(i) + "\n";
    return bytes.left(size);
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

} // namespace

class TestSaveFile : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void commitUnderSizeLimit_data();
    void commitUnderSizeLimit();
    void bytesUnderSizeLimit_data();
    void bytesUnderSizeLimit();
    void bytesTargets();

private:
    // The names in the folder besides the target: none may be left behind.
    QStringList leftovers() const;

    QTemporaryDir dir;
    QString target;
};

void TestSaveFile::init()
{
    QVERIFY(dir.isValid());
    for (const QString& name : QDir(dir.path()).entryList(QDir::Files | QDir::System | QDir::Hidden))
        QFile::remove(dir.filePath(name));
    target = dir.filePath("out.csv");
    QVERIFY(writeFile(target, kEarlier));
}

QStringList TestSaveFile::leftovers() const
{
    QStringList names = QDir(dir.path()).entryList(QDir::Files | QDir::System | QDir::Hidden);
    names.removeAll("out.csv");
    return names;
}

void TestSaveFile::commitUnderSizeLimit_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("limit");
    QTest::addColumn<bool>("unbuffered");
    // The write buffer takes writes under 16 KiB: the refusal comes only
    // when it is flushed at the end (Qt's own commit() misses that one).
    QTest::newRow("refused in the last flush") << 3000 << 1000 << false;
    QTest::newRow("refused at the first byte") << 3000 << 0 << false;
    QTest::newRow("refused a byte short") << 3000 << 2999 << false;
    // Larger: the refusal comes in a write of its own.
    QTest::newRow("refused in a write") << 100000 << 50000 << false;
    QTest::newRow("unbuffered") << 3000 << 1000 << true;
    QTest::newRow("fits exactly") << 3000 << 3000 << false;
}

void TestSaveFile::commitUnderSizeLimit()
{
    QFETCH(int, size);
    QFETCH(int, limit);
    QFETCH(bool, unbuffered);
    const QByteArray bytes = content(size);
    bool committed = false;
    QString reason;
    {
        QSaveFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly | (unbuffered ? QIODevice::Unbuffered : QIODevice::NotOpen)));
        const FileSizeLimit limited{rlim_t(limit)};
        QVERIFY(limited.ok());
        // Small writes, as a text writer makes them; their results are not
        // looked at here, only what the commit says.
        for (int at = 0; at < bytes.size(); at += 100)
            file.write(bytes.mid(at, 100));
        committed = commitSaveFile(file);
        reason = file.errorString();
    }
    if (limit >= size) {
        QVERIFY(committed);
        QCOMPARE(fileBytes(target), bytes);
    } else {
        QVERIFY(!committed);
        // Unbuffered, the refused write itself said why; commit() has
        // nothing more to say then.
        if (!unbuffered)
            QCOMPARE(reason, QString::fromLocal8Bit(strerror(EFBIG)));
        QCOMPARE(fileBytes(target), kEarlier);
    }
    QCOMPARE(leftovers(), QStringList());
}

void TestSaveFile::bytesUnderSizeLimit_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("limit");
    QTest::newRow("refused half-way") << 3000 << 1000;
    QTest::newRow("refused at the first byte") << 3000 << 0;
    QTest::newRow("fits exactly") << 3000 << 3000;
}

void TestSaveFile::bytesUnderSizeLimit()
{
    QFETCH(int, size);
    QFETCH(int, limit);
    const QByteArray bytes = content(size);
    QString error;
    bool saved = false;
    {
        const FileSizeLimit limited{rlim_t(limit)};
        QVERIFY(limited.ok());
        saved = saveFileBytes(QFile::encodeName(target), bytes, &error);
    }
    QCOMPARE(saved, limit >= size);
    QCOMPARE(fileBytes(target), saved ? bytes : kEarlier);
    if (!saved)
        QCOMPARE(error, QString::fromLocal8Bit(strerror(EFBIG)));
    QCOMPARE(leftovers(), QStringList());
}

// What the bytes name: a new file, an earlier one (its permissions kept), a
// name that is not UTF-8, a device and a link (written in place, not
// replaced), a missing folder (refused with the reason).
void TestSaveFile::bytesTargets()
{
    const QByteArray folder = QFile::encodeName(dir.path());
    QString error;

    const QByteArray fresh = folder + "/fresh.txt";
    QVERIFY(saveFileBytes(fresh, "new\n", &error));
    QCOMPARE(fileBytes(QFile::decodeName(fresh)), QByteArray("new\n"));
    struct stat st;
    QVERIFY(::stat(fresh.constData(), &st) == 0);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    QCOMPARE(int(st.st_mode & 0777), int(0666 & ~mask));

    QVERIFY(::chmod(QFile::encodeName(target).constData(), 0640) == 0);
    QVERIFY(saveFileBytes(QFile::encodeName(target), "replaced\n", &error));
    QCOMPARE(fileBytes(target), QByteArray("replaced\n"));
    QVERIFY(::stat(QFile::encodeName(target).constData(), &st) == 0);
    QCOMPARE(int(st.st_mode & 0777), 0640);

    const QByteArray raw = folder + "/r\xff.txt";
    QVERIFY(saveFileBytes(raw, "raw\n", &error));
    QVERIFY(::access(raw.constData(), F_OK) == 0);
    QVERIFY(::unlink(raw.constData()) == 0); // QDir cannot name it

    // /dev/null stays the device (a rename would put a plain file there).
    QVERIFY(saveFileBytes("/dev/null", "gone\n", &error));
    QVERIFY(::stat("/dev/null", &st) == 0);
    QVERIFY(S_ISCHR(st.st_mode));

    const QByteArray link = folder + "/link.txt";
    QVERIFY(::symlink("fresh.txt", link.constData()) == 0);
    QVERIFY(saveFileBytes(link, "through\n", &error));
    QVERIFY(::lstat(link.constData(), &st) == 0);
    QVERIFY(S_ISLNK(st.st_mode));
    QCOMPARE(fileBytes(QFile::decodeName(fresh)), QByteArray("through\n"));

    QVERIFY(!saveFileBytes(folder + "/no-such-folder/x.txt", "x", &error));
    QCOMPARE(error, QString::fromLocal8Bit(strerror(ENOENT)));
}

QTEST_MAIN(TestSaveFile)
#include "tst_savefile.moc"
