#pragma once

#include <QtGlobal>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

// A small pull reader for the one part that can be large, a sheet: it walks
// UTF-8 bytes in place, much faster than a general reader. It knows elements,
// attributes, text, comments, processing instructions, the predefined
// entities and character references; anything else (a document type, CDATA,
// an encoding other than UTF-8, a syntax error, unbalanced tags) makes it
// report Unsupported, and the caller reads the part with QXmlStreamReader,
// which then tells what is wrong.
namespace xlsx {

class FastXmlReader
{
public:
    enum Token { StartElement, EndElement, Text, EndOfDocument, Unsupported };

    // Reads bytes through read (up to max bytes into buffer; 0 at the end,
    // -1 on an error), a piece at a time.
    using Source = std::function<qint64(char* buffer, qint64 max)>;
    explicit FastXmlReader(Source read);
    FastXmlReader(const char* data, qint64 size);
    bool readFailed() const { return m_readFailed; }

    Token next();

    // The current element's name without its prefix (start and end tokens).
    std::string_view name() const { return m_name; }
    // An attribute of the current start tag, raw (entities not resolved);
    // false when absent.
    bool attribute(std::string_view key, std::string_view* value) const;
    // The current text token with entities resolved, appended to out; false
    // for an unknown entity.
    bool appendText(std::string* out) const;
    std::string_view rawText() const { return m_text; }
    // Skips what the current start tag holds, up to and including its end.
    bool skipElement();
    int depth() const { return int(m_stack.size()); }
    // The bytes of the current token as they stand in the part (empty for
    // the end of a "<x/>", whose bytes came with its start).
    std::string_view raw() const { return m_raw; }
    // The name with its prefix, of the current start tag.
    std::string_view qualifiedName() const { return m_stack.empty() ? std::string_view() : std::string_view(m_stack.back()); }
    bool selfClosing() const { return m_pendingEnd; }
    // Also report what stands outside the root element (the declaration,
    // comments, blanks) as text tokens, for copying a part.
    void keepOutside() { m_keepOutside = true; }
    bool hadByteOrderMark() const { return m_hadBom; }

    // Resolves the predefined entities and character references of raw.
    static bool resolve(std::string_view raw, std::string* out);

private:
    enum Scan { Done, NeedMore, Failed };
    Token fail();
    Scan scan(Token* token);
    bool refill();

    Source m_source;
    std::vector<char> m_buffer;
    const char* m_p = nullptr;
    const char* m_end = nullptr;
    bool m_eof = false;
    bool m_readFailed = false;
    bool m_bomChecked = false;
    std::string_view m_name;
    std::string_view m_attributes; // raw text between the name and ">"
    std::string_view m_text;
    std::string_view m_raw;
    bool m_keepOutside = false;
    bool m_hadBom = false;
    std::vector<std::string> m_stack; // qualified names of open elements
    std::string m_endName;
    bool m_pendingEnd = false; // a "<x/>" still owes its end token
    bool m_seenRoot = false;
};

} // namespace xlsx
