#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>
#include <QtGlobal>

// A small symmetric cipher for short texts. It keeps the database password in
// config.ini unreadable at a glance; it is not meant to resist a determined
// attacker who can read the program.
//
// Cipher text: a version byte (0x03), a flags byte (0x01 compressed, 0x02
// 16-bit checksum, 0x04 SHA-1 hash) and the encrypted block. The plain block
// is one random byte, the integrity value (if any) and the payload (the data,
// or qCompress(data, 9)); it is run through an XOR chain with the key's eight
// bytes: c[i] = p[i] ^ k[i % 8] ^ c[i-1], c[-1] = 0. The text form is base64.
class SimpleCrypt
{
public:
    enum CompressionMode { CompressionAuto = 0, CompressionAlways = 1, CompressionNever = 2 };
    enum IntegrityProtectionMode { ProtectionNone = 0, ProtectionChecksum = 1, ProtectionHash = 2 };
    enum Error { ErrorNoError = 0, ErrorNoKeySet = 1, ErrorUnknownVersion = 2, ErrorIntegrityFailed = 3 };

    SimpleCrypt();
    explicit SimpleCrypt(quint64 key);

    void setKey(quint64 key);
    bool hasKey() const { return !keyParts.isEmpty(); }

    void setCompressionMode(int mode) { compressionMode = mode; }
    int getCompressionMode() const { return compressionMode; }
    void setProtectionMode(int mode) { protectionMode = mode; }
    int getProtectionMode() const { return protectionMode; }
    int getLastError() const { return lastError; }

    QString encryptToString(const QString& plainText);
    QString encryptToString(QByteArray plain);
    QByteArray encryptToByteArray(const QString& plainText);
    QByteArray encryptToByteArray(QByteArray plain);

    QString decryptToString(const QString& cipherText);
    QString decryptToString(QByteArray cipher);
    QByteArray decryptToByteArray(const QString& cipherText);
    QByteArray decryptToByteArray(QByteArray cipher);

    // Test seam: a value 0..255 makes every encryption use that random byte;
    // -1 (the default) returns to the C library's generator.
    static void setFixedRandomByte(int value);

private:
    void splitKey();

    quint64 key = 0;
    QVector<char> keyParts;
    int compressionMode = CompressionAuto;
    int protectionMode = ProtectionChecksum;
    int lastError = ErrorNoError;
};
