// SPDX-License-Identifier: GPL-3.0-or-later
// Written here on libxml2 and libarchive: no library packaged in Debian gives
// an OpenDocument file's text with its headers, comments and embedded objects
// (KF6's reads content.xml alone).
#include "OpenDocumentExtractor.h"

#include <ContainerWalk.h>
#include <TextSink.h>
#include <XmlStream.h>
#include <ZipParts.h>

#include <KFileMetaData/ExtractionResult>

#include <QDateTime>
#include <QSet>

#include <algorithm>

namespace
{
// Turns an OpenDocument zip into plain text and properties. extract() has ZipParts load the parts
// it needs, passes meta.xml to readProperties(), then lets one Reader walk styles.xml for headers,
// content.xml for the body and styles.xml again for footers. readPart() is a streaming state
// machine: start tags raise counters and flags, text goes to the sink or to a comment's buffer,
// and end tags choose between a space, a line end and a block end. It recurses through
// readObject() for embedded objects, and both add to one list of embedded files, handed over as
// members once the text is finished.
constexpr const char *officeNs = "urn:oasis:names:tc:opendocument:xmlns:office:1.0";
constexpr const char *textNs = "urn:oasis:names:tc:opendocument:xmlns:text:1.0";
constexpr const char *tableNs = "urn:oasis:names:tc:opendocument:xmlns:table:1.0";
constexpr const char *drawNs = "urn:oasis:names:tc:opendocument:xmlns:drawing:1.0";
constexpr const char *presentationNs = "urn:oasis:names:tc:opendocument:xmlns:presentation:1.0";
constexpr const char *styleNs = "urn:oasis:names:tc:opendocument:xmlns:style:1.0";
constexpr const char *metaNs = "urn:oasis:names:tc:opendocument:xmlns:meta:1.0";
constexpr const char *dcNs = "http://purl.org/dc/elements/1.1/";
constexpr const char *xlinkNs = "http://www.w3.org/1999/xlink";
constexpr const char *mathNs = "http://www.w3.org/1998/Math/MathML";

// Objects inside objects: a document a program wrote nests a few.
constexpr int maxObjectDepth = 4;
// A run of spaces (<text:s text:c="n"/>) as a person sees it, never a file's count of them.
constexpr int maxSpaces = 64;

// State kept across the readPart() calls for one document, nested objects included. The parts and
// the sink are borrowed and must outlive it.
struct Reader {
    const ZipParts &parts;
    TextSink &sink;
    bool spreadsheet = false;
    // Objects read so far, each once.
    QSet<QString> objects;
    // Embedded files that are no OpenDocument object, for the members.
    QStringList embedded;
    // Guards the list above against duplicates, while the list itself keeps the order in which the
    // files were met.
    QSet<QString> embeddedSeen;

    void readPart(const QString &name, int objectDepth, bool headersOnly, bool footers);
    void readObject(const QString &href, int objectDepth);
};

// A master page's header (or with @p footers, footer), for any page or the left or first ones.
bool isPageMargin(QByteArrayView local, bool footers)
{
    const QByteArrayView base = footers ? QByteArrayView("footer") : QByteArrayView("header");
    if (!local.startsWith(base)) {
        return false;
    }
    // What follows the base name decides: "header-left" leaves "-left" and is accepted,
    // "header-style" leaves "-style" and is not.
    const QByteArrayView rest = local.sliced(base.size());
    return rest.isEmpty() || rest == "-left" || rest == "-first";
}

// Strips slashes at the end so that "Object 1/" and "Object 1" become the same key in the sets of
// what was already read.
QString objectFolder(const QString &href)
{
    QString folder = ZipParts::resolve(QString(), href);
    while (folder.endsWith(QLatin1Char('/'))) {
        folder.chop(1);
    }
    return folder;
}

// Reads the object in place when its folder has a content.xml. Otherwise an entry of that name in
// the zip is queued as an embedded file.
void Reader::readObject(const QString &href, int objectDepth)
{
    const QString folder = objectFolder(href);
    // The body is read at depth 0, so objects are read at depths 1 to 4, and one met inside a
    // depth 4 part is dropped.
    if (folder.isEmpty() || objectDepth >= maxObjectDepth || objects.contains(folder)) {
        return;
    }
    // Recorded before the part is read, so an object that refers back to itself ends here instead
    // of recursing.
    objects.insert(folder);
    const QString content = folder + QStringLiteral("/content.xml");
    if (parts.contains(content)) {
        readPart(content, objectDepth + 1, false, false);
    } else if (parts.hasEntry(folder) && !embeddedSeen.contains(folder)) {
        embeddedSeen.insert(folder);
        embedded.append(folder);
    }
}

/**
 * The text of content.xml or styles.xml. With @p headersOnly, only the page
 * headers (or with @p footers, the footers) of styles.xml.
 */
void Reader::readPart(const QString &name, int objectDepth, bool headersOnly, bool footers)
{
    XmlStream xml(parts.part(name));
    // Depth of text:p / text:h elements open: an inner one (a note, a text box, a cell) does not end the line.
    int paragraphs = 0;
    // Table cells open. Like the other counters it is local to the call, so an object read from
    // inside a paragraph or cell starts again from zero.
    int cells = 0;
    // Gate for the whole walk: until it is set, start tags, end tags and text have no effect on
    // the output.
    bool inBody = false;
    bool inMath = false;
    bool inAnnotation = false;
    QString author;
    QString annotation;
    // Finished comments wait here until the line they belong to has ended, so that they do not
    // split it.
    QStringList pendingAnnotations;

    // Sends text to the open comment, if there is one, so that it stays out of the sentence it is
    // anchored in.
    const auto add = [&](const QString &text) {
        if (inAnnotation) {
            annotation += text;
        } else {
            sink.add(text);
        }
    };
    // Expects the counter to be lowered already. For a footnote inside a paragraph, the note's own
    // end leaves paragraphs at 1 and adds a space; the outer end leaves 0, ends the line and
    // writes the waiting comments.
    const auto endParagraph = [&]() {
        if (inAnnotation) {
            annotation += QLatin1Char(' ');
            return;
        }
        if (paragraphs > 0 || cells > 0) {
            sink.add(QLatin1Char(' '));
            return;
        }
        sink.endLine();
        for (const QString &comment : std::as_const(pendingAnnotations)) {
            sink.add(comment);
            sink.endLine();
        }
        pendingAnnotations.clear();
    };

    // A full sink ends the walk early, so the rest of a large part is not parsed for text that
    // could not be kept.
    while (!sink.full() && xml.next()) {
        if (xml.isStart()) {
            const QByteArrayView ns = xml.namespaceUri();
            const QByteArrayView local = xml.name();
            if (headersOnly) {
                if (ns == QByteArrayView(styleNs) && isPageMargin(local, footers)) {
                    inBody = true;
                } else if (!inBody) {
                    continue;
                }
            } else if (xml.depth() == 0 && xml.is(mathNs, "math")) {
                // A formula object has math as its root and no office:body, so the root element
                // itself has to open the gate.
                inBody = true;
                inMath = true;
            } else if (xml.is(officeNs, "body")) {
                inBody = true;
                continue;
            }
            if (!inBody) {
                continue;
            }
            if (inMath) {
                // The formula's source as typed is no text a reader sees.
                if (local == "annotation" || local == "annotation-xml") {
                    xml.skipElement();
                }
                continue;
            }
            if (ns == QByteArrayView(textNs)) {
                if (local == "p" || local == "h") {
                    ++paragraphs;
                } else if (local == "tracked-changes" || local == "note-citation" || local == "sequence-decls"
                           || local == "variable-decls" || local == "user-field-decls") {
                    // These hold text that is not part of the running text, such as deleted
                    // passages and a note's number; skipping the whole element keeps their
                    // paragraphs out.
                    xml.skipElement();
                } else if (local == "tab") {
                    add(QStringLiteral("\t"));
                } else if (local == "line-break") {
                    // Inside a nested paragraph, a cell or a comment, a real line end would cut
                    // the surrounding line or row in two, so a space stands in for it.
                    if (paragraphs > 1 || cells > 0 || inAnnotation) {
                        add(QStringLiteral(" "));
                    } else {
                        sink.endLine();
                    }
                } else if (local == "s") {
                    bool ok = false;
                    const int count = xml.attribute("c", textNs).toInt(&ok);
                    // A count of 5 gives 5 spaces, 0 gives 1 and 1000000 gives 64; a missing or
                    // unreadable count means one space.
                    add(QString(ok ? std::clamp(count, 1, maxSpaces) : 1, QLatin1Char(' ')));
                } else if (local == "note-body") {
                    // Keeps the note's first word apart from the word it is called from.
                    add(QStringLiteral(" "));
                }
            } else if (ns == QByteArrayView(officeNs)) {
                if (local == "annotation") {
                    // From here add() collects into the comment's buffer, which is emptied first
                    // so that nothing of an earlier comment remains.
                    inAnnotation = true;
                    author.clear();
                    annotation.clear();
                } else if (local == "forms" || local == "event-listeners" || local == "scripts") {
                    xml.skipElement();
                }
            } else if (ns == QByteArrayView(dcNs) && inAnnotation) {
                if (local == "creator") {
                    QString who;
                    const int depth = xml.depth();
                    // Consumes the element up to its own end tag, recognised by its depth, so the
                    // main loop never sees the name as text.
                    while (xml.next() && !(xml.isEnd() && xml.depth() == depth)) {
                        if (xml.isText()) {
                            who += xml.text();
                        }
                    }
                    author = who.simplified();
                } else {
                    // Other Dublin Core fields of the comment, such as its date, are left out of
                    // its text.
                    xml.skipElement();
                }
            } else if (ns == QByteArrayView(tableNs)) {
                if (local == "table-cell" || local == "covered-table-cell") {
                    ++cells;
                } else if (local == "table" && spreadsheet && objectDepth == 0) {
                    // Tables inside embedded objects, such as a chart's data, have a depth above 0
                    // and get no name line.
                    const QString sheet = xml.attribute("name", tableNs).simplified();
                    sink.endBlock();
                    if (!sheet.isEmpty()) {
                        sink.add(sheet);
                        sink.endLine();
                    }
                } else if (local == "table-column" || local == "named-expressions" || local == "database-ranges"
                           || local == "content-validations" || local == "calculation-settings") {
                    xml.skipElement();
                }
            } else if (ns == QByteArrayView(drawNs)) {
                if (local == "page") {
                    sink.endBlock();
                } else if (local == "object") {
                    // The object's text goes to the sink at this point of the body. What the
                    // element itself contains is then skipped, so it is not read as well.
                    readObject(xml.attribute("href", xlinkNs), objectDepth);
                    xml.skipElement();
                } else if (local == "object-ole") {
                    // An OLE object is queued for the members straight away, without looking for a
                    // content.xml.
                    const QString folder = objectFolder(xml.attribute("href", xlinkNs));
                    if (!folder.isEmpty() && !embeddedSeen.contains(folder)) {
                        embeddedSeen.insert(folder);
                        embedded.append(folder);
                    }
                    xml.skipElement();
                } else if (local == "image") {
                    // An image's replacement of an object, or a picture: no text of its own here.
                    xml.skipElement();
                }
            } else if (ns == QByteArrayView(presentationNs) && local == "notes") {
                sink.endBlock();
            }
        } else if (xml.isEnd()) {
            if (!inBody) {
                continue;
            }
            const QByteArrayView ns = xml.namespaceUri();
            const QByteArrayView local = xml.name();
            if (headersOnly && ns == QByteArrayView(styleNs) && isPageMargin(local, footers)) {
                // Closes the gate again, so the rest of the master page is ignored until the next
                // matching header or footer.
                sink.endBlock();
                inBody = false;
            } else if (inMath) {
                if (xml.depth() == 0) {
                    sink.endBlock();
                    inMath = false;
                    inBody = false;
                } else if (local == "mi" || local == "mn" || local == "mo" || local == "mtext") {
                    // Each token element is followed by a space, so a, + and b come out as "a + b"
                    // and not run together.
                    sink.add(QLatin1Char(' '));
                }
            } else if (ns == QByteArrayView(textNs) && (local == "p" || local == "h")) {
                // Lowered before endParagraph(), which looks at whether an outer paragraph is
                // still open.
                --paragraphs;
                endParagraph();
            } else if (ns == QByteArrayView(officeNs) && local == "annotation") {
                // Cleared first, because endParagraph() below would otherwise add a space to the
                // comment's buffer instead of writing the comment.
                inAnnotation = false;
                const QString text = annotation.simplified();
                if (!text.isEmpty()) {
                    pendingAnnotations.append(author.isEmpty() ? text : author + QStringLiteral(": ") + text);
                }
                // Within a paragraph or cell, the end of that paragraph or row writes the comment.
                // Outside both, no such end is due, so it is written now.
                if (paragraphs == 0 && cells == 0) {
                    endParagraph();
                }
            } else if (ns == QByteArrayView(tableNs)) {
                if (local == "table-cell" || local == "covered-table-cell") {
                    --cells;
                    // Only the outermost cell ends with a tab; cells of a table nested in it do
                    // not add columns to the outer row.
                    if (cells == 0) {
                        sink.add(QLatin1Char('\t'));
                    }
                } else if (local == "table-row") {
                    sink.endLine();
                    // Comments made in cells could not be written while a cell was open, so they
                    // follow the finished row.
                    for (const QString &comment : std::as_const(pendingAnnotations)) {
                        sink.add(comment);
                        sink.endLine();
                    }
                    pendingAnnotations.clear();
                } else if (local == "table") {
                    sink.endBlock();
                }
            } else if (ns == QByteArrayView(officeNs) && local == "body") {
                inBody = false;
            }
        } else if (xml.isText() && inBody) {
            // Text nodes of element content that is not a paragraph are layout white space.
            if (paragraphs > 0 || inMath || (inAnnotation && paragraphs > 0)) {
                add(xml.text());
            }
        }
    }
    // Also reached when the sink filled up or the XML ended early, so an unfinished line is closed
    // before the next part starts.
    sink.endBlock();
}

// Walks meta.xml once. Single values are added as they are met, while authors and keywords are
// gathered and added after the loop, since they depend on more than one element.
void readProperties(const ZipParts &parts, KFileMetaData::ExtractionResult *result)
{
    using KFileMetaData::Property::Property;
    XmlStream xml(parts.part(QStringLiteral("meta.xml")));
    QStringList keywords;
    QString creator;
    QString initialCreator;
    // Must be called on a start tag; it moves the reader on to the matching end tag, so the loop
    // goes on with the next sibling.
    const auto elementText = [&xml]() {
        QString text;
        const int depth = xml.depth();
        while (xml.next() && !(xml.isEnd() && xml.depth() == depth)) {
            if (xml.isText()) {
                text += xml.text();
            }
        }
        return text.simplified();
    };
    const auto addText = [result](Property property, const QString &value) {
        if (!value.isEmpty()) {
            result->add(property, value);
        }
    };
    bool inMeta = false;
    while (xml.next()) {
        // Only the document's own metadata: a comment's dc:creator is no author of the document.
        if (xml.is(officeNs, "meta")) {
            // True on the start tag and false on the end tag, which confines the branches below to
            // what lies between them.
            inMeta = xml.isStart();
            continue;
        }
        if (!xml.isStart() || !inMeta) {
            continue;
        }
        if (xml.is(dcNs, "title")) {
            addText(Property::Title, elementText());
        } else if (xml.is(dcNs, "subject")) {
            addText(Property::Subject, elementText());
        } else if (xml.is(dcNs, "description")) {
            addText(Property::Description, elementText());
        } else if (xml.is(dcNs, "language")) {
            addText(Property::Language, elementText());
        } else if (xml.is(dcNs, "creator")) {
            creator = elementText();
        } else if (xml.is(metaNs, "initial-creator")) {
            initialCreator = elementText();
        } else if (xml.is(metaNs, "keyword")) {
            const QString keyword = elementText();
            if (!keyword.isEmpty()) {
                keywords.append(keyword);
            }
        } else if (xml.is(metaNs, "generator")) {
            addText(Property::Generator, elementText());
        } else if (xml.is(metaNs, "creation-date")) {
            const QDateTime created = QDateTime::fromString(elementText(), Qt::ISODate);
            // A date that does not parse is left out rather than stored as an invalid value.
            if (created.isValid()) {
                result->add(Property::CreationDate, created);
            }
        } else if (xml.is(metaNs, "document-statistic")) {
            bool ok = false;
            const int pages = xml.attribute("page-count", metaNs).toInt(&ok);
            // A missing attribute fails the conversion and a count of zero says nothing, so
            // neither is stored.
            if (ok && pages > 0) {
                result->add(Property::PageCount, pages);
            }
            const int words = xml.attribute("word-count", metaNs).toInt(&ok);
            if (ok && words > 0) {
                result->add(Property::WordCount, words);
            }
        }
    }
    // The first author is the document's; the last editor is a fallback.
    addText(Property::Author, initialCreator.isEmpty() ? creator : initialCreator);
    if (!keywords.isEmpty()) {
        result->add(Property::Keywords, keywords.join(QStringLiteral(", ")));
    }
}
} // namespace

OpenDocumentExtractor::OpenDocumentExtractor(QObject *parent)
    : OwnExtractorPlugin(parent)
{
}

void OpenDocumentExtractor::extract(KFileMetaData::ExtractionResult *result)
{
    const bool wantText = result->inputFlags() & KFileMetaData::ExtractionResult::ExtractPlainText;
    ContainerScope scope(result);
    if (!scope.isOpen()) {
        return;
    }
    ZipParts parts;
    // The filter picks which zip entries are loaded. Without a request for text, only meta.xml is;
    // with it, any "/content.xml" is too, since readObject() finds "Object 1/content.xml" among
    // the loaded parts.
    if (!parts.read(result, [wantText](const QString &name) {
            if (name == QLatin1String("meta.xml")) {
                return true;
            }
            return wantText && (name == QLatin1String("content.xml") || name == QLatin1String("styles.xml") || name.endsWith(QLatin1String("/content.xml")));
        })) {
        return;
    }
    if (result->inputFlags() & KFileMetaData::ExtractionResult::ExtractMetaData) {
        readProperties(parts, result);
    }
    if (!wantText) {
        return;
    }
    const QString type = result->inputMimetype();
    result->addType(KFileMetaData::Type::Document);
    if (type.contains(QLatin1String("spreadsheet"))) {
        result->addType(KFileMetaData::Type::Spreadsheet);
    } else if (type.contains(QLatin1String("presentation"))) {
        result->addType(KFileMetaData::Type::Presentation);
    }

    QStringList embedded;
    {
        TextSink sink(scope);
        Reader reader{parts, sink, type.contains(QLatin1String("spreadsheet")), {}, {}, {}};
        // Most styles hold no page header or footer: their parts are not parsed for one. Every program
        // writes the element with a prefix, and a header element is named in no other way.
        const QByteArray styles = parts.part(QStringLiteral("styles.xml"));
        // Looks for the prefixed name closed by ">" or a space, so ":header-left>" counts and
        // ":header-style " does not.
        const auto mentions = [&styles](const char *name) {
            for (const char *suffix : {"", "-left", "-first"}) {
                const QByteArray element = QByteArray(":") + name + suffix;
                if (styles.contains(element + '>') || styles.contains(element + ' ')) {
                    return true;
                }
            }
            return false;
        };
        // styles.xml is walked twice, if need be, because headers go before the body and footers
        // after it.
        if (mentions("header")) {
            reader.readPart(QStringLiteral("styles.xml"), 0, true, false);
        }
        reader.readPart(QStringLiteral("content.xml"), 0, false, false);
        if (mentions("footer")) {
            reader.readPart(QStringLiteral("styles.xml"), 0, true, true);
        }
        // Copied out because the reader ends with this block, as does the sink, before the members
        // are added to the same scope.
        embedded = reader.embedded;
    }
    ZipParts::addMembers(result, scope, embedded);
}
