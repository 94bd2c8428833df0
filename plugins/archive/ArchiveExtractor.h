// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <OwnExtractorPlugin.h>

/**
 * Archives read with libarchive: zip, 7z, rar, cab, tar bare or compressed,
 * and a single compressed file. Each member is extracted by the plugins of
 * its own type, within the container limits (see ContainerWalk.h).
 */
class ArchiveExtractor : public OwnExtractorPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID kfilemetadata_extractor_iid FILE "archiveextractor.json")
    Q_INTERFACES(KFileMetaData::ExtractorPlugin)

public:
    explicit ArchiveExtractor(QObject *parent = nullptr);

    void extract(KFileMetaData::ExtractionResult *result) override;
};
