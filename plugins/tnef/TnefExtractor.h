// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <OwnExtractorPlugin.h>

/**
 * winmail.dat, the TNEF stream in which Outlook wraps a message, read with
 * libytnef through YtnefMessage, which checks the stream first: subject,
 * sender and date, the body (plain, else compressed RTF, else HTML), then
 * each attachment, extracted by the plugins of its own type.
 */
class TnefExtractor : public OwnExtractorPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID kfilemetadata_extractor_iid FILE "tnefextractor.json")
    Q_INTERFACES(KFileMetaData::ExtractorPlugin)

public:
    explicit TnefExtractor(QObject *parent = nullptr);

    void extract(KFileMetaData::ExtractionResult *result) override;
};
