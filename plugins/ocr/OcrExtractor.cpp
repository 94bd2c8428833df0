// SPDX-License-Identifier: GPL-3.0-or-later
#include "OcrExtractor.h"

#include <OcrEngine.h>

#include <KFileMetaData/ExtractionResult>

using namespace KFileMetaData;

OcrExtractor::OcrExtractor(QObject *parent)
    : OwnExtractorPlugin(parent)
{
}

bool OcrExtractor::isActive() const
{
    return OcrEngine::instance() != nullptr;
}

void OcrExtractor::extract(ExtractionResult *result)
{
    OcrEngine *ocr = OcrEngine::instance();
    if (!ocr || !(result->inputFlags() & ExtractionResult::ExtractPlainText)) {
        return;
    }
    const QString text = ocr->recognizeFile(result->inputUrl());
    if (!text.isEmpty()) {
        result->append(text);
    }
}
