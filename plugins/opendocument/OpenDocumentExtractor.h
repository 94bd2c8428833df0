// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <OwnExtractorPlugin.h>

/**
 * OpenDocument files (text, spreadsheet, presentation, drawing, chart,
 * formula), read whole, in the order a reader meets the parts: the page
 * headers, the body, then the page footers. In the body, footnotes and
 * endnotes stand where they are called, each comment follows its paragraph
 * as "<author>: <text>", each slide is followed by its speaker notes, each
 * sheet starts with its name on a line of its own and each row is a line,
 * cells apart by a tab, as the cells show them. An embedded object (a
 * formula, a chart: "Object N/content.xml") is read where it stands; an
 * embedded file of another kind (an OLE object) follows as a member of the
 * document, read by its own plugin within the container limits.
 *
 * The zip is read through libarchive and each part through libxml2's
 * streaming reader, with no entity expanded and nothing loaded from outside.
 */
class OpenDocumentExtractor : public OwnExtractorPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID kfilemetadata_extractor_iid FILE "opendocumentextractor.json")
    Q_INTERFACES(KFileMetaData::ExtractorPlugin)

public:
    explicit OpenDocumentExtractor(QObject *parent = nullptr);

    void extract(KFileMetaData::ExtractionResult *result) override;
};
