#pragma once

#include <QString>

// Register values go into XML files that other systems read. XML 1.0 cannot
// carry every character a database column may hold (control characters other
// than tab, line feed and carriage return, lone surrogates, U+FFFE, U+FFFF),
// and Qt 5's stream writer passes them through, leaving a file that no reader
// accepts. xmlSafeText drops those characters and keeps everything else.
namespace XmlText {

bool isXmlSafe(const QString& text);
QString xmlSafeText(const QString& text);

} // namespace XmlText
