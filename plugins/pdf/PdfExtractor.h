// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <OwnExtractorPlugin.h>

/**
 * PDF documents through poppler: the document information
 * the KF6 plugin gives (title, subject, author, producer as generator,
 * creation date, page count; not the keywords), then the text, in this
 * order:
 *  - each page in reading order, its form fields as drawn, followed by the
 *    contents of its annotations (notes, free texts, markup comments; not
 *    links nor form widgets), one per line;
 *  - the outline (bookmark) titles, one per line, depth first;
 *  - the embedded files, each a member of the document as a container's
 *    member is ("--- name", its properties, its text), read within the
 *    container limits.
 *
 * Words broken by a hyphen at a line end are joined again, as the poppler
 * command-line tool does; the KF6 plugin keeps the two halves.
 *
 * Pages without a text layer are rendered and recognised when the walk of
 * the result has an OcrEngine (OCR is on), up to its page cap. A document that cannot be opened
 * without a password gives a fixed text saying so.
 *
 * A large document's pages are read in ranges at once (see rangeCount()
 * in the source), each range by a poppler document of its own, and put
 * together in page order.
 *
 * Which of poppler's interfaces reads the pages depends on what PdfScan
 * finds in the file's own streams: when they show that the drawing is small
 * (PdfScan::Structure::boundedDrawing), the C++ interface, whose page text
 * is the faster (one cross-reference table for all pages); otherwise the Qt
 * interface, whose text extraction asks every few drawing operators whether
 * to go on. Annotations (only when the file holds some that are no link or
 * widget) and the outline come from the Qt interface.
 *
 * Bounds, each ending the text with its line when it stops the reader:
 *  - the text counts against the cap of the stored text page by page;
 *  - through the Qt interface, a page past pageChecks questions is left
 *    out, and the document stops after documentChecks in all;
 *  - a file that declares more objects than PdfScan::objectBound() of its
 *    size allows is not given to poppler at all.
 */
class PdfExtractor : public OwnExtractorPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID kfilemetadata_extractor_iid FILE "pdfextractor.json")
    Q_INTERFACES(KFileMetaData::ExtractorPlugin)

public:
    /// poppler's questions a page may take (some 5 operators each): 100 times a dense typeset page.
    static constexpr qint64 pageChecks = 20000;
    /// poppler's questions a whole document may take: some 3,000 dense pages.
    static constexpr qint64 documentChecks = 500000;

    explicit PdfExtractor(QObject *parent = nullptr);

    void extract(KFileMetaData::ExtractionResult *result) override;
};
