// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <KFileMetaData/ExtractorPlugin>

/**
 * A message saved as a file (.eml), forwarded as an attachment or saved in
 * mbox form, read with KMime: its main headers, the text of every part a
 * reader shows inline, in order, then every other part, extracted by the
 * plugins of its own type (an attached message by this one). An mbox of
 * several messages is a container of its messages.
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
