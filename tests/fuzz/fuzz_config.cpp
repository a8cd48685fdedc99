// config.ini, as the program reads it at start (the [%General] values and
// the enciphered password) and rewrites it on saving the settings.

#include "fuzzing.h"

#include "app/configfile.h"
#include "app/mainwindow.h"
#include "model/simplecrypt.h"

#include <QByteArray>
#include <QString>

REGTOOLS_FUZZ_TARGET(data, size)
{
    const QByteArray file = QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size));
    const QMap<QString, QString> read = ConfigFile::readGeneral(file);

    static SimpleCrypt* crypt = [] {
        auto* c = new SimpleCrypt(MainWindow::cipherKeyFor("clerk"));
        c->setCompressionMode(SimpleCrypt::CompressionAlways);
        c->setProtectionMode(SimpleCrypt::ProtectionHash);
        return c;
    }();
    (void)crypt->decryptToString(read.value(QStringLiteral("pwd")));

    // Saving writes back every value as read (a loadConfig then saveConfig
    // without a change), one changed value, and one that is new to the
    // file; reading the result gives each of them back.
    QList<QPair<QString, QString>> values;
    for (auto it = read.constBegin(); it != read.constEnd(); ++it)
        values.append({it.key(), it.value()});
    const QString changed = read.value(QStringLiteral("ServerCOD")) + QStringLiteral(" ;\"\\ x\\");
    values.append({QStringLiteral("ServerCOD"), changed});
    values.append({QStringLiteral("FuzzNewKey"), read.value(QStringLiteral("User")) + QStringLiteral("\\\"")});
    const QByteArray written = ConfigFile::updateGeneral(file, values);
    const QMap<QString, QString> again = ConfigFile::readGeneral(written);
    // A line that already gives a value is kept as it is; a value written
    // anew has its line breaks turned into blanks.
    QMap<QString, QString> expected;
    for (const auto& kv : values)
        expected[kv.first] = kv.second;
    for (auto it = expected.constBegin(); it != expected.constEnd(); ++it) {
        QString flat = it.value();
        flat.replace(QLatin1Char('\r'), QLatin1Char(' '));
        flat.replace(QLatin1Char('\n'), QLatin1Char(' '));
        const QString back = again.value(it.key());
        if (back != it.value() && back != flat)
            std::fprintf(stderr, "key \"%s\": saved \"%s\", read back \"%s\"\n", qPrintable(it.key()),
                         qPrintable(it.value()), qPrintable(back));
        FUZZ_CHECK(back == it.value() || back == flat);
    }
    // Saving the same values again changes nothing.
    FUZZ_CHECK(ConfigFile::updateGeneral(written, values) == written);
}
