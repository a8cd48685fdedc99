#include "model/xmltext.h"

#include <QTextCodec>

namespace XmlText {

namespace {

// True for a UTF-16 unit at i that XML 1.0 can carry; a surrogate counts only
// as half of a well-formed pair.
bool allowedAt(const QString& text, int i)
{
    const ushort c = text.at(i).unicode();
    if (c < 0x20)
        return c == 0x09 || c == 0x0A || c == 0x0D;
    if (c == 0xFFFE || c == 0xFFFF)
        return false;
    if (QChar::isHighSurrogate(c))
        return i + 1 < text.size() && text.at(i + 1).isLowSurrogate();
    if (QChar::isLowSurrogate(c))
        return i > 0 && text.at(i - 1).isHighSurrogate();
    return true;
}

// The codec QXmlStreamReader starts with before it has read a declaration:
// UTF-32 or UTF-16 when a byte-order mark or the first character "<" in
// either shows it, else UTF-8.
QTextCodec* startCodec(const QByteArray& bytes)
{
    int mib = 106; // UTF-8
    if (bytes.size() >= 4) {
        const auto b = [&bytes](int i) { return uchar(bytes.at(i)); };
        if ((b(0) == 0 && b(1) == 0 && b(2) == 0xFE && b(3) == 0xFF)
            || (b(0) == 0xFF && b(1) == 0xFE && b(2) == 0 && b(3) == 0))
            mib = 1017; // UTF-32 with a byte-order mark
        else if (b(0) == 0x3C && b(1) == 0 && b(2) == 0 && b(3) == 0)
            mib = 1019; // UTF-32LE
        else if (b(0) == 0 && b(1) == 0 && b(2) == 0 && b(3) == 0x3C)
            mib = 1018; // UTF-32BE
        else if ((b(0) == 0xFE && b(1) == 0xFF) || (b(0) == 0xFF && b(1) == 0xFE))
            mib = 1015; // UTF-16 with a byte-order mark
        else if (b(0) == 0x3C && b(1) == 0)
            mib = 1014; // UTF-16LE
        else if (b(0) == 0 && b(1) == 0x3C)
            mib = 1013; // UTF-16BE
    }
    return QTextCodec::codecForMib(mib);
}

// The first character of text that stands for a byte the code page leaves
// undefined, or -1. Qt's Windows code pages (and TIS-620, which also serves
// as windows-874) turn such a byte into a character all the same: most into
// the C1 control of the same number (windows-1251's 0x98 into U+0098), a few
// into a character of their own (windows-1253's 0xAA into U+00AA, TIS-620's
// 0xDB-0xDE and 0xFC-0xFF into private-use characters). None of these pages
// holds a C1 control, so the character can only have come from such a byte.
// Other encodings either hold the C1 controls (the ISO 8859 pages, the
// Unicode forms) or refuse what they lack with U+FFFD.
int firstUndefined(const QTextCodec* codec, const QString& text)
{
    const int mib = codec->mibEnum();
    if (mib < 2250 || mib > 2259) // windows-1250 ... windows-1258, TIS-620
        return -1;
    for (int i = 0; i < text.size(); ++i) {
        const ushort c = text.at(i).unicode();
        if ((c >= 0x80 && c <= 0x9F) || (mib == 2253 && c == 0xAA) || (mib == 2259 && c >= 0xF8C1 && c <= 0xF8C8))
            return i;
    }
    return -1;
}

// Line and column (from 1) of the unit at index in the decoded text; CR LF,
// CR and LF each end a line.
void place(const QString& text, int index, TextFault* fault)
{
    qint64 line = 1;
    int lineStart = 0;
    for (int i = 0; i < index; ++i) {
        const QChar c = text.at(i);
        const bool crAlone = c == QLatin1Char('\r') && (i + 1 >= text.size() || text.at(i + 1) != QLatin1Char('\n'));
        if (c == QLatin1Char('\n') || crAlone) {
            ++line;
            lineStart = i + 1;
        }
    }
    fault->line = line;
    fault->column = index - lineStart + 1;
}

} // namespace

int firstUnsafe(const QString& text)
{
    for (int i = 0; i < text.size(); ++i)
        if (!allowedAt(text, i))
            return i;
    return -1;
}

bool isXmlSafe(const QString& text) { return firstUnsafe(text) < 0; }

QString codePoint(QChar c)
{
    return QStringLiteral("U+") + QString::number(c.unicode(), 16).toUpper().rightJustified(4, QLatin1Char('0'));
}

QString xmlSafeText(const QString& text)
{
    if (isXmlSafe(text))
        return text;
    QString out;
    out.reserve(text.size());
    for (int i = 0; i < text.size(); ++i)
        if (allowedAt(text, i))
            out.append(text.at(i));
    return out;
}

bool decodesAsXmlText(const QByteArray& bytes, const QString& declaredEncoding, TextFault* fault)
{
    QTextCodec* codec = declaredEncoding.isEmpty() ? startCodec(bytes)
                                                   : QTextCodec::codecForName(declaredEncoding.toLatin1());
    if (!codec)
        return true;
    QTextCodec::ConverterState state;
    const QString text = codec->toUnicode(bytes.constData(), bytes.size(), &state);

    int at = -1;
    QString reason;
    const QString notValid = QStringLiteral("bytes that are not valid %1").arg(QString::fromLatin1(codec->name()));
    // Only an encoding that can hold U+FFFD can have it in the text; in any
    // other it stands for bytes the codec could not read.
    const int replaced = codec->canEncode(QChar(QChar::ReplacementCharacter))
                             ? -1
                             : text.indexOf(QChar(QChar::ReplacementCharacter));
    const int undefined = firstUndefined(codec, text);
    if (state.invalidChars > 0 || replaced >= 0 || undefined >= 0) {
        at = replaced >= 0 ? replaced : text.indexOf(QChar(QChar::ReplacementCharacter));
        if (undefined >= 0 && (at < 0 || undefined < at))
            at = undefined;
        if (at < 0)
            at = text.size();
        reason = notValid;
    } else if (state.remainingChars > 0) {
        at = text.size();
        reason = notValid + QStringLiteral(" (the file ends inside a character)");
    } else if ((at = firstUnsafe(text)) >= 0) {
        reason = QStringLiteral("character %1, which XML does not allow").arg(codePoint(text.at(at)));
    } else {
        return true;
    }
    if (fault) {
        fault->reason = reason;
        place(text, at, fault);
    }
    return false;
}

} // namespace XmlText
