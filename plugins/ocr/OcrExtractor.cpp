// SPDX-License-Identifier: GPL-3.0-or-later
#include "OcrExtractor.h"

#include <OcrEngine.h>
#include <WalkResult.h>

#include <KFileMetaData/ExtractionResult>

using namespace KFileMetaData;

OcrExtractor::OcrExtractor(QObject *parent)
    : OwnExtractorPlugin(parent)
{
}

void OcrExtractor::extract(ExtractionResult *result)
{
    const WalkResult *walk = WalkResult::from(result);
    OcrEngine *ocr = walk ? walk->state().settings.ocr : nullptr;
    if (!ocr || !(result->inputFlags() & ExtractionResult::ExtractPlainText)) {
        return;
    }
    const QString text = ocr->recognizeFile(result->inputUrl());
    if (!text.isEmpty()) {
        result->append(text);
    }
}
