// SPDX-License-Identifier: GPL-3.0-or-later
// Written here on libxml2 and libarchive: no library packaged in Debian gives
// an Office Open XML document's text part by part (KF6's reads the body only).
#include "OoxmlExtractor.h"

#include <ContainerWalk.h>
#include <TextSink.h>
#include <XmlStream.h>
#include <ZipParts.h>

#include <KFileMetaData/ExtractionResult>

#include <QCollator>
#include <QDateTime>
#include <QHash>
#include <QLocale>
#include <QSet>
#include <QTimeZone>

#include <cmath>

namespace
{
// The namespace of the wrapper that offers the same content in alternative forms. isFallback needs
// it because the wrapper belongs to no document family, so inFamily would not recognise it.
constexpr const char *markupCompatibility = "http://schemas.openxmlformats.org/markup-compatibility/2006";
// The id attribute that links an element to a relationship lives in one of these two namespaces,
// depending on whether the file is transitional or strict. relationshipId tries both.
constexpr const char *relationshipsNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr const char *strictRelationshipsNs = "http://purl.oclc.org/ooxml/officeDocument/relationships";

// Transitional and strict namespaces differ; the local names and the family tell.
bool inFamily(const XmlStream &xml, const char *family)
{
    // A substring test covers both spellings: ".../wordprocessingml/2006/main" and
    // ".../ooxml/wordprocessingml/main" both contain "wordprocessingml". A family name passed here
    // must therefore be a part that the two URIs share.
    return xml.namespaceUri().contains(family);
}
// The local name alone is not enough: "t" and "p" exist in WordprocessingML and in DrawingML, and
// "t" in SpreadsheetML as well. The four helpers below test name and family together, so a reader
// reacts just to its own vocabulary.
bool isWord(const XmlStream &xml, const char *name)
{
    return xml.name() == QByteArrayView(name) && inFamily(xml, "wordprocessingml");
}
bool isDrawing(const XmlStream &xml, const char *name)
{
    return xml.name() == QByteArrayView(name) && inFamily(xml, "drawingml");
}
bool isSheet(const XmlStream &xml, const char *name)
{
    return xml.name() == QByteArrayView(name) && inFamily(xml, "spreadsheetml");
}
bool isPresentation(const XmlStream &xml, const char *name)
{
    return xml.name() == QByteArrayView(name) && inFamily(xml, "presentationml");
}
// Each alternative is also given as a fallback for older readers: read once.
bool isFallback(const XmlStream &xml)
{
    return xml.is(markupCompatibility, "Fallback");
}

// Gives an empty string when neither namespace carries the attribute. Callers look the result up
// in an id map, where an unknown id yields an empty target that they then pass over.
QString relationshipId(const XmlStream &xml)
{
    QString id = xml.attribute("id", relationshipsNs);
    return id.isEmpty() ? xml.attribute("id", strictRelationshipsNs) : id;
}

// The type is the full URI from the file and the target a part name inside the package. Types are
// compared by their ending, as transitional and strict URIs differ at the front but share the last
// segment.
struct Relationship {
    QString type;
    QString target;
};

// The relationships of @p part: id -> resolved target, in the file's order.
QList<std::pair<QString, Relationship>> relationships(const ZipParts &parts, const QString &part)
{
    // "word/document.xml" gives "word/_rels/document.xml.rels". Without a slash lastIndexOf
    // returns -1, so left(0) is empty and mid(0) is the whole name. An empty part therefore gives
    // "_rels/.rels", the relationships of the package itself, which extract relies on.
    const qsizetype slash = part.lastIndexOf(QLatin1Char('/'));
    const QString relsName = part.left(slash + 1) + QStringLiteral("_rels/") + part.mid(slash + 1) + QStringLiteral(".rels");
    QList<std::pair<QString, Relationship>> found;
    XmlStream xml(parts.part(relsName));
    while (xml.next()) {
        // External targets, such as web links, are not parts of the package, so there is nothing
        // to resolve or read for them.
        if (xml.isStart() && xml.name() == "Relationship" && xml.attribute("TargetMode") != QLatin1String("External")) {
            const QString target = ZipParts::resolve(part, xml.attribute("Target"));
            if (!target.isEmpty()) {
                found.append({xml.attribute("Id"), {xml.attribute("Type"), target}});
            }
        }
    }
    return found;
}

// The first match in file order wins, and no match gives an empty string. Suffixes start with a
// slash so that a whole last segment is compared: "/comments" does not match a type ending in
// "/commentsExtended".
QString targetOfType(const QList<std::pair<QString, Relationship>> &relations, QLatin1StringView suffix)
{
    for (const auto &[id, relation] : relations) {
        if (relation.type.endsWith(suffix)) {
            return relation.target;
        }
    }
    return {};
}

QStringList targetsOfType(const QList<std::pair<QString, Relationship>> &relations, QLatin1StringView suffix)
{
    QStringList targets;
    QSet<QString> seen;
    for (const auto &[id, relation] : relations) {
        // Several relationships may point to the same part. Without this check its text would be
        // written once per relationship.
        if (relation.type.endsWith(suffix) && !seen.contains(relation.target)) {
            seen.insert(relation.target);
            targets.append(relation.target);
        }
    }
    // header1, header2 ... header10: in the order they were made, not the ids'.
    QCollator collator;
    // Numeric mode compares runs of digits as numbers, so "header2.xml" sorts before
    // "header10.xml"; a plain string comparison would put it after.
    collator.setNumericMode(true);
    std::sort(targets.begin(), targets.end(), collator);
    return targets;
}

// --- Word -------------------------------------------------------------------

// The text of a WordprocessingML part (body, header, notes, comments) into @p sink.
void readWordPart(const QByteArray &data, TextSink &sink)
{
    // A single forward pass: start tags switch text on or write a separator, end tags close lines,
    // and characters are taken just while a "t" element is open. A full sink stops the pass before
    // another node is parsed.
    XmlStream xml(data);
    bool inText = false;
    while (!sink.full() && xml.next()) {
        if (xml.isStart()) {
            if (isFallback(xml)) {
                xml.skipElement();
                continue;
            }
            // This passes over the start tag alone, not its children. A text box sits inside
            // drawing elements of other namespaces, and its paragraphs are still reached because
            // the loop goes on into them.
            if (!inFamily(xml, "wordprocessingml")) {
                continue;
            }
            const QByteArrayView name = xml.name();
            // Properties hold no text (a tab stop is no tab); deleted and moved-away text is not shown; field codes are not.
            if (name == "pPr" || name == "rPr" || name == "sectPr" || name == "instrText" || name == "delText" || name == "moveFrom"
                || name == "delInstrText") {
                xml.skipElement();
            } else if (name == "t") {
                // The flag keeps out characters that are not document text, such as the white
                // space of indented XML or the position numbers stored as text inside drawings.
                inText = true;
            } else if (name == "tab") {
                sink.add(QLatin1Char('\t'));
            } else if (name == "br" || name == "cr") {
                // Page and column breaks are "br" elements too, so they end the line in the same
                // way.
                sink.endLine();
            } else if (name == "noBreakHyphen") {
                sink.add(QLatin1Char('-'));
            } else if (name == "comment") {
                // The author is a namespaced attribute; read it whatever its prefix.
                QString who = xml.attribute("author", "http://schemas.openxmlformats.org/wordprocessingml/2006/main");
                if (who.isEmpty()) {
                    who = xml.attribute("author", "http://purl.oclc.org/ooxml/wordprocessingml/main");
                }
                if (!who.isEmpty()) {
                    // The name is written without ending the line, so the comment's first
                    // paragraph follows it: "Name: text". A comment with no author gets no prefix.
                    sink.add(who.simplified() + QStringLiteral(": "));
                }
            }
        } else if (xml.isEnd()) {
            if (isWord(xml, "t")) {
                inText = false;
            } else if (isWord(xml, "p")) {
                sink.endLine();
            } else if (isWord(xml, "tc")) {
                sink.add(QLatin1Char('\t'));
            } else if (isWord(xml, "comment") || isWord(xml, "footnote") || isWord(xml, "endnote")) {
                sink.endLine();
            }
        } else if (inText && xml.isText()) {
            sink.add(xml.text());
        }
    }
    sink.endBlock();
}

// Writes headers, body, footnotes, endnotes, comments and footers, in that order. The body comes
// from the main part itself, the others from its relationships.
void readWord(const ZipParts &parts, const QString &main, TextSink &sink)
{
    const auto relations = relationships(parts, main);
    // Each header once: the first page's, the even pages' and the default one often say the same.
    const auto readAll = [&](QLatin1StringView type) {
        // This set holds contents, while targetsOfType has already removed repeated names. It is
        // made anew for each type, so a footer with the same bytes as a header is still read.
        // Parts count as equal only if they match byte for byte.
        QSet<QByteArray> seen;
        for (const QString &target : targetsOfType(relations, type)) {
            const QByteArray data = parts.part(target);
            if (!seen.contains(data)) {
                seen.insert(data);
                readWordPart(data, sink);
            }
        }
    };
    readAll(QLatin1StringView("/header"));
    readWordPart(parts.part(main), sink);
    readAll(QLatin1StringView("/footnotes"));
    readAll(QLatin1StringView("/endnotes"));
    readAll(QLatin1StringView("/comments"));
    readAll(QLatin1StringView("/footer"));
}

// --- PowerPoint -------------------------------------------------------------

// The text of a DrawingML text body part (a slide, its notes) into @p sink.
void readDrawingPart(const QByteArray &data, TextSink &sink)
{
    // Works like readWordPart, but on DrawingML. The presentation's own shape elements match no
    // branch and are simply walked through to the paragraphs inside them.
    XmlStream xml(data);
    bool inText = false;
    while (!sink.full() && xml.next()) {
        if (xml.isStart()) {
            if (isFallback(xml)) {
                xml.skipElement();
            } else if (isDrawing(xml, "t")) {
                inText = true;
            } else if (isDrawing(xml, "br")) {
                // A break inside a paragraph ends the line, just as the end of the paragraph does
                // below.
                sink.endLine();
            } else if (isDrawing(xml, "fld") && xml.attribute("type") == QLatin1String("slidenum")) {
                // The number a notes page prints, not a word of the notes.
                xml.skipElement();
            } else if (isDrawing(xml, "pPr") || isDrawing(xml, "rPr") || isDrawing(xml, "endParaRPr")) {
                xml.skipElement();
            }
        } else if (xml.isEnd()) {
            if (isDrawing(xml, "t")) {
                inText = false;
            } else if (isDrawing(xml, "p")) {
                sink.endLine();
            } else if (isDrawing(xml, "tc")) {
                sink.add(QLatin1Char('\t'));
            }
        } else if (inText && xml.isText()) {
            sink.add(xml.text());
        }
    }
    // Closes the block, so that the slide, its notes and its comments stay apart in the output.
    sink.endBlock();
}

// Comment authors of a presentation: id -> name.
QHash<QString, QString> commentAuthors(const ZipParts &parts, const QString &part)
{
    // The comments parts name their authors by id alone, so this table is built once for the
    // presentation and passed to readSlideComments for each comments part.
    QHash<QString, QString> authors;
    XmlStream xml(parts.part(part));
    while (xml.next()) {
        if (xml.isStart() && isPresentation(xml, "cmAuthor")) {
            authors.insert(xml.attribute("id"), xml.attribute("name").simplified());
        }
    }
    return authors;
}

// The author id is on the opening "cm" tag and the words are in a "text" element inside it, so the
// name goes out first and the line ends with the text. An id missing from the table gives a
// comment without a prefix.
void readSlideComments(const QByteArray &data, const QHash<QString, QString> &authors, TextSink &sink)
{
    XmlStream xml(data);
    bool inText = false;
    while (!sink.full() && xml.next()) {
        if (xml.isStart() && isPresentation(xml, "cm")) {
            const QString author = authors.value(xml.attribute("authorId"));
            if (!author.isEmpty()) {
                sink.add(author + QStringLiteral(": "));
            }
        } else if (xml.isStart() && isPresentation(xml, "text")) {
            inText = true;
        } else if (xml.isEnd() && isPresentation(xml, "text")) {
            inText = false;
            sink.endLine();
        } else if (inText && xml.isText()) {
            sink.add(xml.text());
        }
    }
    sink.endBlock();
}

void readPresentation(const ZipParts &parts, const QString &main, TextSink &sink)
{
    const auto relations = relationships(parts, main);
    // The relationships give id to part, but not the order of the slides. That order comes from
    // the slide list in the main part, which is looked up in this map.
    QHash<QString, QString> byId;
    for (const auto &[id, relation] : relations) {
        byId.insert(id, relation.target);
    }
    const QHash<QString, QString> authors = commentAuthors(parts, targetOfType(relations, QLatin1StringView("/commentAuthors")));

    QStringList slides;
    {
        XmlStream xml(parts.part(main));
        while (xml.next()) {
            // The list of sections that PowerPoint may store in an extension also has "sldId"
            // elements, but in a namespace outside this family, so they are not taken for slides.
            if (xml.isStart() && isPresentation(xml, "sldId")) {
                // "sldId" also has a plain "id" attribute with a number of its own. The namespaced
                // one must be read, as it alone matches a key in byId.
                const QString target = byId.value(relationshipId(xml));
                if (!target.isEmpty()) {
                    slides.append(target);
                }
            }
        }
    }
    // Each slide once, even when the list names it twice.
    QSet<QString> seen;
    for (const QString &slide : std::as_const(slides)) {
        // Tested before each slide, so that no more parts are fetched and parsed once the sink has
        // no room.
        if (sink.full()) {
            break;
        }
        if (seen.contains(slide)) {
            continue;
        }
        seen.insert(slide);
        readDrawingPart(parts.part(slide), sink);
        const auto slideRelations = relationships(parts, slide);
        // Notes and comments hang on the slide's own relationships, not on the presentation's.
        // They are written right after their slide, so its text, notes and comments stay together.
        const QString notes = targetOfType(slideRelations, QLatin1StringView("/notesSlide"));
        if (!notes.isEmpty()) {
            readDrawingPart(parts.part(notes), sink);
        }
        for (const QString &comments : targetsOfType(slideRelations, QLatin1StringView("/comments"))) {
            readSlideComments(parts.part(comments), authors, sink);
        }
    }
}

// --- Excel ------------------------------------------------------------------

// The text of a rich or plain string (<si>, <is>, a comment's <text>) that @p xml stands at the start of.
QString stringItem(XmlStream &xml)
{
    QString text;
    // The closing tag of this element has the same depth as its start, while closing tags inside
    // it are deeper. The loop ends on that tag, so the caller goes on with whatever follows the
    // string.
    const int depth = xml.depth();
    bool inText = false;
    while (xml.next()) {
        if (xml.isEnd() && xml.depth() == depth) {
            break;
        }
        if (xml.isStart() && isSheet(xml, "rPh")) {
            // The phonetic reading of the text, not the text.
            xml.skipElement();
        } else if (xml.isStart() && isSheet(xml, "t")) {
            inText = true;
        } else if (xml.isEnd() && isSheet(xml, "t")) {
            inText = false;
        } else if (inText && xml.isText()) {
            // A rich string is split into runs wherever its formatting changes, even in mid-word.
            // Runs are joined without a separator: "Ab" and "c" give "Abc".
            text += xml.text();
        }
    }
    return text;
}

// A number format, read once from its code: how a cell's number is shown.
struct CellFormat {
    // General is the default, so a cell without a usable style falls back to it. The fields below
    // depend on the kind: decimals, percent, thousands and exponent count for Number, withTime for
    // Date and seconds for Time.
    enum class Kind { General, Date, Time, Number };
    Kind kind = Kind::General;
    int decimals = 0;
    bool percent = false;
    bool thousands = false;
    bool exponent = false;
    bool withTime = false;
    bool seconds = false;
};

struct NumberFormats {
    // Per cell style index.
    QList<CellFormat> styles;
    // Stored in the workbook part, not in the styles, so readWorkbook sets it after numberFormats
    // has returned and before a sheet is read.
    bool date1904 = false;
};

// Codes for ids that a file may use without defining them. They need not be exact, as parsedFormat
// keeps just the kind, the decimals and a few flags; ids that give the same result can share a
// code. An id with no case, such as 0 or 12, gives an empty code, which is read as General.
QString builtinFormat(int id)
{
    switch (id) {
    case 1: return QStringLiteral("0");
    case 2: return QStringLiteral("0.00");
    case 3: return QStringLiteral("#,##0");
    case 4: return QStringLiteral("#,##0.00");
    case 9: return QStringLiteral("0%");
    case 10: return QStringLiteral("0.00%");
    case 11: return QStringLiteral("0.00E+00");
    case 14: return QStringLiteral("yyyy-mm-dd");
    case 15: case 16: case 17: return QStringLiteral("d-mmm-yy");
    case 18: case 19: case 20: case 21: return QStringLiteral("h:mm:ss");
    case 22: return QStringLiteral("yyyy-mm-dd h:mm");
    case 37: case 38: return QStringLiteral("#,##0");
    case 39: case 40: return QStringLiteral("#,##0.00");
    case 45: case 46: case 47: return QStringLiteral("mm:ss");
    case 48: return QStringLiteral("0.0E+0");
    default: return {};
    }
}

// The first section of a format code with quoted and bracketed parts and escapes taken out.
QString formatTokens(const QString &code)
{
    // Literal text must go before letters and signs are searched for. "[Red]General" becomes
    // "General"; with the bracket left in, the "d" of "Red" would make it a date. A quoted percent
    // sign would likewise cause the value to be multiplied by 100.
    QString tokens;
    bool quoted = false;
    bool bracketed = false;
    for (qsizetype i = 0; i < code.size(); ++i) {
        const QChar c = code.at(i);
        if (quoted) {
            quoted = c != QLatin1Char('"');
        } else if (bracketed) {
            bracketed = c != QLatin1Char(']');
        } else if (c == QLatin1Char('"')) {
            quoted = true;
        } else if (c == QLatin1Char('[')) {
            bracketed = true;
        } else if (c == QLatin1Char('\\') || c == QLatin1Char('_') || c == QLatin1Char('*')) {
            // These three signs each take the next character with them: a literal, a space of that
            // character's width, or a fill character. At the end of the code the extra step just
            // ends the loop.
            ++i;
        } else if (c == QLatin1Char(';')) {
            // Further sections are for negative numbers, zero and text; the first one is used for
            // all values. A semicolon inside quotes or brackets does not get here, as those
            // branches come first.
            break;
        } else {
            tokens += c;
        }
    }
    return tokens;
}

QString generalNumber(double value)
{
    // Whole numbers below 1e15 are written in full, so 1234567890123 gets no exponent. The bound
    // also keeps the cast to qint64 in range, and neither infinity nor NaN passes the test.
    if (std::fabs(value) < 1e15 && value == std::floor(value)) {
        return QString::number(qint64(value));
    }
    // Eleven significant digits hide binary rounding: 0.30000000000000004 becomes "0.3". Upper
    // case turns "1e-07" into "1E-07".
    return QString::number(value, 'g', 11).toUpper();
}

CellFormat parsedFormat(const QString &code)
{
    CellFormat format;
    const QString tokens = formatTokens(code).toLower();
    // The text format "@" and an empty code say nothing about how to show a number, so they give
    // General too.
    if (tokens.isEmpty() || tokens == QLatin1String("general") || tokens == QLatin1String("@")) {
        return format;
    }
    const bool hasDate = tokens.contains(QLatin1Char('y')) || tokens.contains(QLatin1Char('d'));
    const bool hasTime = tokens.contains(QLatin1Char('h')) || tokens.contains(QLatin1Char('s'));
    // A "0" or "#" is a digit placeholder, so a code that has one is treated as a number format
    // whatever letters it holds.
    if ((hasDate || hasTime || tokens.contains(QLatin1Char('m'))) && !tokens.contains(QLatin1Char('0')) && !tokens.contains(QLatin1Char('#'))) {
        const bool monthOnly = tokens.contains(QLatin1String("m/")) || tokens.contains(QLatin1String("mm-"));
        // "yyyy-mm-dd h:mm" becomes a Date with withTime set, "d-mmm-yy" a Date without it, and
        // "h:mm:ss" a Time with seconds.
        format.kind = hasDate || monthOnly ? CellFormat::Kind::Date : CellFormat::Kind::Time;
        format.withTime = hasTime;
        format.seconds = tokens.contains(QLatin1Char('s'));
        return format;
    }
    format.kind = CellFormat::Kind::Number;
    format.percent = tokens.contains(QLatin1Char('%'));
    format.exponent = tokens.contains(QLatin1String("e+")) || tokens.contains(QLatin1String("e-"));
    format.thousands = tokens.contains(QLatin1Char(','));
    const qsizetype point = tokens.indexOf(QLatin1Char('.'));
    if (point >= 0) {
        // Counts just the unbroken run of placeholders after the first point. For "0.00e+00" it
        // stops at the "e" with 2, so the digits of the exponent are not taken for decimals.
        for (qsizetype i = point + 1; i < tokens.size() && (tokens.at(i) == QLatin1Char('0') || tokens.at(i) == QLatin1Char('#')); ++i) {
            ++format.decimals;
        }
    }
    // The cap stops a very long code from asking for more digits than a double can meaningfully
    // hold.
    format.decimals = std::min(format.decimals, 15);
    return format;
}

NumberFormats numberFormats(const QByteArray &styles)
{
    NumberFormats formats;
    // Each code parsed once, however many styles use it.
    QHash<int, CellFormat> byId;
    // Filled in first, so that a style can use a built-in id the file does not define. A
    // definition in the file with the same id replaces the entry.
    for (int id = 0; id < 50; ++id) {
        byId.insert(id, parsedFormat(builtinFormat(id)));
    }
    XmlStream xml(styles);
    bool inCellFormats = false;
    while (xml.next()) {
        if (xml.isStart() && isSheet(xml, "numFmt")) {
            byId.insert(xml.attribute("numFmtId").toInt(), parsedFormat(xml.attribute("formatCode")));
        } else if (xml.isStart() && isSheet(xml, "cellXfs")) {
            // Cells refer to styles by their position in this list. "cellStyleXfs" holds "xf"
            // elements as well, and counting those would shift each index. Formats are looked up
            // as the "xf" is met, so the definitions must come earlier, as they do in the standard
            // order of the part.
            inCellFormats = true;
        } else if (xml.isEnd() && isSheet(xml, "cellXfs")) {
            inCellFormats = false;
        } else if (inCellFormats && xml.isStart() && isSheet(xml, "xf")) {
            // An unknown format id appends a General entry rather than nothing, so the styles
            // after it keep their index.
            formats.styles.append(byId.value(xml.attribute("numFmtId").toInt()));
        }
    }
    return formats;
}

// A number as its format shows it: decimals, thousands, percent and exponent, or as a date and time.
QString formattedNumber(double value, const CellFormat &format, bool date1904)
{
    switch (format.kind) {
    case CellFormat::Kind::General:
        return generalNumber(value);
    case CellFormat::Kind::Date:
    case CellFormat::Kind::Time: {
        // Excel's serial days: 1899-12-30 is day 0 (its 1900 leap day is after that), or 1904-01-01.
        constexpr double lastDay = 2958465; // 9999-12-31
        // Written as a negated range test so that NaN, which fails both comparisons, also takes
        // this way out. Values that are no valid date are shown as plain numbers.
        if (!(value >= 0 && value <= lastDay)) {
            return generalNumber(value);
        }
        // With the usual epoch 45000 is 2023-03-15. With the 1904 epoch the same number falls
        // about four years later.
        const QDate epoch = date1904 ? QDate(1904, 1, 1) : QDate(1899, 12, 30);
        const qint64 days = qint64(std::floor(value));
        // Rounded, not cut, because most times have no exact binary fraction and would come out a
        // second short. 45000.75 leaves 0.75 * 86400 = 64800 seconds, which is 18:00. If rounding
        // reaches 86400, addSecs carries into the next day. UTC has no clock changes that could
        // shift the result.
        const qint64 seconds = qint64(std::llround((value - double(days)) * 86400.0));
        const QDateTime moment = QDateTime(epoch.addDays(days), QTime(0, 0), QTimeZone::UTC).addSecs(seconds);
        if (format.kind == CellFormat::Kind::Time) {
            return moment.time().toString(format.seconds ? QStringLiteral("HH:mm:ss") : QStringLiteral("HH:mm"));
        }
        // Dates are written in ISO order whatever layout the cell's code asks for, so the same day
        // reads the same in each cell.
        return format.withTime ? moment.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) : moment.date().toString(Qt::ISODate);
    }
    case CellFormat::Kind::Number:
        break;
    }
    // 0.256 with the code "0.0%" is shown as "25.6%": the value is scaled here and the sign added
    // at the end.
    const double shown = format.percent ? value * 100 : value;
    QString text;
    // The exponent form wins over thousands separators. 1234.5 with "0.00E+00" gives "1.23E+03".
    if (format.exponent) {
        text = QString::number(shown, 'E', format.decimals);
    } else if (format.thousands && std::fabs(shown) < 1e300) {
        // A fixed locale keeps the output independent of the user's settings: 1234567.891 with
        // "#,##0.00" is "1,234,567.89" everywhere.
        static const QLocale english(QLocale::English, QLocale::UnitedStates);
        text = english.toString(shown, 'f', format.decimals);
    } else {
        text = QString::number(shown, 'f', format.decimals);
    }
    return format.percent ? text + QLatin1Char('%') : text;
}

QStringList sharedStrings(const QByteArray &data)
{
    QStringList strings;
    XmlStream xml(data);
    while (xml.next()) {
        if (xml.isStart() && isSheet(xml, "si")) {
            // One entry for each "si", even an empty one, because cells refer to these strings by
            // position.
            strings.append(stringItem(xml));
        }
    }
    return strings;
}

// The comments part of a sheet; with @p threadedRead, the stand-ins Excel writes there for its threaded comments are left out.
void readSheetComments(const QByteArray &data, bool threadedRead, TextSink &sink)
{
    QStringList authors;
    XmlStream xml(data);
    while (!sink.full() && xml.next()) {
        if (!xml.isStart()) {
            continue;
        }
        if (isSheet(xml, "author")) {
            QString author;
            const int depth = xml.depth();
            // Reads to the author's own closing tag, by the same depth rule as in stringItem.
            while (xml.next() && !(xml.isEnd() && xml.depth() == depth)) {
                if (xml.isText()) {
                    author += xml.text();
                }
            }
            // Added even when empty: comments give their author as an index into this list, which
            // stands before the comments in the part.
            authors.append(author.simplified());
        } else if (isSheet(xml, "comment")) {
            bool ok = false;
            const int index = xml.attribute("authorId").toInt(&ok);
            const QString author = ok && index >= 0 && index < authors.size() ? authors.at(index) : QString();
            if (threadedRead && author.startsWith(QLatin1String("tc="))) {
                xml.skipElement();
                continue;
            }
            if (!author.isEmpty()) {
                sink.add(author + QStringLiteral(": "));
            }
        } else if (isSheet(xml, "text")) {
            // Simplified to a single line, so that a comment of several lines still reads as
            // "author: text".
            sink.add(stringItem(xml).simplified());
            sink.endLine();
        }
    }
    sink.endBlock();
}

// People who write threaded comments: id -> name.
QHash<QString, QString> commentPeople(const QByteArray &data)
{
    QHash<QString, QString> people;
    XmlStream xml(data);
    while (xml.next()) {
        if (xml.isStart() && xml.name() == "person") {
            people.insert(xml.attribute("id"), xml.attribute("displayName").simplified());
        }
    }
    return people;
}

// A reply is a "threadedComment" of its own with its own person, so it gets its own name and line,
// in the order of the file.
void readThreadedComments(const QByteArray &data, const QHash<QString, QString> &people, TextSink &sink)
{
    XmlStream xml(data);
    bool inText = false;
    while (!sink.full() && xml.next()) {
        if (xml.isStart() && xml.name() == "threadedComment") {
            const QString person = people.value(xml.attribute("personId"));
            if (!person.isEmpty()) {
                sink.add(person + QStringLiteral(": "));
            }
        } else if (xml.isStart() && xml.name() == "text") {
            inText = true;
        } else if (xml.isEnd() && xml.name() == "text") {
            inText = false;
            sink.endLine();
        } else if (inText && xml.isText()) {
            sink.add(xml.text().simplified());
        }
    }
    sink.endBlock();
}

void readSheet(const QByteArray &data, const QStringList &strings, const NumberFormats &formats, TextSink &sink)
{
    XmlStream xml(data);
    bool rowOpen = false;
    while (!sink.full() && xml.next()) {
        if (xml.isStart() && isSheet(xml, "c")) {
            const QString type = xml.attribute("t");
            bool styled = false;
            const int style = xml.attribute("s").toInt(&styled);
            // A missing, malformed or out-of-range style index gives the default format, so the
            // number is still shown, as General.
            const CellFormat format = styled && style >= 0 && style < formats.styles.size() ? formats.styles.at(style) : CellFormat();
            const int depth = xml.depth();
            QString value;
            QString inlineText;
            bool inValue = false;
            // The whole cell is gathered before anything is written, because its type decides
            // which of the collected values is shown.
            while (xml.next()) {
                if (xml.isEnd() && xml.depth() == depth) {
                    break;
                }
                if (xml.isStart() && isSheet(xml, "is")) {
                    inlineText = stringItem(xml);
                } else if (xml.isStart() && isSheet(xml, "v")) {
                    inValue = true;
                } else if (xml.isEnd() && isSheet(xml, "v")) {
                    inValue = false;
                } else if (xml.isStart() && isSheet(xml, "f")) {
                    // The formula itself is not shown; the "v" beside it holds the result last
                    // calculated.
                    xml.skipElement();
                } else if (inValue && xml.isText()) {
                    value += xml.text();
                }
            }
            QString shown;
            if (type == QLatin1String("s")) {
                bool ok = false;
                const int index = value.trimmed().toInt(&ok);
                // The value is an index counted from zero: 3 means the fourth shared string. A bad
                // index gives an empty string, and the cell is then treated as blank.
                shown = ok && index >= 0 && index < strings.size() ? strings.at(index) : QString();
            } else if (type == QLatin1String("inlineStr")) {
                shown = inlineText;
            } else if (type == QLatin1String("b")) {
                shown = value.trimmed() == QLatin1String("1") ? QStringLiteral("TRUE") : QStringLiteral("FALSE");
            } else if (type == QLatin1String("str") || type == QLatin1String("e")) {
                // The text result of a formula, or an error such as "#DIV/0!", is stored as it is
                // shown.
                shown = value;
            } else if (!value.isEmpty()) {
                bool ok = false;
                const double number = value.trimmed().toDouble(&ok);
                // A value that is not a number, such as a date stored as ISO text, is kept as
                // written instead of being dropped.
                shown = ok ? formattedNumber(number, format, formats.date1904) : value;
            }
            // A line break inside a cell would split the row, which is meant to be one line.
            shown.replace(QLatin1Char('\n'), QLatin1Char(' '));
            if (!shown.isEmpty()) {
                // The tab goes between shown cells alone and blank cells leave no gap: a row with
                // A and C filled gives "A", a tab and "C".
                if (rowOpen) {
                    sink.add(QLatin1Char('\t'));
                }
                sink.add(shown);
                rowOpen = true;
            }
        } else if (xml.isEnd() && isSheet(xml, "row")) {
            sink.endLine();
            rowOpen = false;
        }
    }
    sink.endBlock();
}

void readWorkbook(const ZipParts &parts, const QString &main, TextSink &sink)
{
    const auto relations = relationships(parts, main);
    QHash<QString, QString> byId;
    for (const auto &[id, relation] : relations) {
        byId.insert(id, relation.target);
    }
    // Strings, formats and people belong to the workbook and are loaded once, before the sheets
    // that refer to them by index or id.
    const QStringList strings = sharedStrings(parts.part(targetOfType(relations, QLatin1StringView("/sharedStrings"))));
    NumberFormats formats = numberFormats(parts.part(targetOfType(relations, QLatin1StringView("/styles"))));
    const QHash<QString, QString> people = commentPeople(parts.part(targetOfType(relations, QLatin1StringView("/person"))));

    QList<std::pair<QString, QString>> sheets;
    {
        XmlStream xml(parts.part(main));
        while (xml.next()) {
            if (xml.isStart() && isSheet(xml, "workbookPr")) {
                const QString date1904 = xml.attribute("date1904");
                formats.date1904 = date1904 == QLatin1String("1") || date1904 == QLatin1String("true");
            } else if (xml.isStart() && isSheet(xml, "sheet")) {
                // Kept in the order of the workbook's list. A sheet whose id leads to no part is
                // kept too, with an empty target, so that its name is still written.
                sheets.append({xml.attribute("name"), byId.value(relationshipId(xml))});
            }
        }
    }
    QSet<QString> seen;
    for (const auto &[name, target] : std::as_const(sheets)) {
        if (sink.full()) {
            break;
        }
        if (!name.trimmed().isEmpty()) {
            sink.add(name.simplified());
            sink.endLine();
        }
        // Here the name alone is written. The block is closed at this point because readSheet,
        // which would otherwise do it, is not called.
        if (target.isEmpty() || seen.contains(target)) {
            sink.endBlock();
            continue;
        }
        seen.insert(target);
        readSheet(parts.part(target), strings, formats, sink);
        const auto sheetRelations = relationships(parts, target);
        const QStringList threaded = targetsOfType(sheetRelations, QLatin1StringView("/threadedComment"));
        for (const QString &comments : threaded) {
            readThreadedComments(parts.part(comments), people, sink);
        }
        for (const QString &comments : targetsOfType(sheetRelations, QLatin1StringView("/comments"))) {
            readSheetComments(parts.part(comments), !threaded.isEmpty(), sink);
        }
    }
}

// --- Properties -------------------------------------------------------------

void readProperties(const ZipParts &parts, KFileMetaData::ExtractionResult *result)
{
    using KFileMetaData::Property::Property;
    const auto addText = [result](Property property, const QString &value) {
        // White space is collapsed, and a property that is then empty is not reported at all.
        const QString simplified = value.simplified();
        if (!simplified.isEmpty()) {
            result->add(property, simplified);
        }
    };
    const auto elementText = [](XmlStream &xml) {
        QString text;
        const int depth = xml.depth();
        while (xml.next() && !(xml.isEnd() && xml.depth() == depth)) {
            if (xml.isText()) {
                text += xml.text();
            }
        }
        return text;
    };
    {
        XmlStream xml(parts.part(QStringLiteral("docProps/core.xml")));
        while (xml.next()) {
            // Depth 1 is a direct child of the root element, where the properties stand. The names
            // below are compared without their namespace, as the title and the keywords, for
            // example, come from different ones.
            if (!xml.isStart() || xml.depth() != 1) {
                continue;
            }
            const QByteArrayView name = xml.name();
            if (name == "title") {
                addText(Property::Title, elementText(xml));
            } else if (name == "subject") {
                addText(Property::Subject, elementText(xml));
            } else if (name == "creator") {
                addText(Property::Author, elementText(xml));
            } else if (name == "keywords") {
                addText(Property::Keywords, elementText(xml));
            } else if (name == "description") {
                addText(Property::Description, elementText(xml));
            } else if (name == "language") {
                addText(Property::Language, elementText(xml));
            } else if (name == "created") {
                const QDateTime created = QDateTime::fromString(elementText(xml).trimmed(), Qt::ISODate);
                // A date that cannot be parsed is left out rather than reported as an invalid
                // value.
                if (created.isValid()) {
                    result->add(Property::CreationDate, created);
                }
            }
        }
    }
    XmlStream xml(parts.part(QStringLiteral("docProps/app.xml")));
    while (xml.next()) {
        if (!xml.isStart() || xml.depth() != 1) {
            continue;
        }
        const QByteArrayView name = xml.name();
        if (name == "Application") {
            addText(Property::Generator, elementText(xml));
        } else if (name == "Pages" || name == "Words") {
            // Chosen before elementText moves the reader on, because the name is a view into data
            // it does not own and may not stay valid after that.
            const Property property = name == "Pages" ? Property::PageCount : Property::WordCount;
            bool ok = false;
            const int count = elementText(xml).trimmed().toInt(&ok);
            // Zero and unreadable counts are left out, so no count is reported instead of a
            // misleading one.
            if (ok && count > 0) {
                result->add(property, count);
            }
        }
    }
}

enum class Kind { Word, Presentation, Workbook };

// Decides by name which parts are loaded. The ".rels" files are needed besides the XML, since the
// readers find headers, slides, sheets and comments through them.
bool wantedPart(const QString &name)
{
    if (!name.endsWith(QLatin1String(".xml")) && !name.endsWith(QLatin1String(".rels"))) {
        return false;
    }
    // Parts no reader shows as text; some (pivot caches) are large.
    static const QStringList skipped = {QStringLiteral("/theme/"),          QStringLiteral("/media/"),        QStringLiteral("/slideLayouts/"),
                                        QStringLiteral("/slideMasters/"),   QStringLiteral("/notesMasters/"), QStringLiteral("/handoutMasters/"),
                                        QStringLiteral("/pivotCache/"),     QStringLiteral("/printerSettings/"), QStringLiteral("/embeddings/"),
                                        QStringLiteral("/externalLinks/"),  QStringLiteral("/customXml/"),    QStringLiteral("/glossary/"),
                                        QStringLiteral("/calcChain.xml"),   QStringLiteral("/charts/"),       QStringLiteral("/diagrams/")};
    // The added slash lets a folder at the top of the package match as well: "customXml/item1.xml"
    // becomes "/customXml/item1.xml", which contains "/customXml/".
    const QString inFolder = QLatin1Char('/') + name;
    for (const QString &skip : skipped) {
        if (inFolder.contains(skip)) {
            return false;
        }
    }
    return true;
}
} // namespace

OoxmlExtractor::OoxmlExtractor(QObject *parent)
    : OwnExtractorPlugin(parent)
{
}

// Loads the wanted parts, reports the properties, and then, if text is asked for, finds the main
// part, hands it to the reader for its kind and finally passes on the embedded files. The readers
// get the loaded parts and one sink, and follow relationships from the main part to everything
// else.
void OoxmlExtractor::extract(KFileMetaData::ExtractionResult *result)
{
    const bool wantText = result->inputFlags() & KFileMetaData::ExtractionResult::ExtractPlainText;
    const bool wantMetaData = result->inputFlags() & KFileMetaData::ExtractionResult::ExtractMetaData;
    // The document is a container of its embedded files: its walk and limits are theirs.
    ContainerScope scope(result);
    if (!scope.isOpen()) {
        return;
    }
    ZipParts parts;
    if (!parts.read(result, [wantText](const QString &name) {
            // Without a request for text just the property parts are loaded, which spares reading
            // the large body parts of the document.
            return wantedPart(name) && (wantText || name.startsWith(QLatin1String("docProps/")));
        })) {
        return;
    }
    if (wantMetaData) {
        readProperties(parts, result);
    }
    // A request for metadata alone ends here, before a document type is added and before embedded
    // files are handled.
    if (!wantText) {
        return;
    }
    result->addType(KFileMetaData::Type::Document);

    const QString type = result->inputMimetype();
    QString main;
    {
        // The empty name stands for the package itself, so this reads "_rels/.rels", which names
        // the main part.
        const auto root = relationships(parts, QString());
        main = targetOfType(root, QLatin1StringView("/officeDocument"));
    }
    // The package's main part says what it is; a name that says otherwise does not decide.
    Kind kind = Kind::Word;
    if (main.startsWith(QLatin1String("ppt/"))) {
        kind = Kind::Presentation;
    } else if (main.startsWith(QLatin1String("xl/"))) {
        kind = Kind::Workbook;
    } else if (!main.startsWith(QLatin1String("word/"))) {
        // The MIME type is consulted just when the main part is unknown or lies in none of the
        // three usual folders. If it does not help either, the document is read as Word.
        if (type.contains(QLatin1String("presentation"))) {
            kind = Kind::Presentation;
        } else if (type.contains(QLatin1String("spreadsheet"))) {
            kind = Kind::Workbook;
        }
    }
    // If the relationship is missing or names a part that was not loaded, the customary path for
    // the chosen kind is tried.
    if (main.isEmpty() || !parts.contains(main)) {
        main = kind == Kind::Word ? QStringLiteral("word/document.xml")
            : kind == Kind::Presentation ? QStringLiteral("ppt/presentation.xml")
                                         : QStringLiteral("xl/workbook.xml");
    }

    {
        // The braces end the sink's life before the embedded files are added through the same
        // scope.
        TextSink sink(scope);
        switch (kind) {
        case Kind::Word:
            readWord(parts, main, sink);
            break;
        case Kind::Presentation:
            result->addType(KFileMetaData::Type::Presentation);
            readPresentation(parts, main, sink);
            break;
        case Kind::Workbook:
            result->addType(KFileMetaData::Type::Spreadsheet);
            readWorkbook(parts, main, sink);
            break;
        }
    }

    // Embedded files, each read by the plugins of its own type.
    const QString folder = main.left(main.lastIndexOf(QLatin1Char('/')) + 1) + QStringLiteral("embeddings/");
    QStringList embedded;
    for (const QString &name : parts.names()) {
        // The folder stands beside the main part: "word/document.xml" gives "word/embeddings/".
        // Names ending in a slash are directory entries and hold no file.
        if (name.startsWith(folder) && !name.endsWith(QLatin1Char('/'))) {
            embedded.append(name);
        }
    }
    ZipParts::addMembers(result, scope, embedded);
}
