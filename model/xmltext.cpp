#include "model/xmltext.h"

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

} // namespace

bool isXmlSafe(const QString& text)
{
    for (int i = 0; i < text.size(); ++i)
        if (!allowedAt(text, i))
            return false;
    return true;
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

} // namespace XmlText
