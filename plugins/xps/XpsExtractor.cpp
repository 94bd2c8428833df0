// SPDX-License-Identifier: GPL-3.0-or-later
// Written here on libxml2 and libarchive: libgxps renders an XPS page but
// gives none of its text.
#include "XpsExtractor.h"

#include <ContainerWalk.h>
#include <TextSink.h>
#include <XmlStream.h>
#include <ZipParts.h>

#include <KFileMetaData/ExtractionResult>

#include <QSet>

#include <cmath>

namespace
{
// Every reference named by element @p element's attribute @p attribute in part @p part, resolved.
QStringList references(const ZipParts &parts, const QString &part, const char *element, const char *attribute)
{
    // Targets come back in the order the part names them and with their repeats, so extract()
    // filters those. Each is resolved against the part that names it, and one that resolves to
    // nothing is dropped.
    QStringList found;
    XmlStream xml(parts.part(part));
    while (xml.next()) {
        if (xml.isStart() && xml.name() == QByteArrayView(element)) {
            const QString target = ZipParts::resolve(part, xml.attribute(attribute));
            if (!target.isEmpty()) {
                found.append(target);
            }
        }
    }
    return found;
}

// Starts from the package's root relationships, not from a fixed name. Only the end of the type
// URI is compared, because XPS and OpenXPS put different prefixes before it. The first usable
// target wins, and the conventional name serves when there is none.
QString sequencePart(const ZipParts &parts)
{
    XmlStream xml(parts.part(QStringLiteral("_rels/.rels")));
    while (xml.next()) {
        if (xml.isStart() && xml.name() == "Relationship" && xml.attribute("Type").endsWith(QLatin1String("/fixedrepresentation"))) {
            const QString target = ZipParts::resolve(QString(), xml.attribute("Target"));
            if (!target.isEmpty()) {
                return target;
            }
        }
    }
    return QStringLiteral("FixedDocumentSequence.fdseq");
}

// Turns glyph runs into lines by comparing each run's OriginY with that of the run before, in the
// order of the markup; nothing is sorted by position.
void readPage(const QByteArray &data, TextSink &sink)
{
    XmlStream xml(data);
    bool first = true;
    double baseline = 0;
    while (!sink.full() && xml.next()) {
        if (!xml.isStart() || xml.name() != "Glyphs") {
            continue;
        }
        QString text = xml.attribute("UnicodeString");
        // "{}" opens a string that itself starts with '{'.
        if (text.startsWith(QLatin1String("{}"))) {
            // The text "{}{a}" becomes "{a}".
            text.remove(0, 2);
        }
        // Blank runs are dropped before the baseline is looked at, so one neither ends a line nor
        // moves the baseline.
        if (text.trimmed().isEmpty()) {
            continue;
        }
        bool ok = false;
        const double y = xml.attribute("OriginY").toDouble(&ok);
        // After a run at 100, one at 100.3 stays on the line and one at 112 starts a new one. A
        // run without a readable OriginY starts a new line too.
        if (!first && !(ok && std::fabs(y - baseline) < 0.5)) {
            sink.endLine();
        } else if (!first) {
            sink.add(QLatin1Char(' '));
        }
        // An unreadable OriginY leaves the last known baseline for the next run to be compared
        // with.
        if (ok) {
            baseline = y;
        }
        first = false;
        sink.add(text);
    }
    sink.endBlock();
}

void readProperties(const ZipParts &parts, KFileMetaData::ExtractionResult *result)
{
    using KFileMetaData::Property::Property;
    QString core;
    XmlStream rels(parts.part(QStringLiteral("_rels/.rels")));
    while (rels.next()) {
        if (rels.isStart() && rels.name() == "Relationship" && rels.attribute("Type").endsWith(QLatin1String("/core-properties"))) {
            core = ZipParts::resolve(QString(), rels.attribute("Target"));
        }
    }
    XmlStream xml(parts.part(core));
    while (xml.next()) {
        // Only direct children of the root element (depth 0) are properties.
        if (!xml.isStart() || xml.depth() != 1) {
            continue;
        }
        // Copied, because name() is a view of the reader's current node and the loop below moves
        // the reader on.
        const QByteArray name = xml.name().toByteArray();
        QString text;
        const int depth = xml.depth();
        // Ends at the element's own end, found by its depth, so text in nested elements is
        // gathered as well. An empty element also gets an end from next(), so the loop doesn't run
        // into the property after it.
        while (xml.next() && !(xml.isEnd() && xml.depth() == depth)) {
            if (xml.isText()) {
                text += xml.text();
            }
        }
        text = text.simplified();
        if (text.isEmpty()) {
            continue;
        }
        // These are local names: dc:title arrives here as "title".
        if (name == "title") {
            result->add(Property::Title, text);
        } else if (name == "subject") {
            result->add(Property::Subject, text);
        } else if (name == "creator") {
            result->add(Property::Author, text);
        } else if (name == "keywords") {
            result->add(Property::Keywords, text);
        }
    }
}
} // namespace

XpsExtractor::XpsExtractor(QObject *parent)
    : OwnExtractorPlugin(parent)
{
}

void XpsExtractor::extract(KFileMetaData::ExtractionResult *result)
{
    const bool wantText = result->inputFlags() & KFileMetaData::ExtractionResult::ExtractPlainText;
    ContainerScope scope(result);
    if (!scope.isOpen()) {
        return;
    }
    ZipParts parts;
    // Pages are unpacked only when text is asked for; a run for metadata alone keeps just the
    // relationships, the structure and the properties.
    if (!parts.read(result, [wantText](const QString &name) {
            const QString lower = name.toLower();
            return lower.endsWith(QLatin1String(".rels")) || lower.endsWith(QLatin1String(".fdseq")) || lower.endsWith(QLatin1String(".fdoc"))
                || lower.startsWith(QLatin1String("docprops/")) || (wantText && lower.endsWith(QLatin1String(".fpage")));
        })) {
        return;
    }
    if (result->inputFlags() & KFileMetaData::ExtractionResult::ExtractMetaData) {
        readProperties(parts, result);
    }
    if (!wantText) {
        return;
    }
    result->addType(KFileMetaData::Type::Document);
    // Must be declared after the scope: it is then destroyed first, and its destructor hands the
    // last text to a scope that still exists.
    TextSink sink(scope);
    // Each page once, in the sequence's order.
    QSet<QString> seen;
    for (const QString &document : references(parts, sequencePart(parts), "DocumentReference", "Source")) {
        if (seen.contains(document)) {
            continue;
        }
        seen.insert(document);
        for (const QString &page : references(parts, document, "PageContent", "Source")) {
            // Checked before each page so that no further page is parsed once the walk has
            // stopped.
            if (sink.full()) {
                return;
            }
            if (seen.contains(page)) {
                continue;
            }
            seen.insert(page);
            readPage(parts.part(page), sink);
        }
    }
}
