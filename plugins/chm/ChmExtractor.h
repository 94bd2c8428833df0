// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <OwnExtractorPlugin.h>

/**
 * Compiled HTML help files (CHM), read through libchm: each page (HTML or
 * plain text) of the help file is a member, extracted by the plugins of its
 * own type within the container limits (see ContainerWalk.h), in the order
 * of the file's directory. Images, style sheets and the help file's own
 * indexes are left out. A directory chunk above 64 KiB or a chain of listing
 * chunks that loops (libchm would allocate the one and follow the other for
 * ever) leaves the file unread; a compressed block above 1 MiB, its
 * compressed pages.
 */
class ChmExtractor : public OwnExtractorPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID kfilemetadata_extractor_iid FILE "chmextractor.json")
    Q_INTERFACES(KFileMetaData::ExtractorPlugin)

public:
    explicit ChmExtractor(QObject *parent = nullptr);

    void extract(KFileMetaData::ExtractionResult *result) override;
};
