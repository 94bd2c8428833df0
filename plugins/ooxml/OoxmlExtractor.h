// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <OwnExtractorPlugin.h>

/**
 * Word, PowerPoint and Excel documents of Office 2007 and later (Office Open
 * XML), read whole, in the order a reader meets the parts:
 *
 * - a Word document: its headers, the body, its footnotes, endnotes, the
 *   comments (each "<author>: <text>") and its footers;
 * - a presentation: each slide in the presentation's order, followed by its
 *   speaker notes and its comments;
 * - a workbook: each sheet in the workbook's order, its name on a line of
 *   its own, then one line per row, cells apart by a tab, each cell as its
 *   number format shows it (shared and inline strings, numbers, dates,
 *   booleans, formula results), then the sheet's comments.
 *
 * The files embedded in the document (its embeddings folder: an object, a
 * chart's workbook) follow as members of the document, read by their own
 * plugins within the container limits. Title, subject, author, keywords,
 * description, creation date, language, generator and the page and word
 * counts come from the document properties.
 *
 * The zip is read through libarchive and each part through libxml2's
 * streaming reader, with no entity expanded and nothing loaded from outside.
 */
class OoxmlExtractor : public OwnExtractorPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID kfilemetadata_extractor_iid FILE "ooxmlextractor.json")
    Q_INTERFACES(KFileMetaData::ExtractorPlugin)

public:
    explicit OoxmlExtractor(QObject *parent = nullptr);

    void extract(KFileMetaData::ExtractionResult *result) override;
};
