// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <OwnExtractorPlugin.h>

/**
 * Text of scanned and photographed images, recognised by OcrEngine.
 *
 * Runs in addition to the KF6 image plugins (its metadata marks it
 * additive), before them, so that their metadata is kept and its text is the
 * image's text. When OCR is off it serves no type at all, and the images are
 * extracted as if it were not there.
 */
class OcrExtractor : public OwnExtractorPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID kfilemetadata_extractor_iid FILE "ocrextractor.json")
    Q_INTERFACES(KFileMetaData::ExtractorPlugin)

public:
    explicit OcrExtractor(QObject *parent = nullptr);

    /// Only while OCR is on.
    bool isActive() const override;
    void extract(KFileMetaData::ExtractionResult *result) override;
};
