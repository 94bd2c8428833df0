// SPDX-License-Identifier: GPL-3.0-or-later
#include "HtmlExtractor.h"

#include <FileContent.h>
#include <HtmlToText.h>

#include <KFileMetaData/ExtractionResult>

// Reads the whole document into memory and lets HtmlToText's conversion add its findings to the
// result; when reading fails, the result stays untouched, without even a type.
HtmlExtractor::HtmlExtractor(QObject *parent)
    : OwnExtractorPlugin(parent)
{
}

void HtmlExtractor::extract(KFileMetaData::ExtractionResult *result)
{
    const std::optional<QByteArray> content = FileContent::read(result->inputUrl());
    if (!content) {
        return;
    }
    result->addType(KFileMetaData::Type::Text);
    HtmlToText::convert(*content).addTo(result);
}
