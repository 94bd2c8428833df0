// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <OwnExtractorPlugin.h>

/**
 * A message saved by Outlook (.msg), an OLE2 compound file read with libgsf,
 * its MAPI properties stored as streams: subject, sender, recipients, date,
 * the body (plain, else compressed RTF, else HTML), then each attachment,
 * extracted by the plugins of its own type, an attached message in turn.
 *
 * The machine's type database knows no .msg name: such a file is typed as
 * an OLE2 file, which this plugin also takes; an OLE2 file that holds no
 * message but a Word, Excel or PowerPoint stream is handed to the plugins of
 * that type (a renamed .doc, .xls or .ppt), any other gives nothing.
 */
class OutlookExtractor : public OwnExtractorPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID kfilemetadata_extractor_iid FILE "outlookextractor.json")
    Q_INTERFACES(KFileMetaData::ExtractorPlugin)

public:
    explicit OutlookExtractor(QObject *parent = nullptr);

    void extract(KFileMetaData::ExtractionResult *result) override;
};
