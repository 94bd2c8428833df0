// SPDX-License-Identifier: GPL-3.0-or-later
#include "OcrExtractor.h"

#include <OcrEngine.h>
#include <StoredNotices.h>
#include <WalkResult.h>

#include <KFileMetaData/ExtractionResult>

#include <QImage>
#include <QImageReader>
#include <QSet>

using namespace KFileMetaData;

namespace
{
// Every frame of a GIF is decoded to the size of its screen, however few
// bytes it takes in the file: past this many pixels decoded, the rest of
// an animation is left unread.
constexpr qint64 maxDecodedPixels = 1000LL * 1000 * 1000;
// Qt keeps a screen or two in 32-bit colour while it decodes: a screen of
// this size stays well within its allocation limit and the worker's memory.
constexpr qint64 maxScreenPixels = 16LL * 1000 * 1000;

// @p frame in 8-bit grey, its transparent pixels the white of a page.
QImage greyOnWhite(const QImage &frame)
{
    if (!frame.hasAlphaChannel()) {
        return frame.convertToFormat(QImage::Format_Grayscale8);
    }
    const QImage colour = frame.convertToFormat(QImage::Format_ARGB32);
    QImage grey(colour.size(), QImage::Format_Grayscale8);
    if (grey.isNull()) {
        return grey;
    }
    for (int y = 0; y < colour.height(); ++y) {
        const auto *in = reinterpret_cast<const QRgb *>(colour.constScanLine(y));
        uchar *out = grey.scanLine(y);
        for (int x = 0; x < colour.width(); ++x) {
            const int alpha = qAlpha(in[x]);
            out[x] = uchar((qGray(in[x]) * alpha + 255 * (255 - alpha)) / 255);
        }
    }
    return grey;
}

// The frames of a GIF that decode, a frame cut by the end of the file
// included: the first and each that differs from those read, up to the
// engine's page cap, each as the screen shows it.
QString gifText(OcrEngine &ocr, const QString &path, OcrBudget &budget)
{
    QImageReader reader(path, QByteArrayLiteral("gif"));
    const QSize screen = reader.size();
    if (!screen.isValid() || screen.isEmpty() || qint64(screen.width()) * screen.height() > maxScreenPixels) {
        return {};
    }
    QString text;
    QSet<size_t> read;
    int pages = 0;
    qint64 decoded = 0;
    const int refused = budget.refused;
    while (pages < ocr.maxPages() && budget.refused == refused) {
        const QImage frame = reader.read();
        if (frame.isNull()) {
            break;
        }
        decoded += qint64(frame.width()) * frame.height();
        if (decoded > maxDecodedPixels) {
            break;
        }
        const QImage grey = greyOnWhite(frame);
        if (grey.isNull()) {
            break;
        }
        if (!read.contains(qHashBits(grey.constBits(), size_t(grey.sizeInBytes())))) {
            read.insert(qHashBits(grey.constBits(), size_t(grey.sizeInBytes())));
            text += ocr.recognizeGrey(grey.constBits(), grey.width(), grey.height(), int(grey.bytesPerLine()), 0, &budget);
            ++pages;
        }
        if (!reader.supportsAnimation() || !reader.canRead()) {
            break;
        }
    }
    return text;
}
} // namespace

OcrExtractor::OcrExtractor(QObject *parent)
    : OwnExtractorPlugin(parent)
{
}

void OcrExtractor::extract(ExtractionResult *result)
{
    WalkResult *walk = WalkResult::from(result);
    OcrEngine *ocr = walk ? walk->state().settings.ocr : nullptr;
    if (!ocr || !(result->inputFlags() & ExtractionResult::ExtractPlainText)) {
        return;
    }
    OcrBudget &budget = walk->state().ocrBudget;
    const int refused = budget.refused;
    QString text = result->inputMimetype() == QLatin1String("image/gif") ? gifText(*ocr, result->inputUrl(), budget)
                                                                         : ocr->recognizeFile(result->inputUrl(), &budget);
    // The pages read are kept; the line says the others were not.
    if (budget.refused > refused) {
        if (!text.isEmpty() && !text.endsWith(QLatin1Char('\n'))) {
            text += QLatin1Char('\n');
        }
        text += StoredNotices::pixelsLimit(OcrBudget::maxPixels / (1000 * 1000)) + QLatin1Char('\n');
    }
    if (!text.isEmpty()) {
        result->append(text);
    }
}
