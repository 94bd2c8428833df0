// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <OwnExtractorPlugin.h>

/**
 * Plain text in whatever charset it comes: a byte order mark's, UTF-8, or
 * the detected one, never cut at a byte that does not fit. Line breaks are
 * kept. Serves text/plain, and so every type derived from it that no plugin
 * serves by name.
 */
class PlainTextExtractor : public OwnExtractorPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID kfilemetadata_extractor_iid FILE "plaintextextractor.json")
    Q_INTERFACES(KFileMetaData::ExtractorPlugin)

public:
    explicit PlainTextExtractor(QObject *parent = nullptr);

    void extract(KFileMetaData::ExtractionResult *result) override;
};
