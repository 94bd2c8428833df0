// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <OwnExtractorPlugin.h>

/**
 * A message saved as a file (.eml), forwarded as an attachment or saved in
 * mbox form, read with KMime: its main headers, the text of every part a
 * reader shows inline, in order, then every other part, extracted by the
 * plugins of its own type (an attached message by this one). An mbox of
 * several messages is a container of its messages.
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
