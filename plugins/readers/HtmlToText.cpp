// SPDX-License-Identifier: GPL-3.0-or-later
#include "HtmlToText.h"

#include "TextDecoder.h"

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace
{
// Converts HTML bytes to plain text and a few metadata fields. convert() settles the charset
// first, brings the input to UTF-8 where needed and lets libxml2 build a tree, which it then walks
// node by node. The kind of an element decides what is done on entering and on leaving it. Text
// nodes go to a TextSink, which collapses blanks and keeps track of line starts, while title and
// meta elements fill the fields directly and add nothing to the text.
enum class Kind {
    Inline,
    Block, // ends the line before and after
    Break, // <br>: a line break of its own
    Cell, // a blank between cells
    Hidden, // never shown: its whole subtree is left out
    Head, // left out, but its title and meta elements are read
    Title,
    Meta,
    Preformatted,
};

Kind kindOf(const xmlChar *name)
{
    static const std::unordered_map<std::string_view, Kind> kinds = {
        {"address", Kind::Block},    {"article", Kind::Block},  {"aside", Kind::Block},       {"blockquote", Kind::Block},
        {"body", Kind::Block},       {"caption", Kind::Block},  {"center", Kind::Block},      {"dd", Kind::Block},
        {"details", Kind::Block},    {"dialog", Kind::Block},   {"dir", Kind::Block},         {"div", Kind::Block},
        {"dl", Kind::Block},         {"dt", Kind::Block},       {"fieldset", Kind::Block},    {"figcaption", Kind::Block},
        {"figure", Kind::Block},     {"footer", Kind::Block},   {"form", Kind::Block},        {"frameset", Kind::Block},
        {"h1", Kind::Block},         {"h2", Kind::Block},       {"h3", Kind::Block},          {"h4", Kind::Block},
        {"h5", Kind::Block},         {"h6", Kind::Block},       {"header", Kind::Block},      {"hgroup", Kind::Block},
        {"hr", Kind::Block},         {"html", Kind::Block},     {"legend", Kind::Block},      {"li", Kind::Block},
        {"main", Kind::Block},       {"menu", Kind::Block},     {"nav", Kind::Block},         {"ol", Kind::Block},
        {"p", Kind::Block},          {"section", Kind::Block},  {"summary", Kind::Block},     {"table", Kind::Block},
        {"tbody", Kind::Block},      {"thead", Kind::Block},    {"tfoot", Kind::Block},       {"tr", Kind::Block},
        {"ul", Kind::Block},         {"textarea", Kind::Block}, {"option", Kind::Block},      {"noframes", Kind::Block},
        {"br", Kind::Break},         {"td", Kind::Cell},        {"th", Kind::Cell},           {"script", Kind::Hidden},
        {"style", Kind::Hidden},     {"template", Kind::Hidden}, {"noscript", Kind::Hidden},  {"iframe", Kind::Hidden},
        {"head", Kind::Head},        {"title", Kind::Title},    {"meta", Kind::Meta},         {"pre", Kind::Preformatted},
        {"listing", Kind::Preformatted}, {"xmp", Kind::Preformatted}, {"plaintext", Kind::Preformatted},
    };
    const auto it = kinds.find(std::string_view(reinterpret_cast<const char *>(name)));
    // An element not listed counts as Inline, so the text of unknown elements is kept and runs on
    // with its surroundings.
    return it == kinds.end() ? Kind::Inline : it->second;
}

// The parser keeps one copy of each element name per document: a lookup by
// address is much cheaper than hashing the name at every element.
class KindCache
{
public:
    // Names are compared by address, not by content, so a cache serves one document only and must
    // not be used after it is freed: the same address could then stand for another name.
    Kind operator()(const xmlChar *name)
    {
        // Answers a leaf that is entered and left at once, or a run of equal elements, without a
        // hash lookup.
        if (name == m_lastName) {
            return m_lastKind;
        }
        auto it = m_kinds.find(name);
        if (it == m_kinds.end()) {
            it = m_kinds.emplace(name, kindOf(name)).first;
        }
        m_lastName = name;
        m_lastKind = it->second;
        return m_lastKind;
    }

private:
    std::unordered_map<const xmlChar *, Kind> m_kinds;
    const xmlChar *m_lastName = nullptr;
    Kind m_lastKind = Kind::Inline;
};

// Bytes of multi-byte UTF-8 characters are 0x80 or above and never match here, so UTF-8 can be
// scanned byte by byte.
bool isCollapsible(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Collects UTF-8 text as a browser lays it out, line by line.
class TextSink
{
public:
    // Appends one text node. Outside preformatted text a blank is not written when met but
    // remembered in m_space, and becomes one space before the next word. Runs therefore merge
    // across nodes as well: "a " followed by " b" gives "a b". Blanks at a line's start or before
    // its end vanish.
    void text(const char *s, bool preformatted)
    {
        if (preformatted) {
            for (; *s; ++s) {
                if (*s != '\r') {
                    m_out += *s;
                    // Remembers whether the text ends with a line feed, so that endLine() does not
                    // add a second one.
                    m_lineStart = *s == '\n';
                }
            }
            m_space = false;
            return;
        }
        const char *p = s;
        while (*p) {
            const auto c = static_cast<unsigned char>(*p);
            // A no-break space separates words like any other blank for a search.
            if (isCollapsible(c) || (c == 0xC2 && static_cast<unsigned char>(p[1]) == 0xA0)) {
                // The no-break space takes two bytes, C2 A0, and both are skipped. Reading p[1]
                // stays within the string, since at the last byte it is the closing NUL.
                p += c == 0xC2 ? 2 : 1;
                m_space = true;
                continue;
            }
            const char *start = p;
            while (*p && !isCollapsible(static_cast<unsigned char>(*p))
                   && !(static_cast<unsigned char>(*p) == 0xC2 && static_cast<unsigned char>(p[1]) == 0xA0)) {
                ++p;
            }
            if (m_space && !m_lineStart) {
                m_out += ' ';
            }
            m_out.append(start, size_t(p - start));
            m_space = false;
            m_lineStart = false;
        }
    }
    // Does nothing at a line start, so nested or adjoining blocks such as "<div><p>" give one line
    // end, not several, and the text does not open with one. A pending blank is dropped.
    void endLine()
    {
        if (!m_lineStart) {
            m_out += '\n';
            m_lineStart = true;
        }
        m_space = false;
    }
    void lineBreak()
    {
        // Unconditional, unlike endLine(): "a<br><br>b" keeps its empty line.
        m_out += '\n';
        m_lineStart = true;
        m_space = false;
    }
    void blank()
    {
        m_space = true;
    }
    QString result() const
    {
        std::string_view view(m_out);
        while (!view.empty() && isCollapsible(static_cast<unsigned char>(view.back()))) {
            view.remove_suffix(1);
        }
        // Only line feeds are removed at the front, so the indentation of a first preformatted
        // line survives; at the end every kind of blank goes.
        while (!view.empty() && view.front() == '\n') {
            view.remove_prefix(1);
        }
        return QString::fromUtf8(view.data(), qsizetype(view.size()));
    }
    void reserve(size_t size)
    {
        m_out.reserve(size);
    }

private:
    std::string m_out;
    bool m_lineStart = true;
    bool m_space = false;
};

// Strings returned by xmlGetProp() and xmlNodeGetContent() belong to the caller and must be
// released with xmlFree(), not delete.
struct XmlFree {
    void operator()(xmlChar *p) const
    {
        xmlFree(p);
    }
};
using XmlString = std::unique_ptr<xmlChar, XmlFree>;

// The start of a field's UTF-8 value, enough for its cap once blanks are
// collapsed: a title or an attribute may be megabytes long.
QString fieldValue(const xmlChar *value)
{
    if (!value) {
        return {};
    }
    const auto *bytes = reinterpret_cast<const char *>(value);
    constexpr size_t enough = 16 * size_t(ConvertedText::maximumFieldLength);
    // The limit is 16 * 4096 = 65536 bytes. Looking one byte further tells a longer value from one
    // that just fits, without measuring megabytes.
    size_t length = strnlen(bytes, enough + 1);
    if (length > enough) {
        length = enough;
        // Never half a character.
        while (length > 0 && (static_cast<unsigned char>(bytes[length]) & 0xC0) == 0x80) {
            // Stops at the lead byte of the character that was cut, which is then left out whole:
            // if it starts at offset 65535, the length becomes 65535.
            --length;
        }
    }
    return QString::fromUtf8(bytes, qsizetype(length));
}

// A missing attribute gives an empty string, the same as an empty one; callers do not tell them
// apart.
QString attribute(xmlNode *node, const char *name)
{
    const XmlString value(xmlGetProp(node, reinterpret_cast<const xmlChar *>(name)));
    return fieldValue(value.get());
}

QString subtreeText(xmlNode *node)
{
    const XmlString content(xmlNodeGetContent(node));
    return ConvertedText::cappedField(fieldValue(content.get()).simplified());
}

// Fills a field from a meta element with one of four names, compared trimmed and in lower case.
// The first non-empty value stays; later elements of the same name do not replace it.
void readMeta(xmlNode *node, ConvertedText &converted)
{
    const QString name = attribute(node, "name").trimmed().toLower();
    if (name.isEmpty()) {
        return;
    }
    QString *field = nullptr;
    if (name == u"author") {
        field = &converted.author;
    } else if (name == u"description") {
        field = &converted.description;
    } else if (name == u"keywords") {
        field = &converted.keywords;
    } else if (name == u"generator") {
        field = &converted.generator;
    }
    if (field && field->isEmpty()) {
        *field = ConvertedText::cappedField(attribute(node, "content").simplified());
    }
}

struct DocFree {
    void operator()(xmlDoc *doc) const
    {
        xmlFreeDoc(doc);
    }
};

// The declared value after "charset" or "encoding" at @p at in lower-cased @p text.
QByteArray valueAfter(std::string_view text, size_t at)
{
    size_t i = at;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) {
        ++i;
    }
    // Without an equals sign this was no declaration, and the empty result makes the caller look
    // further.
    if (i >= text.size() || text[i] != '=') {
        return {};
    }
    ++i;
    while (i < text.size() && (text[i] == ' ' || text[i] == '"' || text[i] == '\'' || text[i] == '\t')) {
        ++i;
    }
    const size_t start = i;
    // The value ends at the first character that cannot belong to a charset name, or after 40.
    // From "charset=iso-8859-1" the closing quote of the attribute ends it. Capitals would end it
    // too, hence the lower-cased text.
    while (i < text.size() && i - start < 40
           && ((text[i] >= 'a' && text[i] <= 'z') || (text[i] >= '0' && text[i] <= '9') || text[i] == '-' || text[i] == '_'
               || text[i] == '.' || text[i] == ':')) {
        ++i;
    }
    return QByteArray(text.data() + start, qsizetype(i - start));
}
} // namespace

// Looks for a charset in an XML declaration first, then in the meta elements in their order, and
// returns the first non-empty value in lower case. The result is only what the document claims and
// may be no known charset; it is empty when nothing is declared.
QByteArray HtmlToText::documentCharset(QByteArrayView html)
{
    // Browsers look this far for a declaration; a real one sits in the head.
    constexpr qsizetype prescan = 16 * 1024;
    std::string lower(html.data(), size_t(std::min(html.size(), prescan)));
    for (char &c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = char(c - 'A' + 'a');
        }
    }
    const std::string_view text(lower);
    if (text.starts_with("<?xml")) {
        const size_t end = text.find("?>");
        const size_t encoding = text.substr(0, end).find("encoding");
        if (encoding != std::string_view::npos) {
            const QByteArray value = valueAfter(text, encoding + 8);
            if (!value.isEmpty()) {
                return value;
            }
        }
    }
    for (size_t meta = text.find("<meta"); meta != std::string_view::npos; meta = text.find("<meta", meta + 5)) {
        const size_t end = text.find('>', meta);
        const std::string_view tag = text.substr(meta, end == std::string_view::npos ? std::string_view::npos : end - meta);
        // Every occurrence in the tag is tried, since the word may stand there without a value: in
        // <meta name="charset" content="text/html; charset=utf-8"> the first is followed by a
        // quote and gives nothing, the second gives "utf-8".
        for (size_t charset = tag.find("charset"); charset != std::string_view::npos; charset = tag.find("charset", charset + 7)) {
            const QByteArray value = valueAfter(tag, charset + 7);
            if (!value.isEmpty()) {
                return value;
            }
        }
    }
    return {};
}

ConvertedText HtmlToText::convert(QByteArrayView html, QByteArrayView declaredCharset)
{
    ConvertedText converted;
    if (html.isEmpty()) {
        return converted;
    }
    // libxml2 takes an int length.
    html = html.first(std::min<qsizetype>(html.size(), INT_MAX));

    QByteArray declared = declaredCharset.toByteArray();
    // The caller's charset takes precedence; the document's own declaration is searched only when
    // that one is not known. Either is handed to detectCharset(), whose answer is used from here
    // on.
    if (!TextDecoder::isKnownCharset(declared)) {
        declared = documentCharset(html);
    }
    converted.charset = TextDecoder::detectCharset(html, declared);

    // libxml2 is handed valid UTF-8 and told so, so that neither a byte that
    // does not fit nor a declaration in the document can make it switch to
    // another charset half way.
    QByteArray utf8;
    QByteArrayView input = html;
    qsizetype bomLength = 0;
    TextDecoder::charsetFromBom(html, &bomLength);
    // Valid UTF-8 without a byte order mark or NUL goes to the parser as it stands, sparing two
    // conversions. Everything else is decoded without its mark, and NULs become blanks, because
    // libxml2's strings end at a NUL.
    if (converted.charset != "UTF-8" || bomLength > 0 || !html.isValidUtf8() || memchr(html.data(), 0, size_t(html.size()))) {
        QString decoded = TextDecoder::decodeAs(html.sliced(bomLength), converted.charset);
        decoded.replace(QChar(0), QLatin1Char(' '));
        utf8 = decoded.toUtf8();
        // The view points into utf8, which is declared outside this block so that it lives until
        // the parser has read it.
        input = utf8;
    }

    xmlInitParser();
    // Broken markup still yields a tree, messages are kept quiet and nothing is fetched from the
    // network.
    constexpr int options = HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET
        | HTML_PARSE_IGNORE_ENC | HTML_PARSE_COMPACT;
    const std::unique_ptr<xmlDoc, DocFree> doc(htmlReadMemory(input.data(), int(input.size()), nullptr, "UTF-8", options));
    // Without a tree the caller gets the charset alone; text and fields stay empty.
    if (!doc) {
        return converted;
    }

    TextSink sink;
    sink.reserve(size_t(input.size() / 2));
    // Depths rather than flags, so that leaving an inner element does not end the state an outer
    // one of the same kind began.
    int preformatted = 0;
    int head = 0;
    KindCache kindOf;

    // Walked without recursion, along the parent links: a deeply nested
    // document cannot exhaust the stack.
    xmlNode *node = xmlDocGetRootElement(doc.get());
    // Each round enters one node. It then goes down to the first child, or leaves nodes until one
    // has a next sibling to enter. Every node entered is left exactly once, which keeps the two
    // counters balanced.
    while (node) {
        bool descend = false;
        if (node->type == XML_ELEMENT_NODE) {
            switch (kindOf(node->name)) {
            case Kind::Block:
                sink.endLine();
                if (converted.language.isEmpty() && xmlStrcmp(node->name, reinterpret_cast<const xmlChar *>("html")) == 0) {
                    converted.language = ConvertedText::cappedField(attribute(node, "lang"));
                }
                descend = true;
                break;
            case Kind::Break:
                sink.lineBreak();
                break;
            case Kind::Cell:
                sink.blank();
                descend = true;
                break;
            case Kind::Hidden:
                // Not descending is what leaves the subtree out: the walk goes straight on to
                // leaving this element.
                break;
            case Kind::Head:
                ++head;
                descend = true;
                break;
            case Kind::Title:
                // The first non-empty title stays. Its text is taken here and the children are not
                // visited, so it does not appear in the visible text, wherever the element stands.
                if (converted.title.isEmpty()) {
                    converted.title = subtreeText(node);
                }
                break;
            case Kind::Meta:
                readMeta(node, converted);
                break;
            case Kind::Preformatted:
                sink.endLine();
                ++preformatted;
                descend = true;
                break;
            case Kind::Inline:
                descend = true;
                break;
            }
        } else if ((node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) && head == 0 && node->content) {
            sink.text(reinterpret_cast<const char *>(node->content), preformatted > 0);
        }

        // An element without children goes on to be left at once, so its end action still runs; an
        // empty head would otherwise keep its counter raised and suppress all later text.
        if (descend && node->children) {
            node = node->children;
            continue;
        }
        // Leave this node, and every ancestor whose last child it is.
        while (node) {
            if (node->type == XML_ELEMENT_NODE) {
                // Every element with an end action below was entered on the way down.
                switch (kindOf(node->name)) {
                case Kind::Block:
                    sink.endLine();
                    break;
                case Kind::Cell:
                    // A blank on both sides of a cell merges into one: "<td>a</td><td>b</td>"
                    // gives "a b", and none remains at the ends of the row.
                    sink.blank();
                    break;
                case Kind::Head:
                    // Undoes the step made on entering. A kind that changes a counter must do so
                    // in both switches.
                    --head;
                    break;
                case Kind::Preformatted:
                    sink.endLine();
                    --preformatted;
                    break;
                default:
                    break;
                }
            }
            // The sibling has not been entered yet, so the outer loop takes over with it; without
            // one, the parent is finished and is left in the next turn.
            if (node->next) {
                node = node->next;
                break;
            }
            node = node->parent;
            // Above the root element stands the document node, which is no element: reaching it
            // ends both loops.
            if (node && node->type != XML_ELEMENT_NODE) {
                node = nullptr;
            }
        }
    }
    converted.text = sink.result();
    return converted;
}
