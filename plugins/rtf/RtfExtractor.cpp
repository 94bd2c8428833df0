// SPDX-License-Identifier: GPL-3.0-or-later
#include "RtfExtractor.h"

#include <FileContent.h>
#include <RtfToText.h>

#include <KFileMetaData/ExtractionResult>

// Reads the whole input through FileContent, marks the result as a document and adds the converted
// text; when the read gives nothing, the result stays untouched, without even a type.
RtfExtractor::RtfExtractor(QObject *parent)
    : OwnExtractorPlugin(parent)
{
}

void RtfExtractor::extract(KFileMetaData::ExtractionResult *result)
{
    const std::optional<QByteArray> content = FileContent::read(result->inputUrl());
    if (!content) {
        return;
    }
    result->addType(KFileMetaData::Type::Document);
    RtfToText::convert(*content).addTo(result);
}
