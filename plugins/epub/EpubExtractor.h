// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <OwnExtractorPlugin.h>

/**
 * EPUB books: the chapters of the spine, each once and in the spine's order
 * (a table of contents that names a chapter again does not read it again),
 * each chapter's body as its paragraphs, one line each. The navigation
 * document is no chapter. What a chapter's document type declaration says
 * is never text. The text counts against the cap of the stored text as it
 * grows: a book larger than the cap stops there, with the line of a cut text.
 *
 * Title, author, subject, description, language and publication date come
 * from the package document.
 */
class EpubExtractor : public OwnExtractorPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID kfilemetadata_extractor_iid FILE "epubextractor.json")
    Q_INTERFACES(KFileMetaData::ExtractorPlugin)

public:
    explicit EpubExtractor(QObject *parent = nullptr);

    void extract(KFileMetaData::ExtractionResult *result) override;
};
