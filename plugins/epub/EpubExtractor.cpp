// SPDX-License-Identifier: GPL-3.0-or-later
// Written here on libxml2 and libarchive: Debian packages no EPUB reader that
// reads the spine once and bounds what a chapter costs.
#include "EpubExtractor.h"

#include <ContainerWalk.h>
#include <TextSink.h>
#include <XmlStream.h>
#include <ZipParts.h>

#include <KFileMetaData/ExtractionResult>

#include <QDateTime>
#include <QHash>
#include <QSet>

namespace
{
// Turns a book's ZIP archive into metadata and running text in two passes over it. The first takes
// the container and package documents: packagePath() picks the package, and extract() collects its
// manifest, spine and Dublin Core elements in one walk of the XML. The second, made when text is
// wanted, takes the chapters the spine led to, and readChapter() sends each to one shared
// TextSink. The chapter names come out of the package, so it has to be finished before the second
// pass starts.
constexpr const char *containerNs = "urn:oasis:names:tc:opendocument:xmlns:container";
constexpr const char *opfNs = "http://www.idpf.org/2007/opf";
constexpr const char *dcNs = "http://purl.org/dc/elements/1.1/";

// One manifest entry. The href is the path already resolved against the package document, not the
// attribute as written, so it compares directly with the names of archive entries.
struct Item {
    QString href;
    QString mediaType;
    QString properties;
    bool chapter = false;
};

// Called on a start element; leaves the reader on the matching end, found by its equal depth, so a
// nested element's end does not stop it. Text of nested elements is joined in, and runs of white
// space become one space.
QString elementText(XmlStream &xml)
{
    QString text;
    const int depth = xml.depth();
    while (xml.next() && !(xml.isEnd() && xml.depth() == depth)) {
        if (xml.isText()) {
            text += xml.text();
        }
    }
    return text.simplified();
}

// The first rootfile whose path resolves wins, and later ones are not looked at. An empty result
// means the archive has neither a usable rootfile nor an entry ending in .opf.
QString packagePath(const ZipParts &parts)
{
    XmlStream xml(parts.part(QStringLiteral("META-INF/container.xml")));
    while (xml.next()) {
        if (xml.isStart() && xml.is(containerNs, "rootfile")) {
            const QString path = ZipParts::resolve(QString(), xml.attribute("full-path"));
            if (!path.isEmpty()) {
                return path;
            }
        }
    }
    // No container: the first package document there is.
    for (const QString &name : parts.names()) {
        if (name.endsWith(QLatin1String(".opf"), Qt::CaseInsensitive)) {
            return name;
        }
    }
    return {};
}

bool isChapter(const Item &item)
{
    // Properties are a blank-separated list, so "scripted nav" is caught while a longer word that
    // merely contains "nav" is not.
    if (item.properties.split(QLatin1Char(' ')).contains(QLatin1String("nav"))) {
        return false;
    }
    const QString type = item.mediaType.toLower();
    if (type == QLatin1String("application/xhtml+xml") || type == QLatin1String("text/html")) {
        return true;
    }
    const QString href = item.href.toLower();
    // The file name decides only where no media type is given: an .html item declared as image/png
    // is no chapter.
    return type.isEmpty() && (href.endsWith(QLatin1String(".xhtml")) || href.endsWith(QLatin1String(".html")) || href.endsWith(QLatin1String(".htm")));
}

// Elements whose end ends a line of text.
bool isBlock(QByteArrayView name)
{
    static const QSet<QByteArray> blocks = {"p",  "div", "h1", "h2",         "h3",      "h4",      "h5",     "h6",     "li",
                                           "dt", "dd",  "tr", "blockquote", "pre",     "section", "article", "aside", "header",
                                           "footer", "figcaption", "caption", "table", "ul", "ol", "dl", "hr", "address", "nav"};
    return blocks.contains(name.toByteArray());
}

// Adds one chapter to the sink, ending its block even when the body is empty or the sink fills up
// midway. Text outside the body is dropped.
void readChapter(const QByteArray &data, TextSink &sink)
{
    XmlStream xml(data, true);
    bool inBody = false;
    while (!sink.full() && xml.next()) {
        if (xml.isStart()) {
            const QByteArrayView name = xml.name();
            if (name == "body") {
                inBody = true;
            } else if (name == "head" || name == "script" || name == "style" || name == "template") {
                // Skipped whole, since script and style may also stand inside the body, where
                // their content would otherwise pass for text.
                xml.skipElement();
            } else if (inBody && name == "br") {
                sink.endLine();
            }
        } else if (xml.isEnd()) {
            const QByteArrayView name = xml.name();
            if (name == "body") {
                inBody = false;
            } else if (name == "td" || name == "th") {
                // A tab closes each cell and the row's own end closes the line, so cells "a" and
                // "b" share one line.
                sink.add(QLatin1Char('\t'));
            } else if (isBlock(name)) {
                sink.endLine();
            }
        } else if (inBody && xml.isText()) {
            // Markup's line breaks and indentation are one space; only elements end lines.
            const QString text = xml.text();
            QString collapsed;
            collapsed.reserve(text.size());
            for (const QChar c : text) {
                const bool blank = c == QLatin1Char(' ') || c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QLatin1Char('\t');
                if (!blank) {
                    collapsed += c;
                } else if (!collapsed.endsWith(QLatin1Char(' '))) {
                    // A leading blank run is kept as one space, because the text may follow an
                    // inline element: in "<b>one</b> two" the second piece is " two", and trimming
                    // it would join the words. "a", a line break, two spaces and "b" give "a b".
                    collapsed += QLatin1Char(' ');
                }
            }
            sink.add(collapsed);
        }
    }
    sink.endBlock();
}
} // namespace

EpubExtractor::EpubExtractor(QObject *parent)
    : OwnExtractorPlugin(parent)
{
}

void EpubExtractor::extract(KFileMetaData::ExtractionResult *result)
{
    using KFileMetaData::Property::Property;
    const bool wantText = result->inputFlags() & KFileMetaData::ExtractionResult::ExtractPlainText;
    ContainerScope scope(result);
    if (!scope.isOpen()) {
        return;
    }
    ZipParts package;
    // Only the small documents that describe the book are taken here; chapters wait until the
    // spine has named them.
    if (!package.read(result, [](const QString &name) {
            return name == QLatin1String("META-INF/container.xml") || name.endsWith(QLatin1String(".opf"), Qt::CaseInsensitive);
        })) {
        return;
    }
    const QString opf = packagePath(package);
    if (opf.isEmpty()) {
        return;
    }

    // Both are filled before either is used, so itemref elements may come before the items they
    // name. Of two items with one id, the later replaces the earlier.
    QHash<QString, Item> manifest;
    QStringList spine;
    {
        XmlStream xml(package.part(opf));
        bool authorSeen = false;
        const bool wantMetaData = result->inputFlags() & KFileMetaData::ExtractionResult::ExtractMetaData;
        const auto addText = [result](Property property, const QString &value) {
            if (!value.isEmpty()) {
                result->add(property, value);
            }
        };
        while (xml.next()) {
            if (!xml.isStart()) {
                continue;
            }
            if (xml.is(opfNs, "item")) {
                const QString href = ZipParts::resolve(opf, xml.attribute("href"));
                if (!href.isEmpty()) {
                    Item item{href, xml.attribute("media-type"), xml.attribute("properties")};
                    // Judged once here: the spine may name an item any number of times.
                    item.chapter = isChapter(item);
                    manifest.insert(xml.attribute("id"), item);
                }
            } else if (xml.is(opfNs, "itemref")) {
                spine.append(xml.attribute("idref"));
            } else if (wantMetaData && xml.namespaceUri() == QByteArrayView(dcNs)) {
                const QByteArrayView name = xml.name();
                if (name == "title") {
                    addText(Property::Title, elementText(xml));
                } else if (name == "creator" && !authorSeen) {
                    const QString author = elementText(xml);
                    // An empty creator does not count, so the first one with a name becomes the
                    // author and those after it are passed over.
                    authorSeen = !author.isEmpty();
                    addText(Property::Author, author);
                } else if (name == "subject") {
                    addText(Property::Subject, elementText(xml));
                } else if (name == "description") {
                    addText(Property::Description, elementText(xml));
                } else if (name == "language") {
                    addText(Property::Language, elementText(xml));
                } else if (name == "publisher") {
                    addText(Property::Publisher, elementText(xml));
                }
            }
        }
    }
    if (!wantText) {
        return;
    }
    result->addType(KFileMetaData::Type::Document);

    // Each chapter once, in the spine's order, however often the spine or the contents name it.
    QStringList chapters;
    // Keyed by path rather than id, so two ids for one file still count once. With a and c both
    // naming x.xhtml and b naming y.xhtml, the spine a, b, c gives x, y. The set also serves as
    // the filter of the second read.
    QSet<QString> seen;
    for (const QString &id : std::as_const(spine)) {
        const auto item = manifest.constFind(id);
        if (item == manifest.constEnd() || !item->chapter || seen.contains(item->href)) {
            continue;
        }
        seen.insert(item->href);
        chapters.append(item->href);
    }
    if (chapters.isEmpty()) {
        return;
    }
    ZipParts texts;
    texts.read(result, [&seen](const QString &name) {
        return seen.contains(name);
    });
    TextSink sink(scope);
    // Walks the list, not the set, because only the list keeps the spine's order.
    for (const QString &chapter : std::as_const(chapters)) {
        if (sink.full()) {
            break;
        }
        readChapter(texts.part(chapter), sink);
    }
}
