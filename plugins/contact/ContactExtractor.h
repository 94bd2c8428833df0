// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <OwnExtractorPlugin.h>

/**
 * The contacts of a vCard file (2.1, 3.0 and 4.0, read with KContacts):
 * names, organisations, titles and roles, e-mail addresses, phone numbers,
 * postal addresses, web sites, birthdays and notes, one contact after the
 * other. The first contact's name comes as the title.
 */
class ContactExtractor : public OwnExtractorPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID kfilemetadata_extractor_iid FILE "contactextractor.json")
    Q_INTERFACES(KFileMetaData::ExtractorPlugin)

public:
    explicit ContactExtractor(QObject *parent = nullptr);

    void extract(KFileMetaData::ExtractionResult *result) override;
};
