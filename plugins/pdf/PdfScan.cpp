// SPDX-License-Identifier: GPL-3.0-or-later
//
// Written by hand (see PdfScan.h): a tokenizer of PDF objects that keeps
// only the few keys it is asked about, and streaming decoders of the
// filters an embedded file uses, over zlib.
#include "PdfScan.h"

#include <QHash>
#include <QSet>
#include <QStringDecoder>

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <memory>

namespace PdfScan
{
namespace
{
// Names and strings are kept up to this many bytes; the rest is read past.
constexpr qsizetype maxKeptBytes = 4096;
// Serves twice: decodeSpan() hands encoded bytes on in steps of this size, and Inflate::push()
// keeps an output buffer of this size on the stack, so a larger value costs stack in whichever
// thread runs the scan.
constexpr qsizetype pieceSize = 64 * 1024;

bool isWhite(char c)
{
    return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0';
}

bool isDelimiter(char c)
{
    return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' || c == '/' || c == '%';
}

// The complement of the two classes above, so each byte is white, a delimiter or regular. Names,
// numbers and keywords are read as runs of regular bytes; bytes above 0x7f count as regular and so
// stay inside a name.
bool isRegular(char c)
{
    return !isWhite(c) && !isDelimiter(c);
}

// The value 0 to 15 of a hexadecimal digit of either case, or -1. The decoders skip a byte that
// gives -1, while name() takes a '#' literally unless two real digits follow it.
int hexValue(char c)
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

// What a dictionary says of the keys we read.
struct Dict {
    // Empty when the key is absent or its value is not a direct name: references are not resolved
    // while parsing, for this and the other fields alike.
    QByteArray type;
    QByteArray subtype;
    // /Contents: the streams a page draws; indirect arrays unresolved.
    QList<qint64> contents;
    // Set when /Contents is neither a reference nor an array. The text of an annotation sets it
    // too, which is why dictionary() heeds it only for a dictionary whose type is Page.
    bool contentsUnresolved = false;
    // In the order they are to be undone, the first one applied to the raw bytes. A single name
    // and an array of names end up in the same form.
    QList<QByteArray> filters;
    bool decodeParms = false;
    qint64 size = -1;
    // Stays -1 for an indirect length such as "/Length 12 0 R"; streamAfter() then looks for
    // "endstream" instead.
    qint64 length = -1;
    // In an object stream, the offset in the decoded data where the header of numbers ends and the
    // first object begins.
    qint64 first = -1;
    bool encrypt = false;
    QByteArray fileName;
    QByteArray unicodeName;
    // The /F or /UF entry of an /EF dictionary: an embedded file stream.
    qint64 fileStream = -1;
    // Copied up from the /EF dictionary inside this one. A value of 0 or more is what marks this
    // dictionary as a file specification.
    qint64 efStream = -1;
    // The references among its own values; its /Resources and /XObject entries.
    QList<qint64> refs;
    // Filled when /Resources is a reference; a direct dictionary goes to the next field instead.
    // formsDrawnBy() tries the direct one first, then looks this number up. The /XObject fields
    // below are split the same way.
    qint64 resourcesRef = -1;
    std::shared_ptr<Dict> resources;
    qint64 xobjectsRef = -1;
    QList<qint64> xobjects;
    bool hasXObjects = false;
    // Its keys (an /XObject dictionary's are the names a form draws).
    QList<QByteArray> keys;
    // Cut to 128 bytes like the other keys, the same length at which DoCounter cuts the names it
    // collects, so that the two can be compared.
    QList<QByteArray> xobjectNames;
};

// One parsed value; the kind tells which of the other fields mean anything. None stands for the
// end of the data, a stray bracket or a value skipped for its depth. A Ref keeps the object number
// and drops the generation, and a Real keeps no number at all, as no key read here needs one.
struct Value {
    enum Kind { None, Integer, Real, Ref, Name, String, Array, Dictionary, Keyword } kind = None;
    qint64 integer = 0;
    // A name's or a string's bytes, a keyword's text.
    QByteArray bytes;
    // The names an array holds (a filter list), its references.
    QList<QByteArray> names;
    QList<qint64> refs;
    std::shared_ptr<Dict> dict;
};

// A file specification found while parsing: its name, its embedded stream.
struct Specification {
    QString name;
    // The object number of the embedded stream. It may name an object that is no stream or does
    // not exist; scan() drops such an entry when it looks the number up.
    qint64 stream;
};

// The leading bytes choose the encoding and are not part of the text: FE FF 00 41 is read as
// UTF-16 big endian and gives "A". Without a mark each byte becomes one character, so the
// conversion has no failing case there.
QString textString(const QByteArray &bytes)
{
    if (bytes.startsWith("\xfe\xff")) {
        QStringDecoder decoder(QStringDecoder::Utf16BE);
        return decoder(bytes.mid(2));
    }
    if (bytes.startsWith("\xef\xbb\xbf")) {
        return QString::fromUtf8(bytes.mid(3));
    }
    // PDFDocEncoding agrees with Latin-1 on every letter a file name uses.
    return QString::fromLatin1(bytes);
}

// Decides whether PdfExtractor reads annotations at all, through Structure::markupAnnotations.
// Link and Widget are left out to match annotationText(), which skips both; a kind added here but
// skipped there would only cost time.
bool isMarkup(const QByteArray &subtype)
{
    static const QByteArray kinds[] = {"Text", "FreeText", "Popup", "Highlight", "Underline", "Squiggly", "StrikeOut", "Stamp",
                                       "Caret", "Ink", "FileAttachment", "Square", "Circle", "Line", "Polygon", "PolyLine", "Sound", "Redact"};
    return std::find(std::begin(kinds), std::end(kinds), subtype) != std::end(kinds);
}

// A recursive reader of PDF objects over a view of bytes, going forward from a start offset and
// tolerating broken input. value() returns the outermost value, while what matters in dictionaries
// at any depth is gathered on the side: file specifications in the caller's list, the rest in the
// public members below. Callers therefore read those members after value(), even when the value
// itself is of no use to them. The viewed bytes must outlive the parser.
class Parser
{
public:
    Parser(QByteArrayView data, qsizetype position, QList<Specification> &specifications)
        : m_data(data)
        , m_position(position)
        , m_specifications(specifications)
    {
    }

    qsizetype position() const
    {
        return m_position;
    }

    void skipBlanks()
    {
        while (m_position < m_data.size()) {
            const char c = m_data[m_position];
            if (isWhite(c)) {
                ++m_position;
            } else if (c == '%') {
                // The line end itself is left for the next turn of the outer loop, which takes it
                // as white space.
                while (m_position < m_data.size() && m_data[m_position] != '\n' && m_data[m_position] != '\r') {
                    ++m_position;
                }
            } else {
                break;
            }
        }
    }

    // A non-negative integer at the position, or -1 (the position unchanged).
    qint64 integer()
    {
        // Blanks are consumed even when no integer follows and -1 is returned; it is the token
        // after them that stays untaken.
        skipBlanks();
        qsizetype at = m_position;
        qint64 value = 0;
        while (at < m_data.size() && m_data[at] >= '0' && m_data[at] <= '9') {
            // Tested before multiplying: up to this limit, value * 10 + 9 still fits in 64 bits. A
            // longer number gives -1 instead of wrapping round.
            if (value > (std::numeric_limits<qint64>::max() - 9) / 10) {
                return -1;
            }
            value = value * 10 + (m_data[at] - '0');
            ++at;
        }
        // Refuses an empty run and a number that is only the start of a longer token: "12.5" and
        // "12ab" both give -1, while "12/" or "12]" gives 12.
        if (at == m_position || (at < m_data.size() && isRegular(m_data[at]))) {
            return -1;
        }
        m_position = at;
        return value;
    }

    // The keyword at the position, without taking it.
    QByteArrayView peekKeyword()
    {
        // Moves past the blanks first, so position() afterwards is the keyword's first byte;
        // streamAfter() relies on that when it adds the length of "stream". A token longer than 16
        // bytes comes back cut.
        skipBlanks();
        qsizetype end = m_position;
        while (end < m_data.size() && isRegular(m_data[end]) && end - m_position < 16) {
            ++end;
        }
        return m_data.sliced(m_position, end - m_position);
    }

    // Reads one value, chosen by its first byte, and leaves the position after it. Arrays and
    // dictionaries call back here with depth + 1, so depth is also the measure of the stack in
    // use. Whatever the bytes are, the position moves forward or the result is a Keyword or the
    // end of the data, which is what lets the callers' loops end.
    Value value(int depth)
    {
        Value result;
        skipBlanks();
        if (m_position >= m_data.size()) {
            return result;
        }
        // Beyond this depth nesting is skipped by a flat loop instead of recursion, so a file of
        // countless open brackets cannot exhaust the stack.
        if (depth > maxNesting) {
            const qsizetype start = m_position;
            skipNested();
            // Stopped at once by a keyword: the caller's container ends there.
            if (m_position == start) {
                result.kind = Value::Keyword;
            }
            return result;
        }
        const char c = m_data[m_position];
        if (c == '/') {
            ++m_position;
            result.kind = Value::Name;
            result.bytes = name();
        } else if (c == '(') {
            result.kind = Value::String;
            result.bytes = literalString();
        } else if (c == '<' && m_position + 1 < m_data.size() && m_data[m_position + 1] == '<') {
            m_position += 2;
            result.kind = Value::Dictionary;
            result.dict = dictionary(depth);
        } else if (c == '<') {
            result.kind = Value::String;
            result.bytes = hexString();
        } else if (c == '[') {
            ++m_position;
            result.kind = Value::Array;
            array(depth, result.names, result.refs);
        } else if (c == ']' || c == '>' || c == ')' || c == '{' || c == '}') {
            // Out of place: taken as nothing, so that the caller moves on.
            ++m_position;
        } else {
            const qsizetype start = m_position;
            while (m_position < m_data.size() && isRegular(m_data[m_position])) {
                ++m_position;
            }
            const QByteArrayView token = m_data.sliced(start, m_position - start);
            bool ok = false;
            // Eighteen characters always fit in 64 bits. A longer run of digits is not converted
            // and falls to the Real branch below, as "12.5" does, so it can be neither a size nor
            // an object number.
            const qint64 number = token.size() <= 18 ? QByteArray(token.data(), token.size()).toLongLong(&ok) : 0;
            if (ok) {
                result.kind = Value::Integer;
                result.integer = number;
                // "N G R": a reference.
                const qsizetype after = m_position;
                // Looks two tokens ahead. In "5 0 R" the 5 is followed by an integer and an R
                // standing alone, so it becomes a reference to object 5. In "[0 0 612 792]" the
                // integer is there but the R is not, so the position goes back to just after the
                // first number and the others are read as values of their own.
                if (number >= 0 && integer() >= 0) {
                    skipBlanks();
                    if (m_position < m_data.size() && m_data[m_position] == 'R'
                        && (m_position + 1 == m_data.size() || !isRegular(m_data[m_position + 1]))) {
                        ++m_position;
                        result.kind = Value::Ref;
                        return result;
                    }
                }
                m_position = after;
            } else if (!token.isEmpty() && (token[0] == '-' || token[0] == '+' || token[0] == '.' || (token[0] >= '0' && token[0] <= '9'))) {
                result.kind = Value::Real;
            } else {
                result.kind = Value::Keyword;
                result.bytes = QByteArray(token.data(), std::min<qsizetype>(token.size(), 16));
            }
        }
        return result;
    }

private:
    // Called with the slash already taken. "#" and two hexadecimal digits stand for one byte:
    // "A#42" gives "AB". Decoding matters because the keys are compared as plain text afterwards.
    // Past the kept length the bytes are still consumed, so the position ends behind the whole
    // name.
    QByteArray name()
    {
        QByteArray bytes;
        while (m_position < m_data.size() && isRegular(m_data[m_position])) {
            char c = m_data[m_position++];
            if (c == '#' && m_position + 1 < m_data.size() && hexValue(m_data[m_position]) >= 0 && hexValue(m_data[m_position + 1]) >= 0) {
                c = char(hexValue(m_data[m_position]) * 16 + hexValue(m_data[m_position + 1]));
                m_position += 2;
            }
            if (bytes.size() < maxKeptBytes) {
                bytes += c;
            }
        }
        return bytes;
    }

    // Called on the opening parenthesis, unlike name(). An unclosed string runs to the end of the
    // data.
    QByteArray literalString()
    {
        QByteArray bytes;
        ++m_position;
        // Balanced parentheses belong to the string; a count, not a recursion.
        qint64 open = 1;
        while (m_position < m_data.size()) {
            char c = m_data[m_position++];
            if (c == '\\') {
                if (m_position >= m_data.size()) {
                    break;
                }
                c = m_data[m_position++];
                switch (c) {
                case 'n':
                    c = '\n';
                    break;
                case 'r':
                    c = '\r';
                    break;
                case 't':
                    c = '\t';
                    break;
                case 'b':
                    c = '\b';
                    break;
                case 'f':
                    c = '\f';
                    break;
                case '\r':
                    // A backslash before a line end continues the string on the next line and adds
                    // nothing to it; CR LF counts as one line end.
                    if (m_position < m_data.size() && m_data[m_position] == '\n') {
                        ++m_position;
                    }
                    continue;
                case '\n':
                    continue;
                default:
                    // One to three octal digits: "\101" is 1 * 64 + 0 * 8 + 1 = 65, the letter A.
                    // Higher codes keep their low eight bits. Any other escaped character stands
                    // for itself, so an escaped parenthesis is kept without touching the count of
                    // open ones.
                    if (c >= '0' && c <= '7') {
                        int code = c - '0';
                        for (int i = 0; i < 2 && m_position < m_data.size() && m_data[m_position] >= '0' && m_data[m_position] <= '7'; ++i) {
                            code = code * 8 + (m_data[m_position++] - '0');
                        }
                        c = char(code & 0xff);
                    }
                    break;
                }
            } else if (c == '(') {
                // Inner parentheses are kept as text: "(a(b)c)" takes the count to 2 and back to
                // 1, and the last one brings it to 0 and ends the string as a(b)c.
                ++open;
            } else if (c == ')' && --open == 0) {
                break;
            }
            if (bytes.size() < maxKeptBytes) {
                bytes += c;
            }
        }
        return bytes;
    }

    // Called on the opening bracket. Bytes that are no digits are passed over, and an odd last
    // digit is taken as if a 0 followed: "<414>" gives the bytes 41 and 40.
    QByteArray hexString()
    {
        QByteArray bytes;
        ++m_position;
        int high = -1;
        while (m_position < m_data.size()) {
            const char c = m_data[m_position++];
            if (c == '>') {
                break;
            }
            const int digit = hexValue(c);
            if (digit < 0) {
                continue;
            }
            if (high < 0) {
                high = digit;
            } else {
                if (bytes.size() < maxKeptBytes) {
                    bytes += char(high * 16 + digit);
                }
                high = -1;
            }
        }
        if (high >= 0 && bytes.size() < maxKeptBytes) {
            bytes += char(high * 16);
        }
        return bytes;
    }

    // Called after the opening bracket. Only names and references directly in this array are
    // handed back; those in an array nested inside stay in that item and are dropped with it.
    void array(int depth, QList<QByteArray> &names, QList<qint64> &refs)
    {
        while (true) {
            skipBlanks();
            if (m_position >= m_data.size()) {
                return;
            }
            if (m_data[m_position] == ']') {
                ++m_position;
                return;
            }
            const qsizetype before = m_position;
            const Value item = value(depth + 1);
            if (item.kind == Value::Keyword) {
                // A keyword ends a broken array where the object ends.
                m_position = before;
                return;
            }
            if (item.kind == Value::Name && names.size() < 8) {
                names.append(item.bytes);
            } else if (item.kind == Value::Ref) {
                refs.append(item.integer);
            }
            // Keeps the loop moving should an item ever take no bytes; without progress it would
            // not end.
            if (m_position == before) {
                ++m_position;
            }
        }
    }

    // Called after the opening brackets. The result is not null even for a broken dictionary: it
    // holds what was read up to the break. When the loop is done, the findings about this
    // dictionary go to the parser's shared members, so inner dictionaries report before the outer
    // one that holds them.
    std::shared_ptr<Dict> dictionary(int depth)
    {
        auto dict = std::make_shared<Dict>();
        while (true) {
            skipBlanks();
            if (m_position >= m_data.size()) {
                break;
            }
            if (m_data[m_position] == '>') {
                m_position += m_position + 1 < m_data.size() && m_data[m_position + 1] == '>' ? 2 : 1;
                break;
            }
            const qsizetype before = m_position;
            const Value key = value(depth + 1);
            if (key.kind == Value::Keyword) {
                // "endobj", "stream": the dictionary was never closed.
                m_position = before;
                break;
            }
            // Something that is no name cannot be a key. It is dropped and the next value is tried
            // as a key, so one stray token does not lose the entries after it.
            if (key.kind != Value::Name || m_position >= m_data.size()) {
                if (m_position == before) {
                    ++m_position;
                }
                continue;
            }
            skipBlanks();
            const qsizetype valueStart = m_position;
            const Value item = value(depth + 1);
            if (item.kind == Value::Keyword) {
                m_position = valueStart;
                break;
            }
            const QByteArray &name = key.bytes;
            dict->keys.append(name.left(128));
            // Counted whatever the dictionary claims to be. drawingUnbounded() multiplies this
            // count by the largest drawing, so counting too many is harmless where too few would
            // not be.
            if (name == "AP") {
                ++m_appearances;
            }
            if (item.kind == Value::Ref) {
                dict->refs.append(item.integer);
            }
            if (name == "Resources" && item.kind == Value::Ref) {
                dict->resourcesRef = item.integer;
            } else if (name == "Resources" && item.kind == Value::Dictionary) {
                dict->resources = item.dict;
            } else if (name == "XObject" && item.kind == Value::Ref) {
                dict->hasXObjects = true;
                dict->xobjectsRef = item.integer;
            } else if (name == "XObject" && item.kind == Value::Dictionary) {
                dict->hasXObjects = true;
                // For an /XObject dictionary its references are the objects it names and its keys
                // are their names, so both lists are copied out of the inner dictionary.
                dict->xobjects = item.dict->refs;
                dict->xobjectNames = item.dict->keys;
            }
            if (name == "Type" && item.kind == Value::Name) {
                dict->type = item.bytes;
            } else if (name == "Subtype" && item.kind == Value::Name) {
                dict->subtype = item.bytes;
            } else if (name == "Contents" && item.kind == Value::Ref) {
                dict->contents = {item.integer};
            } else if (name == "Contents" && item.kind == Value::Array) {
                dict->contents = item.refs;
            } else if (name == "Contents") {
                dict->contentsUnresolved = true;
            } else if (name == "Filter") {
                if (item.kind == Value::Name) {
                    dict->filters = {item.bytes};
                } else if (item.kind == Value::Array) {
                    dict->filters = item.names;
                }
            } else if (name == "DecodeParms" || name == "DP") {
                dict->decodeParms = item.kind == Value::Dictionary || item.kind == Value::Array || item.kind == Value::Ref;
            } else if (name == "Size" && item.kind == Value::Integer) {
                dict->size = item.integer;
            } else if (name == "Length" && item.kind == Value::Integer) {
                dict->length = item.integer;
            } else if (name == "First" && item.kind == Value::Integer) {
                dict->first = item.integer;
            } else if (name == "Encrypt") {
                dict->encrypt = item.kind == Value::Dictionary || item.kind == Value::Ref;
            } else if (name == "UF" && item.kind == Value::String) {
                dict->unicodeName = item.bytes;
            } else if (name == "F" && item.kind == Value::String) {
                dict->fileName = item.bytes;
            } else if ((name == "F" || name == "UF") && item.kind == Value::Ref) {
                // The stream under /F wins over that under /UF in whichever order the two keys
                // stand.
                if (dict->fileStream < 0 || name == "F") {
                    dict->fileStream = item.integer;
                }
            } else if (name == "EF" && item.kind == Value::Dictionary) {
                dict->efStream = item.dict->fileStream;
            }
        }
        if (isMarkup(dict->subtype)) {
            m_markup = true;
        }
        // What a page draws, whatever type the dictionary claims: poppler may take it for a page.
        if (!dict->contents.isEmpty()) {
            m_pages.append(dict->contents);
        } else if (dict->type == "Page" && dict->contentsUnresolved) {
            // A page whose contents are not known still has to count. No object has the number -1,
            // so drawingUnbounded() finds no size for it and reports the drawing as unbounded.
            m_pages.append(QList<qint64>{-1});
        }
        if (dict->efStream >= 0) {
            // For the name the preference is the other way round: /UF first, and /F when that is
            // absent or empty.
            const QByteArray &name = dict->unicodeName.isEmpty() ? dict->fileName : dict->unicodeName;
            m_specifications.append({textString(name), dict->efStream});
        }
        return dict;
    }

    // Past a value nested too deep: brackets counted, strings read past,
    // nothing kept; a keyword that ends an object ends it too, untaken.
    void skipNested()
    {
        // Brackets left open since the start. A plain integer, so any depth costs no stack.
        qint64 open = 0;
        while (m_position < m_data.size()) {
            const char c = m_data[m_position];
            if (isRegular(c)) {
                const qsizetype start = m_position;
                while (m_position < m_data.size() && isRegular(m_data[m_position])) {
                    ++m_position;
                }
                const QByteArrayView token = m_data.sliced(start, m_position - start);
                if (token == "endobj" || token == "stream" || token == "endstream" || token == "obj") {
                    m_position = start;
                    return;
                }
                // No bracket is open, so this token was the whole value: a number, or a name whose
                // slash was just passed.
                if (open <= 0) {
                    return;
                }
                continue;
            }
            if (c == '(') {
                // Called for the move alone, as is hexString() below; brackets inside a string
                // must not change the count.
                literalString();
                continue;
            }
            if (c == '<' && (m_position + 1 >= m_data.size() || m_data[m_position + 1] != '<')) {
                hexString();
                continue;
            }
            if (c == '[' || c == '<') {
                open += 1;
                m_position += c == '<' ? 2 : 1;
            } else if (c == ']' || c == '>') {
                open -= 1;
                m_position += c == '>' && m_position + 1 < m_data.size() && m_data[m_position + 1] == '>' ? 2 : 1;
            } else {
                ++m_position;
            }
            if (open <= 0 && (c == ']' || c == '>' || isWhite(c))) {
                return;
            }
        }
    }

public:
    bool m_markup = false;
    // Dictionaries with an appearance (/AP): annotations poppler draws with the page.
    qint64 m_appearances = 0;
    // Each page's content streams (-1: not known here).
    QList<QList<qint64>> m_pages;

private:
    QByteArrayView m_data;
    qsizetype m_position;
    QList<Specification> &m_specifications;
};

// Where "N G obj" ends when the "obj" at @p at is preceded by two numbers.
bool objectHeader(QByteArrayView data, qsizetype at, qint64 &number)
{
    // Walks backwards from "obj". For "12 0 obj" it passes a blank, reads 0, passes a blank, reads
    // 12 and gives object 12. In "endobj" the first step already fails, as no blank stands before
    // the "obj".
    qsizetype p = at;
    const auto blanks = [&]() {
        const qsizetype start = p;
        while (p > 0 && isWhite(data[p - 1])) {
            --p;
        }
        return p < start;
    };
    const auto digits = [&](qint64 &value) {
        const qsizetype end = p;
        // Ten digits at most, so the conversion cannot overflow. A longer number leaves a digit in
        // front, and the final test for a regular byte then refuses the header.
        while (p > 0 && data[p - 1] >= '0' && data[p - 1] <= '9' && end - p < 10) {
            --p;
        }
        if (p == end) {
            return false;
        }
        value = QByteArray(data.data() + p, end - p).toLongLong();
        return true;
    };
    qint64 generation = 0;
    if (!blanks() || !digits(generation) || !blanks() || !digits(number)) {
        return false;
    }
    return p == 0 || !isRegular(data[p - 1]);
}

// The encoded bytes of a stream as the half-open range [begin, end) of file offsets. The
// dictionary is shared with the table of objects that scan() keeps.
struct Stream {
    qsizetype begin = 0;
    qsizetype end = 0;
    std::shared_ptr<Dict> dict;
};

// The stream whose dictionary ends at the parser's position, if one follows.
bool streamAfter(QByteArrayView data, Parser &parser, const Dict &dict, Stream &stream)
{
    if (parser.peekKeyword() != "stream") {
        return false;
    }
    qsizetype begin = parser.position() + 6;
    // Accepts CR LF, LF or CR alone after the keyword, or no line end at all.
    if (begin < data.size() && data[begin] == '\r') {
        ++begin;
    }
    if (begin < data.size() && data[begin] == '\n') {
        ++begin;
    }
    begin = std::min(begin, data.size());
    qsizetype end = -1;
    // Compared by subtraction, so that a huge declared length cannot overflow the sum. The length
    // is believed only if "endstream" follows with at most four white bytes between; otherwise the
    // keyword is searched for.
    if (dict.length >= 0 && dict.length <= data.size() - begin) {
        // The declared length, when "endstream" stands right after it.
        qsizetype after = begin + qsizetype(dict.length);
        while (after < data.size() && isWhite(data[after]) && after - begin - dict.length < 4) {
            ++after;
        }
        if (data.sliced(after).startsWith("endstream")) {
            end = begin + qsizetype(dict.length);
        }
    }
    if (end < 0) {
        // The first "endstream" from the start of the data, or the end of the file when there is
        // none.
        end = data.indexOf("endstream", begin);
        if (end < 0) {
            end = data.size();
        }
        // The line end before the keyword is no part of the data.
        if (end > begin && data[end - 1] == '\n') {
            --end;
        }
        if (end > begin && data[end - 1] == '\r') {
            --end;
        }
    }
    stream.begin = begin;
    stream.end = end;
    return true;
}

// One filter of a chain: takes bytes, hands what it makes to the next.
class Stage
{
public:
    using Sink = std::function<bool(const char *, qsizetype)>;
    explicit Stage(Sink next)
        : m_next(std::move(next))
    {
    }
    // The chain owns its stages through pointers to this base; a virtual destructor lets Inflate
    // free its zlib state.
    virtual ~Stage() = default;
    /// False once the stage or a later one will take no more.
    virtual bool push(const char *data, qsizetype size) = 0;
    /// True when the input ended where the encoding says it ends.
    virtual bool finish() = 0;

protected:
    Sink m_next;
};

// Inflates zlib data as it arrives, passing on at most pieceSize bytes at a time, so the memory
// used does not grow with the output. What was inflated before an error has already reached the
// next stage when push() returns false.
class Inflate : public Stage
{
public:
    explicit Inflate(Sink next)
        : Stage(std::move(next))
    {
        m_initialised = inflateInit(&m_stream) == Z_OK;
        m_ok = m_initialised;
    }
    ~Inflate() override
    {
        // Whether or not the data broke off: zlib's state is freed once.
        if (m_initialised) {
            inflateEnd(&m_stream);
        }
    }
    bool push(const char *data, qsizetype size) override
    {
        // Bytes after the end of the compressed data are swallowed without being an error; after a
        // failure nothing more is taken.
        if (!m_ok || m_ended) {
            return m_ok;
        }
        char buffer[pieceSize];
        while (size > 0) {
            // zlib counts its input in 32 bits, so a larger piece is handed over in parts.
            const uInt chunk = uInt(std::min<qsizetype>(size, 1 << 30));
            m_stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data));
            m_stream.avail_in = chunk;
            do {
                m_stream.next_out = reinterpret_cast<Bytef *>(buffer);
                m_stream.avail_out = sizeof buffer;
                const int status = inflate(&m_stream, Z_NO_FLUSH);
                const qsizetype made = qsizetype(sizeof buffer - m_stream.avail_out);
                // Passed on before the status is looked at, so the bytes made in a call that ends
                // or fails are not lost.
                if (made > 0 && !m_next(buffer, made)) {
                    m_ok = false;
                    return false;
                }
                if (status == Z_STREAM_END) {
                    m_ended = true;
                    return true;
                }
                if (status != Z_OK && status != Z_BUF_ERROR) {
                    m_ok = false;
                    return false;
                }
                // zlib could do nothing with what it has: it waits for more input, which is no
                // damage. The outer loop goes on to the next part, or push() returns for the next
                // piece.
                if (status == Z_BUF_ERROR && made == 0) {
                    break;
                }
            } while (m_stream.avail_in > 0 || m_stream.avail_out == 0);
            data += chunk;
            size -= chunk;
        }
        return true;
    }
    bool finish() override
    {
        // Data that stops before the end of the compressed stream is reported as incomplete,
        // although its bytes were delivered.
        return m_ok && m_ended;
    }

private:
    z_stream m_stream{};
    bool m_initialised = false;
    bool m_ok = false;
    bool m_ended = false;
};

// Two digits make a byte. A first digit waits in m_high across calls, because a pair may be split
// between two pieces of input.
class AsciiHex : public Stage
{
public:
    using Stage::Stage;
    bool push(const char *data, qsizetype size) override
    {
        QByteArray out;
        out.reserve(size / 2 + 1);
        for (qsizetype i = 0; i < size && !m_ended; ++i) {
            if (data[i] == '>') {
                m_ended = true;
                break;
            }
            const int digit = hexValue(data[i]);
            if (digit < 0) {
                continue;
            }
            if (m_high < 0) {
                m_high = digit;
            } else {
                out += char(m_high * 16 + digit);
                m_high = -1;
            }
        }
        // Nothing decoded, as from a piece of blanks, is success and does not call the next stage.
        return out.isEmpty() || m_next(out.constData(), out.size());
    }
    bool finish() override
    {
        if (m_high >= 0) {
            const char last = char(m_high * 16);
            m_high = -1;
            m_next(&last, 1);
        }
        return true;
    }

private:
    int m_high = -1;
    bool m_ended = false;
};

// Five characters from '!' to 'u' are the digits 0 to 84 of one 32-bit number, giving four bytes.
// The group is kept across calls, since pieces need not end at a group's edge; other characters
// are skipped.
class Ascii85 : public Stage
{
public:
    using Stage::Stage;
    bool push(const char *data, qsizetype size) override
    {
        QByteArray out;
        out.reserve(size + 4);
        for (qsizetype i = 0; i < size && !m_ended; ++i) {
            const char c = data[i];
            if (c == '~') {
                m_ended = true;
                break;
            }
            // Shorthand for four zero bytes, valid only between groups.
            if (c == 'z' && m_count == 0) {
                out.append(4, '\0');
            } else if (c >= '!' && c <= 'u') {
                m_group[m_count++] = c - '!';
                if (m_count == 5) {
                    flush(out, 4);
                }
            }
        }
        return out.isEmpty() || m_next(out.constData(), out.size());
    }
    bool finish() override
    {
        // A last group of n characters gives n - 1 bytes, filled up with the highest digit. "DZ"
        // is 35, 57, 84, 84, 84, whose top byte is 111, the letter o. A single character left over
        // yields nothing.
        if (m_count > 1) {
            QByteArray out;
            const int bytes = m_count - 1;
            while (m_count < 5) {
                m_group[m_count++] = 84;
            }
            flush(out, bytes);
            m_next(out.constData(), out.size());
        }
        return true;
    }

private:
    void flush(QByteArray &out, int bytes)
    {
        // Sixty-four bits, since five digits can exceed 32. For "87cUR" the digits 23, 22, 66, 52,
        // 49 make 1214606444, or 48 65 6C 6C in hexadecimal: "Hell", highest byte first.
        quint64 value = 0;
        for (const int digit : m_group) {
            value = value * 85 + quint64(digit);
        }
        for (int i = 0; i < bytes; ++i) {
            out += char((value >> (24 - 8 * i)) & 0xff);
        }
        m_count = 0;
    }
    int m_group[5] = {};
    int m_count = 0;
    bool m_ended = false;
};

// The chain of @p filters ending in @p sink, first filter first; empty when one is not ours.
std::vector<std::unique_ptr<Stage>> chain(const QList<QByteArray> &filters, const Stage::Sink &sink)
{
    std::vector<std::unique_ptr<Stage>> stages(size_t(filters.size()));
    Stage::Sink next = sink;
    // Built from the last filter back, because each stage needs its successor when it is made. For
    // ASCII85Decode then FlateDecode, Inflate is made first around the sink, then Ascii85 around
    // Inflate; the front of the vector takes the raw bytes.
    for (qsizetype i = filters.size() - 1; i >= 0; --i) {
        const QByteArray &filter = filters.at(i);
        std::unique_ptr<Stage> stage;
        if (filter == "FlateDecode" || filter == "Fl") {
            stage = std::make_unique<Inflate>(next);
        } else if (filter == "ASCIIHexDecode" || filter == "AHx") {
            stage = std::make_unique<AsciiHex>(next);
        } else if (filter == "ASCII85Decode" || filter == "A85") {
            stage = std::make_unique<Ascii85>(next);
        } else {
            return {};
        }
        // The stage lives on the heap, so this pointer stays good when its owner is moved into the
        // vector. It holds for as long as the returned stages do.
        Stage *raw = stage.get();
        next = [raw](const char *data, qsizetype size) {
            return raw->push(data, size);
        };
        stages[size_t(i)] = std::move(stage);
    }
    return stages;
}

// Feeds [begin, end) of the file through its filters into the sink. True means that all was read
// and each stage found its data complete; false covers a bad range, a filter without a stage, a
// sink that wants no more and data that broke off. In the last two cases the sink may already have
// received bytes.
bool decodeSpan(QByteArrayView file, qsizetype begin, qsizetype end, const QList<QByteArray> &filters, const Stage::Sink &sink)
{
    if (begin < 0 || end > file.size() || begin > end) {
        return false;
    }
    if (filters.isEmpty()) {
        for (qsizetype at = begin; at < end; at += pieceSize) {
            if (!sink(file.data() + at, std::min(pieceSize, end - at))) {
                return false;
            }
        }
        return true;
    }
    const std::vector<std::unique_ptr<Stage>> stages = chain(filters, sink);
    if (stages.empty()) {
        return false;
    }
    for (qsizetype at = begin; at < end; at += pieceSize) {
        if (!stages.front()->push(file.data() + at, std::min(pieceSize, end - at))) {
            return false;
        }
    }
    bool complete = true;
    for (const std::unique_ptr<Stage> &stage : stages) {
        // finish() stands first so that it runs for each stage even after one has reported false.
        // The order matters too: a first stage may still release held bytes, which the next one
        // must take before it finishes itself.
        complete = stage->finish() && complete;
    }
    return complete;
}

bool isImageCodec(const QByteArray &filter)
{
    return filter == "DCTDecode" || filter == "DCT" || filter == "JPXDecode" || filter == "JBIG2Decode" || filter == "CCITTFaxDecode"
        || filter == "CCF";
}

// Must name the filters chain() has stages for. A name accepted here without a stage would decode
// to nothing, and drawingUnbounded() would take the stream for one of size 0. The check in scan()
// for embedded files repeats the same list.
bool isOurs(const QByteArray &filter)
{
    return filter == "FlateDecode" || filter == "Fl" || filter == "ASCIIHexDecode" || filter == "AHx" || filter == "ASCII85Decode"
        || filter == "A85";
}

// Counts the "Do" operators of a stream as it goes by in pieces, with the
// names they draw (a string that holds "Do" counts too: never fewer).
struct DoCounter {
    // State is kept between calls, since a name or an operator may be cut by the edge of a piece.
    // For "/Fm1 Do" the blank ends the name, which becomes lastName, and the blank after "Do"
    // raises the count and adds Fm1 to the names.
    qint64 count = 0;
    QSet<QByteArray> names;
    QByteArray token;
    QByteArray name;
    QByteArray lastName;
    bool inName = false;
    void take(const char *data, qsizetype size)
    {
        for (qsizetype i = 0; i < size; ++i) {
            const char c = data[i];
            if (inName) {
                if (isRegular(c)) {
                    if (name.size() < 128) {
                        name += c;
                    }
                    continue;
                }
                inName = false;
                lastName = name;
            }
            if (c == '/') {
                inName = true;
                name.clear();
                token.clear();
                continue;
            }
            if (isRegular(c)) {
                // Three bytes are enough to tell "Do" from any longer word, which then has a third
                // byte.
                if (token.size() < 3) {
                    token += c;
                }
                continue;
            }
            if (token == "Do") {
                ++count;
                if (names.size() < 4096) {
                    names.insert(lastName);
                }
            }
            token.clear();
        }
    }
    // The end of the stream ends a last "Do" too.
    void finish()
    {
        take(" ", 1);
    }
};

// A form XObject as drawingUnbounded() measured it: its decoded bytes, how often it draws others
// and by what names. formBytes() then moves the weight from -2, not visited, through -1 to the
// final figure of 0 or more.
struct Form {
    qint64 size = 0;
    qint64 draws = 0;
    QSet<QByteArray> names;
    // Bytes drawn with its forms', once known; -1 while being weighed.
    qint64 weight = -2;
};

// The form XObjects a form's own resources name.
QList<qint64> formsDrawnBy(qint64 number, const QHash<qint64, Form> &forms, const QHash<qint64, std::shared_ptr<Dict>> &dictionaries,
                           bool &known)
{
    // Stays false on each early return, so an empty list with it means "cannot tell" and not
    // "draws nothing".
    known = false;
    const std::shared_ptr<Dict> form = dictionaries.value(number);
    if (!form) {
        return {};
    }
    std::shared_ptr<Dict> resources = form->resources ? form->resources : dictionaries.value(form->resourcesRef);
    if (!resources) {
        return {};
    }
    QList<qint64> named = resources->xobjects;
    QList<QByteArray> names = resources->xobjectNames;
    if (resources->xobjectsRef >= 0) {
        const std::shared_ptr<Dict> xobjects = dictionaries.value(resources->xobjectsRef);
        if (!xobjects) {
            return {};
        }
        named = xobjects->refs;
        names = xobjects->keys;
    }
    // A name the form does not hold is looked up in its caller's resources: no bound known here.
    const QSet<QByteArray> held(names.cbegin(), names.cend());
    for (const QByteArray &name : forms.value(number).names) {
        if (!held.contains(name)) {
            return {};
        }
    }
    known = true;
    QList<qint64> drawn;
    // All forms in the resources are returned, whether or not the form draws them, which keeps the
    // result an upper bound. Images fall out here, as they are not in the table of forms.
    for (const qint64 ref : std::as_const(named)) {
        if (forms.contains(ref)) {
            drawn.append(ref);
        }
    }
    return drawn;
}

// The most bytes a form draws (maxFormDraws and more: past the bound), or
// @p problem set: a form that draws through resources it does not name
// itself, a cycle, or nesting deeper than poppler's own bound.
qint64 formBytes(QHash<qint64, Form> &forms, const QHash<qint64, std::shared_ptr<Dict>> &dictionaries, const char *&problem)
{
    constexpr int maxDepth = 100;
    qint64 largest = 0;
    const QList<qint64> numbers = forms.keys();
    for (const qint64 start : numbers) {
        // Depth first, without recursion: each frame a form and the forms it draws.
        struct Frame {
            qint64 number;
            QList<qint64> drawn;
            qsizetype next = 0;
            qint64 heaviest = 0;
        };
        std::vector<Frame> stack;
        // True when the form is already weighed, in which case nothing is pushed, or when a frame
        // for it was pushed; false with the problem set. Marking the weight -1 on entry is what
        // reveals a cycle: meeting that mark again means the form is still open further down the
        // stack.
        const auto enter = [&](qint64 number) {
            Form &form = forms[number];
            if (form.weight >= 0) {
                return true;
            }
            if (form.weight == -1) {
                problem = "forms that draw each other";
                return false;
            }
            if (int(stack.size()) >= maxDepth) {
                problem = "forms nested past their bound";
                return false;
            }
            bool known = true;
            // A form without draws needs no resources, so missing ones do not count against it.
            QList<qint64> drawn = form.draws > 0 ? formsDrawnBy(number, forms, dictionaries, known) : QList<qint64>();
            if (!known) {
                problem = "a form that draws through resources it does not name";
                return false;
            }
            form.weight = -1;
            stack.push_back({number, std::move(drawn)});
            return true;
        };
        if (!enter(start)) {
            return 0;
        }
        while (!stack.empty()) {
            Frame &frame = stack.back();
            if (frame.next < frame.drawn.size()) {
                const qint64 child = frame.drawn.at(frame.next++);
                // Weighed already (drawn by another form too): its weight counts here as well.
                if (forms[child].weight >= 0) {
                    frame.heaviest = std::max(frame.heaviest, forms[child].weight);
                    continue;
                }
                // Pushing may move the vector's contents and leave the frame reference dangling,
                // so the loop starts over without touching it. The frame's next index was advanced
                // before this.
                if (!enter(child)) {
                    return 0;
                }
                continue;
            }
            Form &form = forms[frame.number];
            // Saturated past the bound: only "too much" matters beyond it.
            const qint64 draws = std::min(form.draws, maxFormDraws);
            // Each draw is charged at the weight of the heaviest form: 1,000 bytes of its own and
            // 10 draws with a heaviest of 500 make 6,000. Dividing first tells whether the product
            // would pass the bound, so the multiplication cannot overflow.
            const qint64 nested = frame.heaviest > 0 && draws > maxFormDraws / frame.heaviest ? maxFormDraws : draws * frame.heaviest;
            form.weight = std::min(form.size + nested, maxFormDraws + 1);
            const qint64 weight = form.weight;
            stack.pop_back();
            if (!stack.empty()) {
                stack.back().heaviest = std::max(stack.back().heaviest, weight);
            }
        }
        largest = std::max(largest, forms[start].weight);
    }
    return largest;
}

// See Structure::boundedDrawing. Each stream is decoded at most once, to maxStreamBytes.
const char *drawingUnbounded(QByteArrayView file, const QHash<qint64, Stream> &streams, const QHash<qint64, std::shared_ptr<Dict>> &dictionaries,
                             const QList<QList<qint64>> &pages, qint64 appearances)
{
    // Shared by all streams of the file together: a file of 1 MiB may inflate to 306 MiB in all
    // before the measuring gives up.
    qint64 budget = qint64(256) * 1024 * 1024 + qint64(file.size()) * 50;
    QHash<qint64, qint64> sizes;
    QHash<qint64, Form> forms;
    qint64 mostDraws = 0;
    qint64 largestDrawing = 0;
    for (auto it = streams.cbegin(); it != streams.cend(); ++it) {
        const Dict &dict = *it->dict;
        // These hold tables and objects, not drawing; scan() reads the object streams on its own.
        if (dict.type == "XRef" || dict.type == "ObjStm") {
            continue;
        }
        // The last filter is the one whose output is the stream's content, so it decides whether
        // that is pixels.
        if (!dict.filters.isEmpty() && isImageCodec(dict.filters.constLast())) {
            // An image's codec makes pixels, not drawing: only where it says it is an image.
            if (dict.subtype != "Image") {
                return "an image codec on a stream that is no image";
            }
            continue;
        }
        if (!std::all_of(dict.filters.cbegin(), dict.filters.cend(), isOurs)) {
            return "a filter not ours to decode";
        }
        // A page's content stream carries no subtype, so a missing one counts as drawing. Streams
        // of other subtypes are measured for size but not searched for draws.
        const bool drawing = dict.subtype.isEmpty() || dict.subtype == "Form";
        qint64 size = 0;
        DoCounter draws;
        // Predictors change no size that matters here: the inflated bytes are counted as they are.
        decodeSpan(file, it->begin, it->end, dict.filters, [&](const char *data, qsizetype length) {
            size += length;
            if (drawing) {
                draws.take(data, length);
            }
            // Stops the decoding just after a bound is passed, and the test below then sees the
            // excess. The result of decodeSpan() is not needed: a damaged stream counts for the
            // bytes it gave.
            return size <= maxStreamBytes && size <= budget;
        });
        if (size > maxStreamBytes || size > budget) {
            return "a stream past its bound";
        }
        draws.finish();
        budget -= size;
        sizes.insert(it.key(), size);
        if (dict.subtype == "Form") {
            forms.insert(it.key(), {size, draws.count, draws.names});
        } else if (drawing) {
            largestDrawing = std::max(largestDrawing, size);
        }
        mostDraws = std::max(mostDraws, draws.count);
    }
    // Bytes each form draws, its forms' included, each "Do" taken for the
    // costliest form of its resources; a tree of forms is drawn at every use.
    const char *problem = nullptr;
    const qint64 largestForm = formBytes(forms, dictionaries, problem);
    if (problem) {
        return problem;
    }
    // The busiest stream is paired with the heaviest form, even if the two never meet in the file.
    // Divided rather than multiplied, to stay clear of overflow.
    if (largestForm > 0 && mostDraws > maxFormDraws / largestForm) {
        return "forms drawn past their bound";
    }
    // Any stream may be an annotation's appearance, drawn once per annotation that names it.
    largestDrawing = std::max(largestDrawing, largestForm);
    if (largestDrawing > 0 && appearances > maxFormDraws / largestDrawing) {
        return "appearances drawn past their bound";
    }
    for (const QList<qint64> &contents : pages) {
        qint64 total = 0;
        for (const qint64 number : contents) {
            const auto found = sizes.constFind(number);
            // Skipped images and table streams have no size here, nor has a number that names no
            // stream; a page built on one of them cannot be bounded.
            if (found == sizes.cend()) {
                return "page contents that are no drawing stream";
            }
            // A stream listed twice by a page counts twice, as it is drawn twice.
            total += *found;
        }
        if (total > maxPageBytes) {
            return "a page past its bound";
        }
    }
    return nullptr;
}
} // namespace

// One object per byte plus 100,000: a file of 50,000 bytes may declare 150,000. PdfExtractor
// refuses a file above this before poppler sees it. A negative size is taken as 0.
qint64 objectBound(qint64 fileSize)
{
    return std::max<qint64>(fileSize, 0) + 100000;
}

// Finds objects by searching the bytes, not by following the file's own tables, so a damaged table
// hides nothing. The order of the steps counts: direct objects, trailers and tables come first,
// then object streams, which add dictionaries, pages and file names; the drawing is judged once
// all of these and the encryption flag are known, and the embedded files are listed last.
// Specifications from all steps share one list, in the order they were met.
Structure scan(QByteArrayView file)
{
    Structure structure;
    QList<Specification> specifications;
    QHash<qint64, Stream> streams;
    QList<qint64> embeddedTyped;
    QList<Stream> objectStreams;
    QList<QList<qint64>> pageContents;
    // Every object that is a dictionary (a stream's included), by number: what forms draw is found through them.
    QHash<qint64, std::shared_ptr<Dict>> dictionaries;
    // Set when an object stream was passed over. It could hold pages or forms, so no bound on the
    // drawing may be claimed.
    bool unread = false;
    qint64 appearances = 0;

    // Objects: each "N G obj" read once, a stream's data skipped.
    qsizetype position = 0;
    while (position < file.size()) {
        const qsizetype at = file.indexOf("obj", position);
        if (at < 0) {
            break;
        }
        position = at + 3;
        qint64 number = 0;
        // Rejects longer words such as "object", and "obj" without two numbers before it, "endobj"
        // among them.
        if ((position < file.size() && isRegular(file[position])) || !objectHeader(file, at, number)) {
            continue;
        }
        ++structure.objects;
        Parser parser(file, position, specifications);
        const Value value = parser.value(0);
        position = std::max(position, parser.position());
        structure.markupAnnotations = structure.markupAnnotations || parser.m_markup;
        pageContents += parser.m_pages;
        appearances += parser.m_appearances;
        if (value.kind != Value::Dictionary) {
            continue;
        }
        // A number met again replaces the earlier entry, so in a file with changes appended at its
        // end the later object counts.
        dictionaries.insert(number, value.dict);
        const Dict &dict = *value.dict;
        if (dict.type == "XRef" && dict.size >= 0) {
            structure.declaredObjects = std::max(structure.declaredObjects, dict.size);
            structure.encrypted = structure.encrypted || dict.encrypt;
        }
        Stream stream;
        if (!streamAfter(file, parser, dict, stream)) {
            continue;
        }
        stream.dict = value.dict;
        streams.insert(number, stream);
        if (dict.type == "EmbeddedFile") {
            embeddedTyped.append(number);
        } else if (dict.type == "ObjStm") {
            objectStreams.append(stream);
        }
        // Jumps over the stream's data, where bytes that happen to look like an object header
        // would otherwise be read as one.
        position = std::max(position, stream.end);
    }

    // Trailers and classic cross-reference sections.
    for (qsizetype at = file.indexOf("trailer"); at >= 0; at = file.indexOf("trailer", at + 7)) {
        Parser parser(file, at + 7, specifications);
        const Value value = parser.value(0);
        if (value.kind == Value::Dictionary) {
            // The largest claim wins, as a file can hold several trailers. A trailer without a
            // size gives -1 and changes nothing.
            structure.declaredObjects = std::max(structure.declaredObjects, value.dict->size);
            structure.encrypted = structure.encrypted || value.dict->encrypt;
        }
    }
    for (qsizetype at = file.indexOf("xref"); at >= 0; at = file.indexOf("xref", at + 4)) {
        // Whole words only, which leaves out the "xref" inside "startxref".
        if ((at > 0 && isRegular(file[at - 1])) || (at + 4 < file.size() && isRegular(file[at + 4]))) {
            continue;
        }
        Parser parser(file, at + 4, specifications);
        // Each section: its first object and count, then three tokens an entry.
        while (true) {
            // "0 6" announces objects 0 to 5 and declares 6; "100 3" declares 103. When no number
            // follows, as at the word "trailer", the loop ends.
            const qint64 first = parser.integer();
            const qint64 count = first >= 0 ? parser.integer() : -1;
            if (count < 0) {
                break;
            }
            // A sum that would overflow is set to the largest value, which fails the object bound
            // instead of wrapping to a small number that passes it.
            structure.declaredObjects = std::max(structure.declaredObjects, first > std::numeric_limits<qint64>::max() - count ? std::numeric_limits<qint64>::max() : first + count);
            qint64 entries = 0;
            while (entries < count && parser.integer() >= 0 && parser.integer() >= 0) {
                const QByteArrayView kind = parser.peekKeyword();
                if (kind != "n" && kind != "f") {
                    break;
                }
                parser.value(0);
                ++entries;
            }
            // A section cut short leaves the position inside its entries, so the next numbers
            // would be mistaken for a section's start.
            if (entries < count) {
                break;
            }
        }
    }

    // Object streams hold the file specifications of many writers: each
    // decoded within a budget of the file's size, the specifications read.
    qint64 budget = std::min<qint64>(qint64(256) * 1024 * 1024, qint64(file.size()) * 20 + 1024 * 1024);
    for (const Stream &stream : std::as_const(objectStreams)) {
        // Decode parameters may call for a predictor, which the stages here do not undo; the bytes
        // would not read as objects.
        if (budget <= 0 || stream.dict->decodeParms) {
            unread = true;
            continue;
        }
        QByteArray decoded;
        decodeSpan(file, stream.begin, stream.end, stream.dict->filters, [&](const char *data, qsizetype size) {
            if (size > budget) {
                return false;
            }
            budget -= size;
            decoded.append(data, size);
            return true;
        });
        const qsizetype first = stream.dict->first;
        if (first < 0 || first > decoded.size()) {
            continue;
        }
        // The header: a number and an offset per object; the objects follow in the same order.
        QList<qint64> numbers;
        Parser header(decoded, 0, specifications);
        // For the header "12 0 15 40" the numbers kept are 12 and 15; the offsets are read and
        // dropped.
        while (header.position() < first) {
            const qint64 number = header.integer();
            if (number < 0 || header.integer() < 0) {
                break;
            }
            numbers.append(number);
        }
        Parser parser(decoded, first, specifications);
        // The index counts values of every kind, not just dictionaries, to stay in step with the
        // numbers from the header.
        for (qsizetype index = 0;; ++index) {
            parser.skipBlanks();
            const qsizetype before = parser.position();
            if (before >= decoded.size()) {
                break;
            }
            const Value value = parser.value(0);
            if (parser.position() == before) {
                break;
            }
            if (value.kind == Value::Dictionary && index < numbers.size()) {
                dictionaries.insert(numbers.at(index), value.dict);
            }
        }
        structure.markupAnnotations = structure.markupAnnotations || parser.m_markup;
        pageContents += parser.m_pages;
        appearances += parser.m_appearances;
    }

    // Encryption is asked first, as encrypted streams cannot be measured. The result points to a
    // string literal, or is null when the drawing is bounded, which the next line turns into the
    // flag.
    structure.unboundedBy = structure.encrypted ? "encryption" : unread ? "an object stream not read" : drawingUnbounded(file, streams, dictionaries, pageContents, appearances);
    structure.boundedDrawing = !structure.unboundedBy;

    // Each embedded stream once: named by its first specification, then those no specification names.
    QSet<qint64> taken;
    // Takes the stream with this number unless it is missing or already listed. One that cannot be
    // decoded is still added, marked as such, so PdfExtractor can show its name although decode()
    // gives no data.
    const auto add = [&](qint64 number, const QString &name) {
        const auto found = streams.constFind(number);
        if (found == streams.cend() || taken.contains(number)) {
            return;
        }
        taken.insert(number);
        EmbeddedFile embedded;
        embedded.name = name;
        embedded.begin = found->begin;
        embedded.end = found->end;
        embedded.filters = found->dict->filters;
        embedded.decodable = !found->dict->decodeParms && !structure.encrypted
            && std::all_of(embedded.filters.cbegin(), embedded.filters.cend(), [](const QByteArray &filter) {
                   return filter == "FlateDecode" || filter == "Fl" || filter == "ASCIIHexDecode" || filter == "AHx"
                       || filter == "ASCII85Decode" || filter == "A85";
               });
        structure.embedded.append(embedded);
    };
    for (const Specification &specification : std::as_const(specifications)) {
        add(specification.stream, specification.name);
    }
    // A stream already added under a name is left alone by add(). The empty name here makes
    // PdfExtractor number the attachment instead.
    for (const qint64 number : std::as_const(embeddedTyped)) {
        add(number, QString());
    }
    return structure;
}

// Must be given the same bytes that scan() read, as the entry holds offsets into them. False also
// when the sink stops or the data breaks off, after part of it may have been delivered.
bool decode(QByteArrayView file, const EmbeddedFile &embedded, const std::function<bool(const char *data, qsizetype size)> &sink)
{
    if (!embedded.decodable) {
        return false;
    }
    return decodeSpan(file, embedded.begin, embedded.end, embedded.filters, sink);
}
} // namespace PdfScan
