// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <OwnExtractorPlugin.h>

/**
 * PDF documents through poppler's C++ interface: the text of every page in
 * reading order and the document information the KF6 plugin gives (title,
 * subject, author, producer as generator, creation date, page count; not the
 * keywords).
 *
 * Words broken by a hyphen at a line end are joined again, as the poppler
 * command-line tool does; the KF6 plugin keeps the two halves.
 *
 * Pages without a text layer are rendered and recognised when the walk of
 * the result has an OcrEngine (OCR is on), up to its page cap. A document that cannot be opened
 * without a password gives a fixed text saying so.
 */
class PdfExtractor : public OwnExtractorPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID kfilemetadata_extractor_iid FILE "pdfextractor.json")
    Q_INTERFACES(KFileMetaData::ExtractorPlugin)

public:
    explicit PdfExtractor(QObject *parent = nullptr);

    void extract(KFileMetaData::ExtractionResult *result) override;
};
