// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <OwnExtractorPlugin.h>

/**
 * Every text tag of an audio or video file that the KF6 TagLib plugin does
 * not map to a property (free-form Vorbis comments, ID3 COMM, TXXX and USLT
 * frames with a description, MP4 free-form atoms...), read with TagLib as
 * "Name: value" lines of text.
 *
 * Runs in addition to the KF6 plugin of each type (its metadata marks it
 * additive), so that the mapped tags stay properties and the rest is text.
 * Each value is cut at a few KiB and the number of lines is capped.
 */
class TagExtractor : public OwnExtractorPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID kfilemetadata_extractor_iid FILE "tagextractor.json")
    Q_INTERFACES(KFileMetaData::ExtractorPlugin)

public:
    explicit TagExtractor(QObject *parent = nullptr);

    void extract(KFileMetaData::ExtractionResult *result) override;
};
