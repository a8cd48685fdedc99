#pragma once

#include <QByteArray>
#include <QString>

// Register values go into XML files that other systems read. XML 1.0 cannot
// carry every character a database column may hold (control characters other
// than tab, line feed and carriage return, lone surrogates, U+FFFE, U+FFFF),
// and Qt 5's stream writer passes them through, leaving a file that no reader
// accepts. xmlSafeText drops those characters and keeps everything else.
namespace XmlText {

bool isXmlSafe(const QString& text);
QString xmlSafeText(const QString& text);

// The index of the first UTF-16 unit of text that XML 1.0 cannot carry, or
// -1 when there is none.
int firstUnsafe(const QString& text);

// "U+0001": a UTF-16 unit as messages name it.
QString codePoint(QChar c);

// Where a file stops being text of its encoding, and why; line and column
// count from 1.
struct TextFault {
    QString reason;
    qint64 line = 0;
    qint64 column = 0;
};

// What QXmlStreamReader lets through when it reads XML from bytes. It
// decodes them with the encoding the declaration names (declaredEncoding,
// as the reader reports it), else the one a byte-order mark or the first
// bytes show (UTF-16, UTF-32), else UTF-8, as the reader does; then it finds
// bytes that the codec replaced without a word (a U+FFFD from an encoding
// that has no such character: Windows-1251, Shift_JIS, US-ASCII, ...) or
// read as a character although the code page leaves them undefined
// (windows-1251's 0x98), a character cut off at the end, and characters
// that XML 1.0 does not allow (a lone surrogate from UTF-16). A U+FFFD that the file itself holds in
// UTF-8 or UTF-16 is text like any other. False, with the first fault, when
// there is one; an encoding that Qt does not know is left to the reader.
bool decodesAsXmlText(const QByteArray& bytes, const QString& declaredEncoding, TextFault* fault = nullptr);

} // namespace XmlText
