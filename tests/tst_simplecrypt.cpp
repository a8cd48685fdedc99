#include "app/mainwindow.h"
#include "model/simplecrypt.h"

#include <QtTest>

// Cipher texts made by an independent implementation of the format (Debian's
// Python: zlib level 9, SHA-1, CRC-16/X.25, the XOR chain), so that a change
// of the stored pwd format shows here.
namespace {
const char* const kClerkPassword = "Пароль;1}";
const char* const kClerkCipher = "AwVB8VwmTaR70hq3du2gy87JnLMUg1ZWVlZCOOJZaZZU0kJNWqzxKVTlOeFRR0cT8PlC"; // random byte 0x5A
const char* const kAbcCipher = "AwL+rSPLzug="; // key 0x0123456789ABCDEF, modes 0/1, random byte 0x11

SimpleCrypt windowCipher(quint64 key)
{
    SimpleCrypt c(key);
    c.setCompressionMode(SimpleCrypt::CompressionAlways);
    c.setProtectionMode(SimpleCrypt::ProtectionHash);
    return c;
}
} // namespace

class TestSimpleCrypt : public QObject
{
    Q_OBJECT

private slots:
    void cleanup() { SimpleCrypt::setFixedRandomByte(-1); }

    void keyFromUserName_data()
    {
        QTest::addColumn<QByteArray>("user");
        QTest::addColumn<quint64>("key");
        QTest::newRow("empty") << QByteArray() << quint64(0);
        QTest::newRow("ab") << QByteArray("ab") << quint64(97 + 0 + 98 + 1);
        QTest::newRow("clerk") << QByteArray("clerk") << quint64(539);
        // Bytes count as signed: "é" is 0xC3 0xA9, so -61 + 0 - 87 + 1.
        QTest::newRow("non-ASCII goes negative") << QByteArray("\xC3\xA9") << quint64(0) - 147;
    }

    void keyFromUserName()
    {
        QFETCH(QByteArray, user);
        QFETCH(quint64, key);
        QCOMPARE(MainWindow::cipherKeyFor(user.toStdString()), key);
    }

    void fixedVectors()
    {
        SimpleCrypt::setFixedRandomByte(0x5A);
        SimpleCrypt clerk = windowCipher(MainWindow::cipherKeyFor("clerk"));
        QCOMPARE(clerk.encryptToString(QByteArray(kClerkPassword)), QString::fromLatin1(kClerkCipher));
        QCOMPARE(clerk.decryptToString(QString::fromLatin1(kClerkCipher)), QString::fromUtf8(kClerkPassword));

        SimpleCrypt::setFixedRandomByte(0x11);
        SimpleCrypt plain(Q_UINT64_C(0x0123456789ABCDEF));
        QCOMPARE(plain.encryptToString(QStringLiteral("abc")), QString::fromLatin1(kAbcCipher));
        QCOMPARE(plain.decryptToString(QString::fromLatin1(kAbcCipher)), QStringLiteral("abc"));
        QCOMPARE(plain.getLastError(), int(SimpleCrypt::ErrorNoError));
    }

    // The random byte changes the whole cipher text; both decipher.
    void randomByteChangesEverything()
    {
        SimpleCrypt c = windowCipher(MainWindow::cipherKeyFor("clerk"));
        SimpleCrypt::setFixedRandomByte(1);
        const QByteArray a = c.encryptToByteArray(QByteArray("secret"));
        SimpleCrypt::setFixedRandomByte(2);
        const QByteArray b = c.encryptToByteArray(QByteArray("secret"));
        QCOMPARE(a.left(2), QByteArray("\x03\x05"));
        QCOMPARE(b.left(2), QByteArray("\x03\x05"));
        for (int i = 2; i < a.size(); ++i)
            QVERIFY2(a.at(i) != b.at(i), qPrintable(QStringLiteral("byte %1 unchanged").arg(i)));
        QCOMPARE(c.decryptToString(a), QStringLiteral("secret"));
        QCOMPARE(c.decryptToString(b), QStringLiteral("secret"));

        SimpleCrypt::setFixedRandomByte(-1); // the C library's generator
        QCOMPARE(c.decryptToString(c.encryptToString(QStringLiteral("Ключ"))), QStringLiteral("Ключ"));
    }

    void roundTripEveryMode()
    {
        const QByteArray shortText("pw");
        const QByteArray longText = QByteArray("Иванов Иван Иванович;").repeated(20);
        for (int comp = 0; comp <= 2; ++comp)
            for (int prot = 0; prot <= 2; ++prot)
                for (const QByteArray& text : {shortText, longText, QByteArray()}) {
                    SimpleCrypt c(0);
                    c.setCompressionMode(comp);
                    c.setProtectionMode(prot);
                    const QByteArray cipher = c.encryptToByteArray(text);
                    const char flags = cipher.at(1);
                    QCOMPARE(bool(flags & 0x02), prot == 1);
                    QCOMPARE(bool(flags & 0x04), prot == 2);
                    // Auto compression only where it makes the data smaller.
                    const bool compressed = comp == 1 || (comp == 0 && text.size() > 100);
                    QCOMPARE(bool(flags & 0x01), compressed);
                    QCOMPARE(c.decryptToByteArray(cipher), text);
                }
    }

    // Every failure row, both directions where it applies.
    void failures()
    {
        SimpleCrypt noKey;
        QTest::ignoreMessage(QtWarningMsg, "No key set.");
        QVERIFY(noKey.encryptToByteArray(QByteArray("x")).isEmpty());
        QCOMPARE(noKey.getLastError(), int(SimpleCrypt::ErrorNoKeySet));
        QTest::ignoreMessage(QtWarningMsg, "No key set.");
        QVERIFY(noKey.decryptToString(QString::fromLatin1(kClerkCipher)).isEmpty());
        QCOMPARE(noKey.getLastError(), int(SimpleCrypt::ErrorNoKeySet));

        SimpleCrypt c = windowCipher(MainWindow::cipherKeyFor("clerk"));
        // Too short: empty, no warning, and the last error stays as it was.
        QTest::ignoreMessage(QtWarningMsg, "Invalid version or not a cyphertext.");
        QVERIFY(c.decryptToByteArray(QByteArray("\x02\x05\x00\x00", 4)).isEmpty());
        QCOMPARE(c.getLastError(), int(SimpleCrypt::ErrorUnknownVersion));
        QVERIFY(c.decryptToString(QStringLiteral("AwU=")).isEmpty()); // 0x03 0x05
        QVERIFY(c.decryptToByteArray(QByteArray()).isEmpty());
        QCOMPARE(c.getLastError(), int(SimpleCrypt::ErrorUnknownVersion));

        // Another user's key: version and flags read fine, the hash fails.
        SimpleCrypt other = windowCipher(MainWindow::cipherKeyFor("clerk2"));
        QVERIFY(other.decryptToString(QString::fromLatin1(kClerkCipher)).isEmpty());
        QCOMPARE(other.getLastError(), int(SimpleCrypt::ErrorIntegrityFailed));

        // A damaged byte fails the check.
        QByteArray damaged = QByteArray::fromBase64(kClerkCipher);
        damaged[damaged.size() - 1] = char(damaged.at(damaged.size() - 1) ^ 0x01);
        QVERIFY(c.decryptToByteArray(damaged).isEmpty());
        QCOMPARE(c.getLastError(), int(SimpleCrypt::ErrorIntegrityFailed));

        // Blocks too short for their integrity value.
        SimpleCrypt zero(0);
        QVERIFY(zero.decryptToByteArray(QByteArray("\x03\x02\x00\x00", 4)).isEmpty()); // 1 byte after the random one
        QCOMPARE(zero.getLastError(), int(SimpleCrypt::ErrorIntegrityFailed));
        QVERIFY(zero.decryptToByteArray(QByteArray("\x03\x04", 2) + QByteArray(20, '\0')).isEmpty()); // 19 bytes
        QCOMPARE(zero.getLastError(), int(SimpleCrypt::ErrorIntegrityFailed));
    }

    // With both integrity flags only the checksum is checked.
    void checksumWinsOverHash()
    {
        SimpleCrypt::setFixedRandomByte(0x11);
        SimpleCrypt c(Q_UINT64_C(0x0123456789ABCDEF));
        QByteArray cipher = QByteArray::fromBase64(kAbcCipher);
        cipher[1] = 0x06;
        QCOMPARE(c.decryptToByteArray(cipher), QByteArray("abc"));
        QCOMPARE(c.getLastError(), int(SimpleCrypt::ErrorNoError));
    }

    // An empty user name gives key 0, which still enciphers and deciphers.
    void emptyUserName()
    {
        SimpleCrypt c = windowCipher(MainWindow::cipherKeyFor(std::string()));
        QVERIFY(c.hasKey());
        const QString cipher = c.encryptToString(QByteArray("p@ss"));
        QVERIFY(!cipher.isEmpty());
        QCOMPARE(c.decryptToString(cipher), QStringLiteral("p@ss"));
    }
};

QTEST_GUILESS_MAIN(TestSimpleCrypt)
#include "tst_simplecrypt.moc"
