/*
 * Encrypts and decrypts short byte strings in the XOR-chain format described with the class.
 * Encryption may compress the data, then puts a checksum or SHA-1 hash of the payload and one
 * random byte in front. It chains the block through the eight key bytes and prefixes version and
 * flags. Decryption undoes these steps in reverse and checks the integrity value before
 * decompressing. Both directions need a key from the keyed constructor or setKey; the QString
 * overloads add UTF-8 and base64.
 */
#include "model/simplecrypt.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QDateTime>
#include <QtDebug>

#include <atomic>
#include <cstdlib>

namespace {

constexpr char kVersion = 0x03;
constexpr char kFlagCompressed = 0x01;
constexpr char kFlagChecksum = 0x02;
constexpr char kFlagHash = 0x04;

// Shared by every SimpleCrypt; -1 means randomByte draws from std::rand.
std::atomic<int> fixedRandomByte{-1};

void seedRandom()
{
    // Only the low 16 bits of the millisecond clock seed the generator, and every construction
    // reseeds it.
    std::srand(uint(QDateTime::currentMSecsSinceEpoch() & 0xFFFF));
}

char randomByte()
{
    const int fixed = fixedRandomByte.load();
    if (fixed >= 0)
        return char(fixed & 0xFF);
    return char(std::rand() & 0xFF);
}

QByteArray checksumBytes(const QByteArray& payload)
{
    QByteArray out;
    QDataStream s(&out, QIODevice::WriteOnly); // big-endian by default
    // qChecksum yields a quint16, which the stream writes as two bytes, high byte first;
    // decryptToByteArray reads them back in that order.
    s << qChecksum(payload.constData(), uint(payload.size()));
    return out;
}

} // namespace

SimpleCrypt::SimpleCrypt()
{
    seedRandom();
}

SimpleCrypt::SimpleCrypt(quint64 k)
    : key(k)
{
    seedRandom();
    splitKey();
}

void SimpleCrypt::setKey(quint64 k)
{
    key = k;
    splitKey();
}

void SimpleCrypt::splitKey()
{
    keyParts.clear();
    keyParts.resize(8);
    // Key byte j is bits 8j..8j+7, low byte first: key 0x0102030405060708 gives keyParts[0] = 0x08
    // and keyParts[7] = 0x01. setKey(0) still fills eight bytes, so hasKey becomes true.
    for (int j = 0; j < 8; ++j)
        keyParts[j] = char((key >> (8 * j)) & 0xFF);
}

void SimpleCrypt::setFixedRandomByte(int value) { fixedRandomByte.store(value); }

QByteArray SimpleCrypt::encryptToByteArray(const QString& plainText)
{
    return encryptToByteArray(plainText.toUtf8());
}

QByteArray SimpleCrypt::encryptToByteArray(QByteArray plain)
{
    // keyParts is empty only while no key has been set, as after the default constructor.
    if (keyParts.isEmpty()) {
        qWarning() << "No key set.";
        lastError = ErrorNoKeySet;
        return QByteArray();
    }

    QByteArray payload = plain;
    char flags = 0;

    // CompressionAlways marks the data compressed even when qCompress makes it larger;
    // CompressionAuto keeps the compressed form only when strictly smaller.
    if (compressionMode == CompressionAlways) {
        payload = qCompress(payload, 9);
        flags |= kFlagCompressed;
    } else if (compressionMode == CompressionAuto) {
        QByteArray compressed = qCompress(payload, 9);
        if (compressed.size() < payload.size()) {
            payload = compressed;
            flags |= kFlagCompressed;
        }
    }

    QByteArray integrity;
    if (protectionMode == ProtectionChecksum) {
        flags |= kFlagChecksum;
        // The integrity value covers the payload after compression, so decryption checks it before
        // qUncompress.
        integrity = checksumBytes(payload);
    } else if (protectionMode == ProtectionHash) {
        flags |= kFlagHash;
        integrity = QCryptographicHash::hash(payload, QCryptographicHash::Sha1);
    }

    QByteArray block;
    block.reserve(1 + integrity.size() + payload.size());
    block.append(randomByte());
    block.append(integrity);
    block.append(payload);

    char last = 0;
    // Each output byte feeds the next: c0 = p0 ^ k0, c1 = p1 ^ k1 ^ c0. With the random byte
    // first, a different p0 changes c0 and through it every later byte, so one text encrypts
    // differently from one call to the next.
    for (int i = 0; i < block.size(); ++i) {
        block[i] = char(block.at(i) ^ keyParts.at(i % 8) ^ last);
        last = block.at(i);
    }

    QByteArray result;
    result.reserve(2 + block.size());
    result.append(kVersion);
    result.append(flags);
    result.append(block);
    lastError = ErrorNoError;
    return result;
}

QString SimpleCrypt::encryptToString(const QString& plainText)
{
    return encryptToString(plainText.toUtf8());
}

QString SimpleCrypt::encryptToString(QByteArray plain)
{
    const QByteArray cipher = encryptToByteArray(plain);
    return QString::fromLatin1(cipher.toBase64());
}

QString SimpleCrypt::decryptToString(const QString& cipherText)
{
    return QString::fromUtf8(decryptToByteArray(cipherText));
}

// Takes raw cipher bytes, not base64, unlike the QString overload.
QString SimpleCrypt::decryptToString(QByteArray cipher)
{
    return QString::fromUtf8(decryptToByteArray(cipher));
}

QByteArray SimpleCrypt::decryptToByteArray(const QString& cipherText)
{
    return decryptToByteArray(QByteArray::fromBase64(cipherText.toLatin1()));
}

QByteArray SimpleCrypt::decryptToByteArray(QByteArray cipher)
{
    if (keyParts.isEmpty()) {
        qWarning() << "No key set.";
        lastError = ErrorNoKeySet;
        return QByteArray();
    }
    // Every encryption yields the two header bytes plus at least the random byte, so two bytes or
    // fewer cannot be a cipher text.
    if (cipher.size() <= 2)
        return QByteArray();

    if (cipher.at(0) != kVersion) {
        lastError = ErrorUnknownVersion;
        qWarning() << "Invalid version or not a cyphertext.";
        return QByteArray();
    }

    const char flags = cipher.at(1);
    QByteArray block = cipher.mid(2);

    char last = 0;
    for (int i = 0; i < block.size(); ++i) {
        const char c = block.at(i);
        block[i] = char(c ^ keyParts.at(i % 8) ^ last);
        // last takes the cipher byte before decoding, because the encoder chains on its output
        // bytes.
        last = c;
    }
    block.remove(0, 1); // the random byte

    bool ok = true;
    // The checksum flag is tested first, so if both flags were set only the checksum would be
    // checked; a block too short to hold the value fails.
    if (flags & kFlagChecksum) {
        if (block.size() < 2) {
            ok = false;
        } else {
            const quint16 stored = quint16((quint8(block.at(0)) << 8) | quint8(block.at(1)));
            block.remove(0, 2);
            ok = stored == qChecksum(block.constData(), uint(block.size()));
        }
    } else if (flags & kFlagHash) {
        if (block.size() < 20) {
            ok = false;
        } else {
            const QByteArray stored = block.left(20);
            block.remove(0, 20);
            ok = stored == QCryptographicHash::hash(block, QCryptographicHash::Sha1);
        }
    }
    if (!ok) {
        lastError = ErrorIntegrityFailed;
        return QByteArray();
    }

    // Decompression runs only after the integrity check has passed.
    if (flags & kFlagCompressed)
        block = qUncompress(block);

    lastError = ErrorNoError;
    return block;
}
