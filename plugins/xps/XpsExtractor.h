// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <OwnExtractorPlugin.h>

/**
 * XPS and OpenXPS documents: the text of each fixed page, in the order of
 * the document sequence and its documents, read from the pages' glyph runs
 * (their Unicode strings): runs on one baseline make a line. Title, subject,
 * author and keywords come from the package's core properties.
 *
 * The zip is read through libarchive and each part through libxml2's
 * streaming reader (libgxps renders pages; it does not give their text).
 */
class XpsExtractor : public OwnExtractorPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID kfilemetadata_extractor_iid FILE "xpsextractor.json")
    Q_INTERFACES(KFileMetaData::ExtractorPlugin)

public:
    explicit XpsExtractor(QObject *parent = nullptr);

    void extract(KFileMetaData::ExtractionResult *result) override;
};
