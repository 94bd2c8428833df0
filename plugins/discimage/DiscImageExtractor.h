// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <OwnExtractorPlugin.h>

/**
 * Disc images: UDF read through libudfread, and where the image holds no
 * UDF, ISO 9660 (with its Joliet and Rock Ridge names) read through
 * libarchive. Each file on the disc is a member, extracted by the
 * plugins of its own type within the container limits (see ContainerWalk.h),
 * in the order the file system lists them.
 */
class DiscImageExtractor : public OwnExtractorPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID kfilemetadata_extractor_iid FILE "discimageextractor.json")
    Q_INTERFACES(KFileMetaData::ExtractorPlugin)

public:
    explicit DiscImageExtractor(QObject *parent = nullptr);

    void extract(KFileMetaData::ExtractionResult *result) override;
};
