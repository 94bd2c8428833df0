// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <OwnExtractorPlugin.h>

/**
 * Text of scanned and photographed images, recognised by the OcrEngine of
 * the result's walk.
 *
 * Runs in addition to the KF6 image plugins (its metadata marks it
 * additive), before them, so that their metadata is kept and its text is the
 * image's text. Its metadata also marks it as text recognition: while OCR is
 * off the registry chooses it for no type, and the images are extracted as if
 * it were not there. Given a result without an engine, it adds nothing.
 *
 * A GIF is read frame by frame as its screen shows them (Qt decodes them, a
 * frame cut by the end of the file included): the first and each that
 * differs from those read, up to the engine's page cap. The pages of an
 * attachment are charged to its walk's OcrBudget: when it is spent, the
 * text recognised so far ends with the line that says so.
 */
class OcrExtractor : public OwnExtractorPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID kfilemetadata_extractor_iid FILE "ocrextractor.json")
    Q_INTERFACES(KFileMetaData::ExtractorPlugin)

public:
    explicit OcrExtractor(QObject *parent = nullptr);

    void extract(KFileMetaData::ExtractionResult *result) override;
};
