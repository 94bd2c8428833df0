// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <OwnExtractorPlugin.h>

/**
 * A message saved as a file (.eml) or forwarded as an attachment, read with
 * KMime: its main headers, its best body text, then each attachment,
 * extracted by the plugins of its own type (an attached message by this one).
 */
class MailExtractor : public OwnExtractorPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID kfilemetadata_extractor_iid FILE "mailextractor.json")
    Q_INTERFACES(KFileMetaData::ExtractorPlugin)

public:
    explicit MailExtractor(QObject *parent = nullptr);

    void extract(KFileMetaData::ExtractionResult *result) override;
};
