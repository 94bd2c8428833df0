// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <OwnExtractorPlugin.h>

/// The visible text of HTML and XHTML documents, with title, author, description and keywords.
class HtmlExtractor : public OwnExtractorPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID kfilemetadata_extractor_iid FILE "htmlextractor.json")
    Q_INTERFACES(KFileMetaData::ExtractorPlugin)

public:
    explicit HtmlExtractor(QObject *parent = nullptr);

    void extract(KFileMetaData::ExtractionResult *result) override;
};
