/*
 * A pull tokenizer for UTF-8 XML, reading either a block held in memory or a buffer refilled from
 * a Source callback. next() drives scan(), which reads one token at m_p; when the buffer ends
 * inside a token, scan() returns NeedMore, and next() refills (moving the unread part to the
 * front, doubling the buffer when one token fills it) and tries again. A stack of open element
 * names checks that end tags match and that there is a single root. A self-closing tag gives a
 * StartElement followed by a pending EndElement. Text, comments and processing instructions all
 * come back as Text. Any error discards the buffer and returns Unsupported. The views into the
 * buffer stay valid only until the next call, which may move it.
 */
#include "xlsx/fastxml.h"

#include <cstring>

namespace xlsx {

namespace {

// Only the four XML white-space characters count; a form feed or vertical tab is not a blank.
inline bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Any byte of 0x80 or above counts, so UTF-8 names pass through without decoding. Nothing checks
// what the first character of a name is.
inline bool isNameChar(char c)
{
    const unsigned char u = static_cast<unsigned char>(c);
    return u >= 0x80 || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '_'
        || c == ':' || c == '-' || c == '.';
}

// Drops everything up to the first colon: "x:row" gives "row", and "row" stays as it is.
inline std::string_view localPart(std::string_view qualified)
{
    const size_t colon = qualified.find(':');
    return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

// Callers pass only code points up to 0x10FFFF that are not surrogates. For example, 0xE9 becomes
// 0xC3 (0xC0 | 3) followed by 0xA9 (0x80 | 0x29).
void appendUtf8(std::string* out, unsigned code)
{
    if (code < 0x80) {
        out->push_back(char(code));
    } else if (code < 0x800) {
        out->push_back(char(0xC0 | (code >> 6)));
        out->push_back(char(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out->push_back(char(0xE0 | (code >> 12)));
        out->push_back(char(0x80 | ((code >> 6) & 0x3F)));
        out->push_back(char(0x80 | (code & 0x3F)));
    } else {
        out->push_back(char(0xF0 | (code >> 18)));
        out->push_back(char(0x80 | ((code >> 12) & 0x3F)));
        out->push_back(char(0x80 | ((code >> 6) & 0x3F)));
        out->push_back(char(0x80 | (code & 0x3F)));
    }
}

} // namespace

FastXmlReader::FastXmlReader(Source read) : m_source(std::move(read))
{
    // Starts at 256 KiB with nothing read (m_p == m_end), so the first call to next() refills.
    m_buffer.resize(1 << 18);
    m_p = m_end = m_buffer.data();
}

FastXmlReader::FastXmlReader(const char* data, qint64 size)
{
    // The data is copied, and m_eof is set so refill() is never tried; a token cut off at the end
    // then fails instead of waiting for more.
    m_buffer.assign(data, data + size);
    m_p = m_buffer.data();
    m_end = m_p + size;
    m_eof = true;
}

bool FastXmlReader::refill()
{
    // False at the end of input, without a source, or on a read error (which also sets
    // m_readFailed). A read of 0 bytes marks the end but still returns true, so the caller scans
    // once more knowing no more data will come.
    if (m_eof || !m_source)
        return false;
    // Keep what the current token has so far at the front.
    const size_t kept = size_t(m_end - m_p);
    char* base = m_buffer.data();
    if (m_p != base && kept)
        std::memmove(base, m_p, kept);
    // Nothing was consumed and the unread tail fills the whole buffer, so it doubles, for example
    // from 262144 to 524288 bytes.
    if (kept == m_buffer.size()) {
        m_buffer.resize(m_buffer.size() * 2); // one token longer than the buffer
        base = m_buffer.data();
    }
    const qint64 n = m_source(base + kept, qint64(m_buffer.size() - kept));
    if (n < 0) {
        m_readFailed = true;
        return false;
    }
    if (n == 0)
        m_eof = true;
    m_p = base;
    m_end = base + kept + size_t(n);
    return true;
}

FastXmlReader::Token FastXmlReader::fail()
{
    // Skips what is left of the buffer, so the caller gets Unsupported and the current token is
    // dropped.
    m_p = m_end;
    return Unsupported;
}

// Expands the five predefined entities and numeric references into out. An unknown entity, a
// missing ';', a bad digit, or a code point that is too large or not allowed in XML returns false,
// with out keeping what was appended up to that point. For example, "&#x41;" gives "A".
bool FastXmlReader::resolve(std::string_view raw, std::string* out)
{
    size_t i = 0;
    while (i < raw.size()) {
        const size_t amp = raw.find('&', i);
        if (amp == std::string_view::npos) {
            out->append(raw.data() + i, raw.size() - i);
            break;
        }
        out->append(raw.data() + i, amp - i);
        const size_t semi = raw.find(';', amp);
        // Limits the length of a reference: "&#x10FFFF;" has its ';' 9 bytes after the '&'.
        if (semi == std::string_view::npos || semi - amp > 12)
            return false;
        const std::string_view ent = raw.substr(amp + 1, semi - amp - 1);
        if (ent == "lt")
            out->push_back('<');
        else if (ent == "gt")
            out->push_back('>');
        else if (ent == "amp")
            out->push_back('&');
        else if (ent == "quot")
            out->push_back('"');
        else if (ent == "apos")
            out->push_back('\'');
        else if (ent.size() >= 2 && ent[0] == '#') {
            unsigned code = 0;
            // Only a lower-case 'x' marks hex; in "&#X41;" the 'X' is read as a decimal digit and
            // fails.
            const bool hex = ent[1] == 'x';
            const size_t start = hex ? 2 : 1;
            if (start >= ent.size())
                return false;
            for (size_t k = start; k < ent.size(); ++k) {
                const char c = ent[k];
                unsigned digit;
                if (c >= '0' && c <= '9')
                    digit = unsigned(c - '0');
                else if (hex && c >= 'a' && c <= 'f')
                    digit = unsigned(c - 'a' + 10);
                else if (hex && c >= 'A' && c <= 'F')
                    digit = unsigned(c - 'A' + 10);
                else
                    return false;
                code = code * (hex ? 16 : 10) + digit;
                // Checked after every digit, so the value stays at most 0x10FFFF * 16 + 15 and
                // cannot wrap.
                if (code > 0x10FFFF)
                    return false;
            }
            // Characters that XML does not allow.
            if ((code < 0x20 && code != 0x9 && code != 0xA && code != 0xD) || (code >= 0xD800 && code <= 0xDFFF)
                || code == 0xFFFE || code == 0xFFFF)
                return false;
            appendUtf8(out, code);
        } else {
            return false;
        }
        i = semi + 1;
    }
    return true;
}

// m_text is empty for comments and processing instructions, so those append nothing.
bool FastXmlReader::appendText(std::string* out) const
{
    return resolve(m_text, out);
}

// Scans the raw attribute text of the current start tag, already checked by scan(). The first
// attribute with a matching qualified name wins. The value comes back raw, with no entity
// expansion, so a caller wanting the text passes it through resolve.
bool FastXmlReader::attribute(std::string_view key, std::string_view* value) const
{
    const char* p = m_attributes.data();
    const char* end = p + m_attributes.size();
    while (p < end) {
        while (p < end && isSpace(*p))
            ++p;
        const char* nameStart = p;
        while (p < end && *p != '=' && !isSpace(*p))
            ++p;
        const std::string_view name(nameStart, size_t(p - nameStart));
        while (p < end && isSpace(*p))
            ++p;
        if (p >= end || *p != '=')
            return false;
        ++p;
        while (p < end && isSpace(*p))
            ++p;
        if (p >= end)
            return false;
        const char quote = *p++;
        const char* valueStart = p;
        while (p < end && *p != quote)
            ++p;
        if (name == key) {
            *value = std::string_view(valueStart, size_t(p - valueStart));
            return true;
        }
        ++p;
    }
    return false;
}

FastXmlReader::Token FastXmlReader::next()
{
    // The second half of a self-closing tag: the EndElement is returned without reading any input.
    if (m_pendingEnd) {
        m_pendingEnd = false;
        m_raw = std::string_view();
        m_endName = std::move(m_stack.back());
        m_stack.pop_back();
        m_name = localPart(m_endName);
        return EndElement;
    }
    for (;;) {
        if (!m_bomChecked) {
            // Waits for three bytes before looking for a byte order mark, unless the input ends
            // sooner.
            if (m_end - m_p < 3 && !m_eof) {
                if (!refill())
                    return fail();
                continue;
            }
            m_bomChecked = true;
            if (m_end - m_p >= 3 && std::memcmp(m_p, "\xEF\xBB\xBF", 3) == 0)
            {
                m_p += 3;
                m_hadBom = true;
            }
        }
        if (m_p >= m_end) {
            if (!m_eof) {
                if (!refill())
                    return fail();
                continue;
            }
            // Input that ends with elements still open, or without any root element, fails.
            if (!m_stack.empty() || !m_seenRoot)
                return fail();
            return EndOfDocument;
        }
        Token token = Unsupported;
        const Scan result = scan(&token);
        if (result == Done) {
            // Blank text between top-level items is skipped unless m_keepOutside is set.
            if (token == Text && m_stack.empty() && !m_keepOutside)
                continue; // blanks outside the root
            return token;
        }
        // A token cut off by the buffer end is scanned again after a refill; at the end of input
        // it fails instead.
        if (result == Failed || m_eof || !refill())
            return fail();
    }
}

// Reads one token at m_p. NeedMore: the buffer ends inside it (m_p is left
// where the token starts).
FastXmlReader::Scan FastXmlReader::scan(Token* token)
{
    if (*m_p != '<') {
        const char* start = m_p;
        // Text runs up to the next '<', or to the end of the buffer once the input has ended.
        const char* lt = static_cast<const char*>(std::memchr(m_p, '<', size_t(m_end - m_p)));
        if (!lt && !m_eof)
            return NeedMore;
        const char* stop = lt ? lt : m_end;
        m_text = std::string_view(start, size_t(stop - start));
        if (m_stack.empty()) {
            // Only blanks may stand outside the root element.
            for (char c : m_text)
                if (!isSpace(c))
                    return Failed;
        } else if (m_text.find("]]>") != std::string_view::npos) {
            // "]]>" may not stand in character data.
            return Failed;
        }
        // Entities are not expanded here; appendText does that from m_text on demand.
        m_raw = std::string_view(m_p, size_t(stop - m_p));
        m_p = stop;
        *token = Text;
        return Done;
    }
    const qint64 avail = m_end - m_p;
    // Four bytes are needed to recognise "<!--" before deciding what the markup is.
    if (avail < 4 && !m_eof)
        return NeedMore;
    if (avail >= 2 && m_p[1] == '?') {
        const char* close = static_cast<const char*>(memmem(m_p, size_t(avail), "?>", 2));
        if (!close)
            return m_eof ? Failed : NeedMore;
        const std::string_view pi(m_p, size_t(close - m_p));
        // Only UTF-8 is read here.
        if (pi.rfind("<?xml ", 0) == 0) {
            const size_t enc = pi.find("encoding");
            if (enc != std::string_view::npos) {
                std::string_view rest = pi.substr(enc + 8);
                const size_t q = rest.find_first_of("\"'");
                if (q == std::string_view::npos)
                    return Failed;
                rest = rest.substr(q + 1);
                const std::string_view value = rest.substr(0, rest.find_first_of("\"'"));
                if (!(value == "UTF-8" || value == "utf-8" || value == "Utf-8"))
                    return Failed;
            }
        }
        m_raw = std::string_view(m_p, size_t(close + 2 - m_p));
        m_p = close + 2;
        *token = Text;
        m_text = std::string_view();
        return m_stack.empty() ? Done : Done;
    }
    // A comment comes back as Text with an empty m_text.
    if (avail >= 4 && std::memcmp(m_p, "<!--", 4) == 0) {
        const char* close = static_cast<const char*>(memmem(m_p + 4, size_t(avail - 4), "-->", 3));
        if (!close)
            return m_eof ? Failed : NeedMore;
        m_raw = std::string_view(m_p, size_t(close + 3 - m_p));
        m_p = close + 3;
        *token = Text;
        m_text = std::string_view();
        return Done;
    }
    if (avail >= 2 && m_p[1] == '!')
        return Failed; // a document type or CDATA
    if (avail >= 2 && m_p[1] == '/') {
        const char* p = m_p + 2;
        const char* nameStart = p;
        while (p < m_end && isNameChar(*p))
            ++p;
        const std::string_view name(nameStart, size_t(p - nameStart));
        while (p < m_end && isSpace(*p))
            ++p;
        if (p >= m_end)
            return m_eof ? Failed : NeedMore;
        // The end tag must match the innermost open name exactly, prefix included: "</x:row>"
        // closes only "<x:row>".
        if (*p != '>' || m_stack.empty() || m_stack.back() != name)
            return Failed;
        m_raw = std::string_view(m_p, size_t(p + 1 - m_p));
        m_p = p + 1;
        m_endName = std::move(m_stack.back());
        m_stack.pop_back();
        m_name = localPart(m_endName);
        *token = EndElement;
        return Done;
    }
    // A start tag.
    const char* p = m_p + 1;
    const char* nameStart = p;
    while (p < m_end && isNameChar(*p))
        ++p;
    if (p >= m_end)
        return m_eof ? Failed : NeedMore;
    if (p == nameStart)
        return Failed;
    const std::string_view name(nameStart, size_t(p - nameStart));
    const char* attrStart = p;
    // Attributes: name = "value" pairs; values hold no "<".
    for (;;) {
        // beforeSpace makes a blank required before each attribute: in <c r="A1"t="s"> the t
        // fails.
        const char* beforeSpace = p;
        while (p < m_end && isSpace(*p))
            ++p;
        if (p >= m_end)
            return m_eof ? Failed : NeedMore;
        if (*p == '>' || *p == '/')
            break;
        if (p == beforeSpace)
            return Failed; // attributes must be set apart by blanks
        const char* an = p;
        while (p < m_end && isNameChar(*p))
            ++p;
        if (p == an)
            return Failed;
        while (p < m_end && isSpace(*p))
            ++p;
        if (p >= m_end)
            return m_eof ? Failed : NeedMore;
        if (*p != '=')
            return Failed;
        ++p;
        while (p < m_end && isSpace(*p))
            ++p;
        if (p >= m_end)
            return m_eof ? Failed : NeedMore;
        if (*p != '"' && *p != '\'')
            return Failed;
        const char quote = *p++;
        const char* close = static_cast<const char*>(std::memchr(p, quote, size_t(m_end - p)));
        if (!close)
            return m_eof ? Failed : NeedMore;
        if (std::memchr(p, '<', size_t(close - p)))
            return Failed;
        p = close + 1;
    }
    const char* attrEnd = p;
    bool selfClosing = false;
    // A '/' must be directly followed by '>'.
    if (*p == '/') {
        if (p + 1 >= m_end)
            return m_eof ? Failed : NeedMore;
        if (p[1] != '>')
            return Failed;
        selfClosing = true;
        p += 2;
    } else {
        ++p;
    }
    if (m_stack.empty()) {
        // A start tag at depth 0 after the root has closed is a second root element.
        if (m_seenRoot)
            return Failed; // a second root element
        m_seenRoot = true;
    }
    m_raw = std::string_view(m_p, size_t(p - m_p));
    m_p = p;
    // The name is copied into the stack, because the buffer it points into may be moved by a
    // refill.
    m_stack.emplace_back(name);
    m_name = localPart(name);
    m_attributes = std::string_view(attrStart, size_t(attrEnd - attrStart));
    // The matching EndElement for a self-closing tag is returned by the next call.
    m_pendingEnd = selfClosing;
    *token = StartElement;
    return Done;
}

// Meant to be called right after a StartElement, while that element is open on the stack. It reads
// until the stack drops below the depth at the call, which is the element's own end. A
// self-closing element ends on its pending EndElement. Returns false on Unsupported or
// EndOfDocument.
bool FastXmlReader::skipElement()
{
    const size_t depth = m_stack.size();
    for (;;) {
        const Token t = next();
        if (t == Unsupported || t == EndOfDocument)
            return false;
        if (t == EndElement && m_stack.size() < depth)
            return true;
    }
}

} // namespace xlsx
