// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <KFileMetaData/ExtractorPlugin>

/**
 * A message saved as a file (.eml) or forwarded as an attachment, read with
 * KMime: its main headers, its best body text, then each attachment,
 * extracted by the plugins of its own type (an attached message by this one).
 */
class MailExtractor : public KFileMetaData::ExtractorPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID kfilemetadata_extractor_iid FILE "mail.json")
    Q_INTERFACES(KFileMetaData::ExtractorPlugin)

public:
    explicit MailExtractor(QObject *parent = nullptr);

    QStringList mimetypes() const override;
    void extract(KFileMetaData::ExtractionResult *result) override;
};
