// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <OwnExtractorPlugin.h>

/**
 * Gnumeric workbooks (gzip-compressed XML, recognised by content: see
 * ContentType.h): each sheet in the workbook's order, its name on a line of
 * its own, then one line per row, cells apart by a tab, each cell's value as
 * stored (a formula's result is not stored, so a formula cell gives
 * nothing), then the sheet's cell comments as "<author>: <text>". Title,
 * author, keywords and description come from the workbook's summary.
 */
class GnumericExtractor : public OwnExtractorPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID kfilemetadata_extractor_iid FILE "gnumericextractor.json")
    Q_INTERFACES(KFileMetaData::ExtractorPlugin)

public:
    explicit GnumericExtractor(QObject *parent = nullptr);

    void extract(KFileMetaData::ExtractionResult *result) override;
};
