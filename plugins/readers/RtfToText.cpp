// SPDX-License-Identifier: GPL-3.0-or-later
//
// A small RTF reader of our own, written from the RTF format's published
// description: no maintained RTF parsing library is packaged in Debian, and
// a search index needs only the text and a few document fields.
#include "RtfToText.h"

#include <QStringDecoder>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace
{
// Turns RTF bytes into plain text and a few document fields in one forward pass. The loop in run()
// hands each byte to the brace, control sequence or plain character code; control words are looked
// up in words() and change the Group on top of a stack, and target() derives from that Group which
// string receives text. Bytes that need a code page wait in m_bytes and are decoded together, so
// code that changes where text goes or whether it shows calls flushBytes() first, while the old
// state still holds. Fonts are resolved to code pages when selected, so the font table has to come
// before the text that uses it. At the end the body is tidied and the fields are trimmed and
// capped.
enum class Destination {
    Body,
    Skip,
    FontTable,
    Info,
    Title,
    Author,
    Subject,
    Keywords,
    Comment,
    Generator,
    CreationTime,
};

// Year to Second must stay consecutive and in this order: textWord() subtracts Year to get the
// index into m_date, so Minute gives 4.
enum class Word {
    SkipDestination,
    FontTable,
    Info,
    Title,
    Author,
    Subject,
    Keywords,
    Comment,
    Generator,
    CreationTime,
    Upr,
    Ud,
    Character, // inserts the character in value
    Ansi,
    Mac,
    Pc,
    Pca,
    AnsiCodePage,
    Font,
    FontCharset,
    FontCodePage,
    Plain,
    Hidden,
    UnicodeSkip,
    Unicode,
    Binary,
    Year,
    Month,
    Day,
    Hour,
    Minute,
    Second,
};

// The character counts only with Word::Character; for the other words it stays 0 and is not read.
struct WordAction {
    Word word;
    char16_t character = 0;
};

const std::unordered_map<std::string_view, WordAction> &words()
{
    // Built once, on the first call, and shared by all parsers afterwards. The keys are views that
    // own nothing, which works because they point at string literals; a key made from a temporary
    // string would dangle.
    static const std::unordered_map<std::string_view, WordAction> table = [] {
        std::unordered_map<std::string_view, WordAction> t;
        // Destinations whose content is no part of the text a reader sees.
        for (const char *name : {"colortbl", "stylesheet", "listtable", "listoverridetable", "revtbl", "rsidtbl", "pict", "objdata",
                                 "objclass", "objname", "header", "headerl", "headerr", "headerf", "footer", "footerl", "footerr",
                                 "footerf", "fldinst", "themedata", "colorschememapping", "latentstyles", "datastore", "xmlnstbl",
                                 "filetbl", "pgdsctbl", "bkmkstart", "bkmkend", "xe", "tc", "tcn", "listtext", "pntext", "pntxta",
                                 "pntxtb", "private", "nonshppict", "shppict", "sp", "sn", "sv", "docvar", "mmathPr", "ftnsep",
                                 "ftnsepc", "aftnsep", "aftnsepc", "fchars", "lchars", "template", "passwordhash", "userprops",
                                 "wgrffmtfilter", "pgptbl", "listpicture", "blipuid", "atnid", "atnauthor", "atrfstart", "atrfend",
                                 "annotation", "factoidname", "protusertbl", "mhtmltag", "htmltag", "operator", "company", "manager",
                                 "category", "revtim", "printim", "buptim", "hlinkbase", "falt", "panose", "fontemb", "fontfile",
                                 "file", "fldtype", "formfield", "datafield", "picprop", "shpinst", "background", "defchp",
                                 "defpap"}) {
            // emplace() keeps the first entry for a name, so a word listed here and added again
            // further down would stay a skipped destination.
            t.emplace(name, WordAction{Word::SkipDestination});
        }
        t.emplace("fonttbl", WordAction{Word::FontTable});
        t.emplace("info", WordAction{Word::Info});
        t.emplace("title", WordAction{Word::Title});
        t.emplace("author", WordAction{Word::Author});
        t.emplace("subject", WordAction{Word::Subject});
        t.emplace("keywords", WordAction{Word::Keywords});
        t.emplace("doccomm", WordAction{Word::Comment});
        t.emplace("generator", WordAction{Word::Generator});
        t.emplace("creatim", WordAction{Word::CreationTime});
        t.emplace("upr", WordAction{Word::Upr});
        t.emplace("ud", WordAction{Word::Ud});
        // Cells end in a tab and rows in a newline, so a row of a and b arrives as a, tab, b, tab,
        // newline; tidy() then drops the tab before the newline.
        const std::pair<const char *, char16_t> characters[] = {
            {"par", u'\n'},       {"line", u'\n'},      {"sect", u'\n'},      {"page", u'\n'},         {"row", u'\n'},
            {"nestrow", u'\n'},   {"tab", u'\t'},       {"cell", u'\t'},      {"nestcell", u'\t'},     {"emdash", u'\u2014'},
            {"endash", u'\u2013'}, {"emspace", u' '},   {"enspace", u' '},    {"qmspace", u' '},       {"bullet", u'\u2022'},
            {"lquote", u'\u2018'}, {"rquote", u'\u2019'}, {"ldblquote", u'\u201C'}, {"rdblquote", u'\u201D'},
        };
        for (const auto &[name, character] : characters) {
            t.emplace(name, WordAction{Word::Character, character});
        }
        t.emplace("ansi", WordAction{Word::Ansi});
        t.emplace("mac", WordAction{Word::Mac});
        t.emplace("pc", WordAction{Word::Pc});
        t.emplace("pca", WordAction{Word::Pca});
        t.emplace("ansicpg", WordAction{Word::AnsiCodePage});
        t.emplace("f", WordAction{Word::Font});
        t.emplace("fcharset", WordAction{Word::FontCharset});
        t.emplace("cpg", WordAction{Word::FontCodePage});
        t.emplace("plain", WordAction{Word::Plain});
        t.emplace("v", WordAction{Word::Hidden});
        t.emplace("uc", WordAction{Word::UnicodeSkip});
        t.emplace("u", WordAction{Word::Unicode});
        t.emplace("bin", WordAction{Word::Binary});
        t.emplace("yr", WordAction{Word::Year});
        t.emplace("mo", WordAction{Word::Month});
        t.emplace("dy", WordAction{Word::Day});
        t.emplace("hr", WordAction{Word::Hour});
        t.emplace("min", WordAction{Word::Minute});
        t.emplace("sec", WordAction{Word::Second});
        return t;
    }();
    return table;
}

// The code page of a font's \fcharset; 0 for "the document's own".
int codePageOfCharset(int charset)
{
    // Charset 204 gives 1251, for example, while 0 and unlisted charsets give 0. codePageWord()
    // relies on that 0 to tell "nothing specific" from a real code page.
    switch (charset) {
    case 77:
        return 10000;
    case 128:
        return 932;
    case 129:
        return 949;
    case 134:
        return 936;
    case 136:
        return 950;
    case 161:
        return 1253;
    case 162:
        return 1254;
    case 163:
        return 1258;
    case 177:
        return 1255;
    case 178:
        return 1256;
    case 186:
        return 1257;
    case 204:
        return 1251;
    case 222:
        return 874;
    case 238:
        return 1250;
    case 254:
        return 437;
    case 255:
        return 850;
    default:
        return 0;
    }
}

// The code pages RTF writers use, whose decoders are kept for the document;
// any other number reads as windows-1252, so that a document naming millions
// of code pages costs no decoder for each.
int knownCodePage(int codePage)
{
    switch (codePage) {
    case 437:
    case 737:
    case 775:
    case 850:
    case 852:
    case 855:
    case 857:
    case 860:
    case 861:
    case 862:
    case 863:
    case 864:
    case 865:
    case 866:
    case 869:
    case 874:
    case 932:
    case 936:
    case 949:
    case 950:
    case 10000:
    case 20866:
    case 21866:
    case 50220:
    case 51932:
    case 51949:
    case 54936:
    case 65001:
        return codePage;
    default:
        // 28600 to 28602 would be ISO-8859-10 to ISO-8859-12; they are left out and read as
        // windows-1252.
        if ((codePage >= 1250 && codePage <= 1258) || (codePage >= 28591 && codePage <= 28605 && codePage != 28600 && codePage != 28601
                                                       && codePage != 28602)) {
            return codePage;
        }
        return 1252;
    }
}

// The name serves both to open a decoder and as the charset reported in the result. A number added
// to knownCodePage() needs a name here that QStringDecoder understands, or decoderFor() falls back
// to windows-1252.
QByteArray codePageName(int codePage)
{
    switch (codePage) {
    case 932:
        return QByteArrayLiteral("Shift_JIS");
    case 936:
        return QByteArrayLiteral("GBK");
    case 949:
        return QByteArrayLiteral("windows-949");
    case 950:
        return QByteArrayLiteral("Big5");
    case 10000:
        return QByteArrayLiteral("macintosh");
    case 20866:
        return QByteArrayLiteral("KOI8-R");
    case 21866:
        return QByteArrayLiteral("KOI8-U");
    case 50220:
        return QByteArrayLiteral("ISO-2022-JP");
    case 51932:
        return QByteArrayLiteral("EUC-JP");
    case 51949:
        return QByteArrayLiteral("EUC-KR");
    case 54936:
        return QByteArrayLiteral("GB18030");
    case 65001:
        return QByteArrayLiteral("UTF-8");
    default:
        break;
    }
    if (codePage == 874 || (codePage >= 1250 && codePage <= 1258)) {
        return "windows-" + QByteArray::number(codePage);
    }
    if (codePage >= 437 && codePage <= 869) {
        return "IBM" + QByteArray::number(codePage);
    }
    // The part number is the distance from 28590: 28605 gives ISO-8859-15.
    if (codePage >= 28591 && codePage <= 28605) {
        return "ISO-8859-" + QByteArray::number(codePage - 28590);
    }
    return "cp" + QByteArray::number(codePage);
}

// The state an RTF group can change. An opening brace copies it and the closing brace discards the
// copy, so a font, a hidden flag or a destination set inside a group ends with it.
struct Group {
    Destination destination = Destination::Body;
    int unicodeSkip = 1;
    // 0: the document's code page.
    int codePage = 0;
    bool hidden = false;
    // Inside \upr: its ANSI text is left out for the \ud Unicode one.
    bool upr = false;
    Destination beforeUpr = Destination::Body;
    // The enclosing group was left out: no destination of this one brings it back.
    bool insideSkipped = false;
};

class Parser
{
public:
    // Keeps pointers into the input and copies nothing, so the bytes must outlive the parser. The
    // first Group stands for the level outside all braces and is never popped, so group() has
    // something to return even when braces don't balance.
    explicit Parser(QByteArrayView input)
        : m_p(input.data())
        , m_end(input.data() + input.size())
    {
        m_groups.reserve(64);
        m_groups.push_back(Group{});
        m_converted.text.reserve(input.size() / 3);
    }

    ConvertedText run()
    {
        // Each branch steps over at least one byte before calling on, so the loop ends on any
        // input.
        while (m_p < m_end) {
            const char c = *m_p;
            if (c == '{') {
                ++m_p;
                flushBytes();
                m_fallback = 0;
                openGroup();
            } else if (c == '}') {
                ++m_p;
                // Has to come before the pop, because flushBytes() asks target() about the current
                // group. In {\info{\title \'e9}} the waiting byte would otherwise meet the \info
                // group, which takes no text, and be lost.
                flushBytes();
                m_fallback = 0;
                closeGroup();
            } else if (c == '\\') {
                ++m_p;
                controlSequence();
            } else {
                ++m_p;
                plainCharacter(static_cast<unsigned char>(c));
            }
        }
        // The input may end with bytes still waiting, or with groups still open.
        flushBytes();
        finishDate();
        m_converted.text = tidy(m_converted.text);
        // A member is not moved implicitly on return, hence the std::move. It leaves the parser
        // without its result, so run() is good for one call.
        return std::move(m_converted);
    }

private:
    Group &group()
    {
        return m_groups.back();
    }

    void openGroup()
    {
        // Beyond the depth limit braces are only counted, not stacked, which bounds memory for
        // input made of opening braces. closeGroup() takes the count down first, so the braces
        // still pair up with the right groups.
        if (m_tooDeep > 0 || int(m_groups.size()) > RtfToText::maximumDepth) {
            ++m_tooDeep;
            return;
        }
        Group next = m_groups.back();
        next.insideSkipped = next.destination == Destination::Skip && !next.upr;
        m_groups.push_back(next);
    }

    void closeGroup()
    {
        if (m_tooDeep > 0) {
            --m_tooDeep;
        } else if (m_groups.size() > 1) {
            m_groups.pop_back();
        }
        // An unbalanced closing brace is ignored.
    }

    // Where text goes now; null when it is left out.
    QString *target()
    {
        if (m_tooDeep > 0) {
            return nullptr;
        }
        const Group &g = m_groups.back();
        // Hidden text is dropped in the fields as well as in the body.
        if (g.hidden) {
            return nullptr;
        }
        switch (g.destination) {
        case Destination::Body:
            return &m_converted.text;
        case Destination::Title:
            return &m_converted.title;
        case Destination::Author:
            return &m_converted.author;
        case Destination::Subject:
            return &m_converted.subject;
        case Destination::Keywords:
            return &m_converted.keywords;
        case Destination::Comment:
            return &m_converted.comment;
        case Destination::Generator:
            return &m_generator;
        // Skip, FontTable, Info and CreationTime end here, which keeps font names and loose text
        // in \info out of the result.
        default:
            return nullptr;
        }
    }

    bool consumeFallback()
    {
        if (m_fallback > 0) {
            --m_fallback;
            return true;
        }
        return false;
    }

    void plainCharacter(unsigned char c)
    {
        // Raw line breaks only lay out the RTF source. They are dropped before the fallback check,
        // so they don't use up a replacement unit either.
        if (c == '\r' || c == '\n' || c == 0) {
            return;
        }
        if (consumeFallback()) {
            return;
        }
        if (c >= 0x80) {
            byte(c);
            return;
        }
        // Waiting bytes come earlier in the document than this character, so they must be written
        // first.
        flushBytes();
        if (c < 0x20 && c != '\t') {
            return;
        }
        if (QString *out = target()) {
            // Runs of plain ASCII are the bulk of a document: take them in one go.
            const char *start = m_p - 1;
            // The run starts one byte back, as run() has already stepped over c. It stops at
            // whatever needs a decision of its own; no fallback can be pending here, so none of
            // these characters has to be counted.
            while (m_p < m_end) {
                const auto next = static_cast<unsigned char>(*m_p);
                if (next < 0x20 || next >= 0x80 || next == '\\' || next == '{' || next == '}') {
                    break;
                }
                ++m_p;
            }
            appendTo(out, QLatin1StringView(start, m_p - start));
        }
    }

    void byte(unsigned char c)
    {
        // Bytes of left-out text are not even collected, so a skipped destination doesn't fill the
        // buffer.
        if (!target()) {
            return;
        }
        const int codePage = effectiveCodePage();
        // The buffer is decoded with a single code page, so a change closes the run gathered so
        // far.
        if (!m_bytes.empty() && codePage != m_bytesCodePage) {
            flushBytes();
        }
        m_bytesCodePage = codePage;
        m_bytes.push_back(char(c));
    }

    int effectiveCodePage()
    {
        const int codePage = group().codePage;
        return codePage > 0 ? codePage : m_documentCodePage;
    }

    // Decodes the gathered bytes as one run because a character may span several of them: \'82\'a0
    // in code page 932 is a single kana and would be garbage byte by byte.
    void flushBytes()
    {
        if (m_bytes.empty()) {
            return;
        }
        QStringDecoder &decoder = decoderFor(m_bytesCodePage);
        // The decoder is shared by all runs in its code page; without the reset, a sequence cut
        // off at the end of one run would spill into the next.
        decoder.resetState();
        const QString text = decoder.decode(QByteArrayView(m_bytes.data(), qsizetype(m_bytes.size())));
        m_bytes.clear();
        if (QString *out = target()) {
            appendTo(out, text);
        }
    }

    // A field stops growing at its cap; the text is capped by the worker.
    template<typename View>
    void appendTo(QString *out, View text)
    {
        // The address tells the body from the fields. Once a field is full the room is 0, and
        // further text for it is cut to nothing.
        if (out != &m_converted.text) {
            // Blanks are collapsed at the end: keep room for a field that starts with many.
            const qsizetype room = std::max<qsizetype>(0, 4 * ConvertedText::maximumFieldLength - out->size());
            text = text.first(std::min(text.size(), room));
        }
        out->append(text);
    }

    // One decoder per known code page at most (see knownCodePage()).
    QStringDecoder &decoderFor(int codePage)
    {
        std::unique_ptr<QStringDecoder> &decoder = m_decoders[codePage];
        if (!decoder) {
            const QByteArray name = codePageName(codePage);
            decoder = std::make_unique<QStringDecoder>(name.constData());
            if (!decoder->isValid()) {
                // Stored under the code page asked for, so an encoding Qt can't provide is tried
                // once per document and not for every run.
                decoder = std::make_unique<QStringDecoder>("windows-1252");
            }
        }
        return *decoder;
    }

    void append(QChar character)
    {
        flushBytes();
        if (QString *out = target()) {
            appendTo(out, QStringView(&character, 1));
        }
    }

    void setDestination(Destination destination)
    {
        Group &g = group();
        // A destination word inside a left-out group must not make its text visible again, so the
        // enclosing skip wins.
        g.destination = g.insideSkipped ? Destination::Skip : destination;
    }

    void controlSequence()
    {
        if (m_p >= m_end) {
            return;
        }
        const char c = *m_p;
        // A control symbol is one character long: it takes no number, and a blank after it is
        // text.
        if (!isLetter(c)) {
            ++m_p;
            controlSymbol(c);
            return;
        }
        const char *nameStart = m_p;
        while (m_p < m_end && isLetter(*m_p)) {
            ++m_p;
        }
        // Longer than any RTF word: still read whole, matched against nothing.
        const std::string_view name(nameStart, size_t(std::min<ptrdiff_t>(m_p - nameStart, 32)));
        bool hasParameter = false;
        bool negative = false;
        long long parameter = 0;
        if (m_p < m_end && *m_p == '-') {
            negative = true;
            ++m_p;
        }
        while (m_p < m_end && *m_p >= '0' && *m_p <= '9') {
            hasParameter = true;
            // Bounded: a run of digits longer than any real parameter saturates.
            if (parameter < 1000000000LL) {
                parameter = parameter * 10 + (*m_p - '0');
            }
            ++m_p;
        }
        if (negative) {
            parameter = -parameter;
        }
        // One blank ends the word and belongs to it; a second is text, so "\tab  x" gives a tab, a
        // blank and x.
        if (m_p < m_end && *m_p == ' ') {
            ++m_p;
        }
        controlWord(name, hasParameter, int(parameter));
    }

    static bool isLetter(char c)
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    }

    // The -1 for anything but a hex digit also ends the digit loop in controlSymbol().
    static int hexValue(char c)
    {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    }

    void controlSymbol(char c)
    {
        if (c == '\'') {
            int value = 0;
            int digits = 0;
            while (digits < 2 && m_p < m_end && hexValue(*m_p) >= 0) {
                value = value * 16 + hexValue(*m_p);
                ++m_p;
                ++digits;
            }
            // The fallback is consumed first, so the escape counts as one replacement unit even
            // when no digits follow it.
            if (consumeFallback() || digits == 0) {
                return;
            }
            // Even below 0x80: it may be the trail byte of a double-byte character.
            byte(static_cast<unsigned char>(value));
            return;
        }
        if (consumeFallback()) {
            return;
        }
        switch (c) {
        case '\\':
        case '{':
        case '}':
            append(QLatin1Char(c));
            break;
        case '~':
            append(QLatin1Char(' '));
            break;
        case '_':
            append(QLatin1Char('-'));
            break;
        case '\n':
        case '\r':
            // A backslash right before a line break means the same as \par.
            append(QLatin1Char('\n'));
            break;
        case '\t':
            append(QLatin1Char('\t'));
            break;
        case '*':
            flushBytes();
            // Leaves the group out unless a destination that is understood follows. In
            // {\*\generator X;} the generator word replaces this Skip through setDestination(),
            // since insideSkipped was settled at the brace.
            group().destination = Destination::Skip;
            break;
        default:
            // \- (optional hyphen), \| and \: show nothing.
            break;
        }
    }

    void controlWord(std::string_view name, bool hasParameter, int parameter)
    {
        const auto &table = words();
        const auto it = table.find(name);
        if (it == table.end()) {
            // An unknown word changes no state, so the text after it is kept; it still counts as
            // one replacement unit.
            consumeFallback();
            return;
        }
        const WordAction action = it->second;
        // Handled before the fallback check because the data must be jumped over even when the
        // word is itself a replacement; otherwise its raw bytes would be read as braces and
        // backslashes. Word and data together count as one unit.
        if (action.word == Word::Binary) {
            // Raw data of the given length, whatever bytes it holds.
            flushBytes();
            // A negative length counts as 0, and one that runs past the input stops at its end.
            const qsizetype length = std::min<qsizetype>(std::max(parameter, 0), m_end - m_p);
            m_p += length;
            consumeFallback();
            return;
        }
        if (consumeFallback()) {
            return;
        }
        // The reference stays valid through the calls below because only openGroup() and
        // closeGroup() change the stack, and no control word leads there.
        Group &g = group();
        switch (action.word) {
        case Word::SkipDestination:
        case Word::FontTable:
        case Word::Info:
        case Word::Title:
        case Word::Author:
        case Word::Subject:
        case Word::Keywords:
        case Word::Comment:
        case Word::CreationTime:
        case Word::Generator:
        case Word::Upr:
        case Word::Ud:
            destinationWord(action.word, g);
            break;
        case Word::Ansi:
        case Word::Mac:
        case Word::Pc:
        case Word::Pca:
        case Word::AnsiCodePage:
        case Word::Font:
        case Word::FontCharset:
        case Word::FontCodePage:
            codePageWord(action.word, hasParameter, parameter, g);
            break;
        default:
            textWord(action, hasParameter, parameter, g);
            break;
        }
    }

    // A word that starts or ends a destination: where the text that follows goes.
    void destinationWord(Word word, Group &g)
    {
        flushBytes();
        switch (word) {
        case Word::SkipDestination:
            g.destination = Destination::Skip;
            break;
        case Word::FontTable:
            setDestination(Destination::FontTable);
            break;
        case Word::Info:
            setDestination(Destination::Info);
            break;
        case Word::Title:
        case Word::Author:
        case Word::Subject:
        case Word::Keywords:
        case Word::Comment:
        case Word::CreationTime:
            // These words count only where the group has inherited Info: in {\info{\title X}} the
            // inner group turns from Info to Title. A \title anywhere else has its text left out.
            g.destination = g.destination == Destination::Info ? infoField(word) : Destination::Skip;
            break;
        case Word::Generator:
            setDestination(Destination::Generator);
            break;
        case Word::Upr:
            g.upr = true;
            g.beforeUpr = g.destination;
            g.destination = Destination::Skip;
            break;
        case Word::Ud:
            if (g.upr) {
                g.destination = g.beforeUpr;
                g.upr = false;
            }
            break;
        default:
            break;
        }
    }

    // A word that says in which code page the bytes that follow are.
    void codePageWord(Word word, bool hasParameter, int parameter, Group &g)
    {
        // The document-wide words need no flush: byte() noted the code page of the waiting bytes
        // and starts a new run when it changes.
        switch (word) {
        case Word::Ansi:
            m_documentCodePage = 1252;
            break;
        case Word::Mac:
            m_documentCodePage = 10000;
            break;
        case Word::Pc:
            m_documentCodePage = 437;
            break;
        case Word::Pca:
            m_documentCodePage = 850;
            break;
        case Word::AnsiCodePage:
            if (hasParameter && parameter > 0) {
                m_documentCodePage = knownCodePage(parameter);
            }
            break;
        case Word::Font:
            // In the font table \f names the font being defined, elsewhere it selects one. After
            // {\f1\fcharset204 Name;} font 1 maps to 1251, so \f1\'cf in the text is a Cyrillic
            // letter. A font without an entry uses the document's code page.
            if (g.destination == Destination::FontTable) {
                m_definedFont = parameter;
            } else {
                flushBytes();
                const auto font = m_fontCodePages.find(parameter);
                g.codePage = font == m_fontCodePages.end() ? 0 : font->second;
            }
            break;
        case Word::FontCharset:
            if (g.destination == Destination::FontTable && m_fontCodePages.size() < maximumFonts) {
                const int codePage = codePageOfCharset(parameter);
                // A charset that names no code page does not overwrite one already known:
                // \cpg1251\fcharset0 keeps 1251.
                if (codePage > 0 || !m_fontCodePages.contains(m_definedFont)) {
                    m_fontCodePages[m_definedFont] = codePage;
                }
            }
            break;
        case Word::FontCodePage:
            if (g.destination == Destination::FontTable && m_fontCodePages.size() < maximumFonts && parameter > 0) {
                m_fontCodePages[m_definedFont] = knownCodePage(parameter);
            }
            break;
        default:
            break;
        }
    }

    // A word that is text, or changes how the text that follows is read.
    void textWord(const WordAction &action, bool hasParameter, int parameter, Group &g)
    {
        switch (action.word) {
        case Word::Character:
            append(QChar(action.character));
            break;
        case Word::Plain:
            flushBytes();
            g.codePage = 0;
            g.hidden = false;
            break;
        case Word::Hidden:
            flushBytes();
            // Both \v and \v1 hide, \v0 shows again; hasParameter tells the bare word from an
            // explicit 0.
            g.hidden = !hasParameter || parameter != 0;
            break;
        case Word::UnicodeSkip:
            g.unicodeSkip = std::clamp(parameter, 0, 16);
            break;
        case Word::Unicode: {
            const int unit = parameter < 0 ? parameter + 65536 : parameter;
            if (unit >= 0 && unit <= 0xFFFF) {
                append(QChar(char16_t(unit)));
            }
            // Set even when the number was out of range and nothing was added, so that its
            // replacement is dropped too.
            m_fallback = g.unicodeSkip;
            break;
        }
        case Word::Year:
        case Word::Month:
        case Word::Day:
        case Word::Hour:
        case Word::Minute:
        case Word::Second:
            // Other time stamps, such as \revtim, use the same words, so the destination decides
            // whether they count.
            if (g.destination == Destination::CreationTime) {
                m_date[int(action.word) - int(Word::Year)] = parameter;
            }
            break;
        default:
            break;
        }
    }

    static Destination infoField(Word word)
    {
        switch (word) {
        case Word::Title:
            return Destination::Title;
        case Word::Author:
            return Destination::Author;
        case Word::Subject:
            return Destination::Subject;
        case Word::Keywords:
            return Destination::Keywords;
        case Word::Comment:
            return Destination::Comment;
        case Word::CreationTime:
            return Destination::CreationTime;
        default:
            return Destination::Skip;
        }
    }

    void finishDate()
    {
        const QDate date(m_date[0], m_date[1], m_date[2]);
        const QTime time(m_date[3], m_date[4], m_date[5]);
        // A document without \creatim leaves zeros, which make no valid date, and creationDate
        // stays unset. An impossible time costs only the time: the date is kept, at midnight.
        if (date.isValid() && m_date[0] > 1) {
            m_converted.creationDate = QDateTime(date, time.isValid() ? time : QTime(0, 0));
        }
        // The generator ends with the ';' that closes the destination.
        QString generator = m_generator.trimmed();
        if (generator.endsWith(u';')) {
            generator.chop(1);
        }
        m_converted.generator = ConvertedText::cappedField(generator);
        // Reports the document-wide code page as it stands at the end, even if fonts had some text
        // decoded with others.
        m_converted.charset = codePageName(m_documentCodePage);
        // Blanks are collapsed before the cap is applied, so that they don't use up a field's
        // length.
        for (QString *field : {&m_converted.title, &m_converted.author, &m_converted.subject, &m_converted.keywords,
                               &m_converted.comment}) {
            *field = ConvertedText::cappedField(field->simplified());
        }
    }

    // Blanks before a line end are dropped, and more than one empty line in a
    // row; so are control characters, which \'hh can give.
    static QString tidy(const QString &text)
    {
        QString out;
        out.reserve(text.size());
        int newlines = 0;
        for (const QChar c : text) {
            if (c == u'\n') {
                while (!out.isEmpty() && (out.back() == u' ' || out.back() == u'\t')) {
                    out.chop(1);
                }
                // Newlines at the very start are dropped, and at most two in a row are kept: a, a
                // blank and four newlines, then b, come out as a, two newlines, b.
                if (++newlines <= 2 && !out.isEmpty()) {
                    out.append(c);
                }
            } else if (c.unicode() >= 0x20 || c == u'\t') {
                newlines = 0;
                out.append(c);
            }
        }
        while (!out.isEmpty() && out.back().isSpace()) {
            out.chop(1);
        }
        return out;
    }

    // Bounds the font map for input that defines endless fonts; once it is full, entries already
    // there are no longer changed either.
    static constexpr size_t maximumFonts = 4096;

    const char *m_p;
    const char *m_end;
    std::vector<Group> m_groups;
    // Open braces beyond the deepest stacked group; while above 0, target() returns null.
    int m_tooDeep = 0;
    int m_fallback = 0;
    int m_documentCodePage = 1252;
    int m_definedFont = 0;
    std::unordered_map<int, int> m_fontCodePages;
    std::unordered_map<int, std::unique_ptr<QStringDecoder>> m_decoders;
    std::string m_bytes;
    // The code page of the bytes in m_bytes, noted when they were added; it has no meaning while
    // that buffer is empty.
    int m_bytesCodePage = 1252;
    QString m_generator;
    // Year, month, day, hour, minute and second; 0 where the document gave none.
    int m_date[6] = {0, 0, 0, 0, 0, 0};
    ConvertedText m_converted;
};
} // namespace

ConvertedText RtfToText::convert(QByteArrayView rtf)
{
    // Each call has a parser of its own, so the word table, which is not changed once built, is
    // all that calls share.
    return Parser(rtf).run();
}
