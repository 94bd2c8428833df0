// SPDX-License-Identifier: GPL-3.0-or-later
// Written here on libxml2: Debian packages Gnumeric's reader only inside the
// Gnumeric program itself.
#include "GnumericExtractor.h"

#include <ContainerWalk.h>
#include <TextSink.h>
#include <XmlStream.h>
#include <ZipParts.h>

#include <KFileMetaData/ExtractionResult>

#include <algorithm>

namespace
{
// Both generations of the format: v10 and the older gnome.org one.
bool isGnumeric(const XmlStream &xml, const char *name)
{
    // The name is compared with its case, which keeps a sheet's "Name" apart from the summary's
    // "name".
    return xml.name() == QByteArrayView(name) && xml.namespaceUri().contains("gnumeric");
}

// Reads up to the end element at the starting depth and returns the text untouched; callers trim
// or simplify it as they need. Attributes of the starting element must be fetched before the call,
// since it moves the reader on.
QString elementText(XmlStream &xml)
{
    QString text;
    const int depth = xml.depth();
    while (xml.next() && !(xml.isEnd() && xml.depth() == depth)) {
        if (xml.isText()) {
            text += xml.text();
        }
    }
    return text;
}

// A cell that has text to show. A Row or Col that is missing or no number reads as 0.
struct Cell {
    qint64 row;
    qint64 column;
    QString text;
};

// Sorts the caller's cells in place. Gaps leave no trace: cells at (0,0), (0,2) and (3,1) give two
// lines, the first with two values and one tab between them, the second with one value.
void writeSheet(const QString &name, std::vector<Cell> &cells, const QStringList &comments, TextSink &sink)
{
    if (!name.trimmed().isEmpty()) {
        sink.add(name.simplified());
        sink.endLine();
    }
    // The older format stores cells in any order.
    std::stable_sort(cells.begin(), cells.end(), [](const Cell &a, const Cell &b) {
        // Cells at the same position keep their order in the file, as the sort is stable.
        return a.row != b.row ? a.row < b.row : a.column < b.column;
    });
    // Minus one means that no cell has been written yet, so the first gets neither a tab nor a
    // line end before it.
    qint64 row = -1;
    for (const Cell &cell : cells) {
        if (sink.full()) {
            return;
        }
        if (row >= 0 && cell.row != row) {
            sink.endLine();
        } else if (row >= 0) {
            sink.add(QLatin1Char('\t'));
        }
        row = cell.row;
        sink.add(cell.text);
    }
    sink.endLine();
    for (const QString &comment : comments) {
        sink.add(comment);
        sink.endLine();
    }
    sink.endBlock();
}
} // namespace

GnumericExtractor::GnumericExtractor(QObject *parent)
    : OwnExtractorPlugin(parent)
{
}

// Walks the inflated XML once for both text and metadata. Cells and comments are gathered while a
// sheet is open and handed to writeSheet() at its end, because sorting needs the whole sheet.
void GnumericExtractor::extract(KFileMetaData::ExtractionResult *result)
{
    using KFileMetaData::Property::Property;
    const bool wantText = result->inputFlags() & KFileMetaData::ExtractionResult::ExtractPlainText;
    const bool wantMetaData = result->inputFlags() & KFileMetaData::ExtractionResult::ExtractMetaData;
    ContainerScope scope(result);
    if (!scope.isOpen()) {
        return;
    }
    QByteArray data;
    ZipParts::inflateFile(result, data);
    if (wantText) {
        result->addType(KFileMetaData::Type::Spreadsheet);
    }

    TextSink sink(scope);
    XmlStream xml(data);
    QString sheetName;
    std::vector<Cell> cells;
    QStringList comments;
    bool inSheet = false;
    QString itemName;
    while (!sink.full() && xml.next()) {
        if (xml.isStart()) {
            if (isGnumeric(xml, "Sheet")) {
                inSheet = true;
                sheetName.clear();
                cells.clear();
                comments.clear();
            } else if (inSheet && isGnumeric(xml, "Name") && sheetName.isEmpty()) {
                sheetName = elementText(xml);
            } else if (inSheet && isGnumeric(xml, "Cell")) {
                const qint64 row = xml.attribute("Row").toLongLong();
                const qint64 column = xml.attribute("Col").toLongLong();
                // A leading "=" marks a formula only where ValueType is absent; with a ValueType,
                // the same text is a stored value and is kept.
                const bool typed = !xml.attribute("ValueType").isEmpty();
                QString text = elementText(xml).trimmed();
                // The older format holds the value in a Content element, which elementText() read too.
                if (!typed && text.startsWith(QLatin1Char('='))) {
                    continue;
                }
                // A line break within a cell would split the row's single line.
                text.replace(QLatin1Char('\n'), QLatin1Char(' '));
                if (wantText && !text.trimmed().isEmpty()) {
                    cells.push_back({row, column, text});
                }
            } else if (inSheet && isGnumeric(xml, "CellComment")) {
                const QString author = xml.attribute("Author").simplified();
                const QString text = xml.attribute("Text").simplified();
                if (wantText && !text.isEmpty()) {
                    comments.append(author.isEmpty() ? text : author + QStringLiteral(": ") + text);
                }
            } else if (wantMetaData && isGnumeric(xml, "name")) {
                // Summary entries come as a name followed by its value, so the name is remembered
                // until a val-string arrives: "title" and then "Budget" add the title Budget.
                itemName = elementText(xml).trimmed();
            } else if (wantMetaData && isGnumeric(xml, "val-string")) {
                const QString value = elementText(xml).simplified();
                if (!value.isEmpty()) {
                    if (itemName == QLatin1String("title")) {
                        result->add(Property::Title, value);
                    } else if (itemName == QLatin1String("author")) {
                        result->add(Property::Author, value);
                    } else if (itemName == QLatin1String("keywords")) {
                        result->add(Property::Keywords, value);
                    } else if (itemName == QLatin1String("comments")) {
                        result->add(Property::Description, value);
                    }
                }
            } else if (isGnumeric(xml, "Styles") || isGnumeric(xml, "Attributes") || isGnumeric(xml, "PrintInformation")) {
                // Nothing beneath these is examined, so a name or val-string inside one cannot be
                // mistaken for a summary entry.
                xml.skipElement();
            }
        } else if (xml.isEnd() && isGnumeric(xml, "Sheet")) {
            inSheet = false;
            if (wantText) {
                writeSheet(sheetName, cells, comments, sink);
            }
            cells.clear();
        }
    }
}
