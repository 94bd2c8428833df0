// SPDX-License-Identifier: GPL-3.0-or-later
#include "OcrExtractor.h"

#include <OcrEngine.h>

#include <KFileMetaData/ExtractionResult>

using namespace KFileMetaData;

OcrExtractor::OcrExtractor(QObject *parent)
    : ExtractorPlugin(parent)
{
}

QStringList OcrExtractor::mimetypes() const
{
    if (!OcrEngine::instance()) {
        return {};
    }
    return {
        QStringLiteral("image/bmp"),
        QStringLiteral("image/gif"),
        QStringLiteral("image/jpeg"),
        QStringLiteral("image/png"),
        QStringLiteral("image/tiff"),
        QStringLiteral("image/webp"),
    };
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
