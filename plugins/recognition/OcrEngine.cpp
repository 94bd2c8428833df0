// SPDX-License-Identifier: GPL-3.0-or-later
#include "OcrEngine.h"

#include <QFile>

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace
{
// A dense 300-dpi A4 page takes a few seconds on one core; far beyond that
// the page is not worth the rest of the job's time.
constexpr int pageDeadlineMs = 60 * 1000;

struct PixDeleter {
    void operator()(Pix *pix) const
    {
        pixDestroy(&pix);
    }
};
using PixPtr = std::unique_ptr<Pix, PixDeleter>;

// A small image scaled up to a side of about OcrEngine::smallImageSide(),
// at most four times: the models read text whose letters are some thirty
// pixels high, not the ten of a banner. Grey, since Tesseract reads grey
// anyway and interpolation needs more than one bit. Null: not small.
PixPtr scaledUp(Pix *pix)
{
    const int side = std::max(pixGetWidth(pix), pixGetHeight(pix));
    if (side <= 0 || side >= OcrEngine::smallImageSide()) {
        return {};
    }
    const int factor = std::min(4, (OcrEngine::smallImageSide() + side - 1) / side);
    if (factor < 2) {
        return {};
    }
    const PixPtr grey(pixConvertTo8(pix, 0));
    if (!grey) {
        return {};
    }
    return PixPtr(pixScaleGrayLI(grey.get(), float(factor), float(factor)));
}
}

struct OcrEngine::Private {
    QString languages;
    int maxPages = OcrSettings::defaultMaxPages;
    std::mutex mutex;
    std::unique_ptr<tesseract::TessBaseAPI> api;
    bool failed = false;

    tesseract::TessBaseAPI *engine()
    {
        if (!api && !failed) {
            auto made = std::make_unique<tesseract::TessBaseAPI>();
            // Messages of the engine would end up in the worker's error stream.
            made->SetVariable("debug_file", "/dev/null");
            if (made->Init(nullptr, languages.toLatin1().constData(), tesseract::OEM_LSTM_ONLY) == 0) {
                made->SetPageSegMode(tesseract::PSM_AUTO);
                api = std::move(made);
            } else {
                failed = true;
            }
        }
        return api.get();
    }

    QString recognize(Pix *pix, int dpi, OcrBudget *budget)
    {
        tesseract::TessBaseAPI *tess = engine();
        if (!tess) {
            return {};
        }
        const PixPtr scaled = scaledUp(pix);
        Pix *page = scaled ? scaled.get() : pix;
        if (budget && !budget->take(qint64(pixGetWidth(page)) * pixGetHeight(page))) {
            return {};
        }
        tess->SetImage(page);
        // Scaled up, the text is read as the size it now has at this resolution: the size of a page's text.
        tess->SetSourceResolution(dpi > 0 ? dpi : OcrEngine::renderDpi());
        tesseract::ETEXT_DESC monitor;
        monitor.set_deadline_msecs(pageDeadlineMs);
        QString text;
        if (tess->Recognize(&monitor) == 0) {
            const std::unique_ptr<char[]> utf8(tess->GetUTF8Text());
            if (utf8) {
                // One line per recognised line; the blank lines between blocks say nothing.
                const QStringList lines = QString::fromUtf8(utf8.get()).split(QLatin1Char('\n'));
                for (const QString &line : lines) {
                    const QString trimmed = line.trimmed();
                    if (!trimmed.isEmpty()) {
                        text += trimmed + QLatin1Char('\n');
                    }
                }
            }
        }
        // Adaptation to one document must not carry over to the next.
        tess->Clear();
        tess->ClearAdaptiveClassifier();
        return text;
    }
};

OcrEngine::OcrEngine(const OcrSettings &settings)
    : d(std::make_unique<Private>())
{
    d->languages = settings.tesseractLanguages();
    d->maxPages = settings.maxPages;
    // Leptonica reports undecodable images on the error stream; we report them ourselves.
    setMsgSeverity(L_SEVERITY_NONE);
}

OcrEngine::~OcrEngine() = default;

QString OcrEngine::languages() const
{
    return d->languages;
}

int OcrEngine::maxPages() const
{
    return d->maxPages;
}

QString OcrEngine::recognizeGrey(const unsigned char *pixels, int width, int height, int bytesPerLine, int dpi, OcrBudget *budget)
{
    if (!pixels || width <= 0 || height <= 0 || qint64(width) * height > maxPixels()) {
        return {};
    }
    PixPtr pix(pixCreate(width, height, 8));
    if (!pix) {
        return {};
    }
    // Leptonica keeps 8-bit pixels in 32-bit words, big-endian within the word.
    l_uint32 *data = pixGetData(pix.get());
    const int wpl = pixGetWpl(pix.get());
    for (int y = 0; y < height; ++y) {
        const unsigned char *row = pixels + qsizetype(y) * bytesPerLine;
        l_uint32 *line = data + qsizetype(y) * wpl;
        for (int x = 0; x < width; ++x) {
            SET_DATA_BYTE(line, x, row[x]);
        }
    }
    pixSetResolution(pix.get(), dpi, dpi);
    const std::lock_guard<std::mutex> lock(d->mutex);
    return d->recognize(pix.get(), dpi, budget);
}

QString OcrEngine::recognizeFile(const QString &path, OcrBudget *budget)
{
    const QByteArray name = QFile::encodeName(path);
    l_int32 format = 0;
    l_int32 width = 0;
    l_int32 height = 0;
    // The header tells the size before a single pixel is decoded.
    if (pixReadHeader(name.constData(), &format, &width, &height, nullptr, nullptr, nullptr) != 0 || width <= 0
        || height <= 0 || qint64(width) * height > maxPixels()) {
        return {};
    }

    int pages = 1;
    const bool tiff = format == IFF_TIFF || format == IFF_TIFF_PACKBITS || format == IFF_TIFF_RLE
        || format == IFF_TIFF_G3 || format == IFF_TIFF_G4 || format == IFF_TIFF_LZW || format == IFF_TIFF_ZIP
        || format == IFF_TIFF_JPEG;
    if (tiff) {
        if (FILE *file = std::fopen(name.constData(), "rb")) {
            l_int32 count = 1;
            if (tiffGetCount(file, &count) == 0 && count > 1) {
                pages = count;
            }
            std::fclose(file);
        }
    }
    pages = std::min(pages, d->maxPages);

    QString texts;
    const std::lock_guard<std::mutex> lock(d->mutex);
    for (int page = 0; page < pages; ++page) {
        // Each page of a TIFF has a size of its own: told by its header before it is decoded.
        l_int32 pageWidth = width;
        l_int32 pageHeight = height;
        if (tiff && page > 0) {
            if (readHeaderTiff(name.constData(), page, &pageWidth, &pageHeight, nullptr, nullptr, nullptr, nullptr, nullptr) != 0
                || pageWidth <= 0 || pageHeight <= 0 || qint64(pageWidth) * pageHeight > maxPixels()) {
                continue;
            }
        }
        // Nor decoded when its pixels would not be recognised.
        if (budget && qint64(pageWidth) * pageHeight > OcrBudget::maxPixels - budget->pixelsUsed) {
            ++budget->refused;
            break;
        }
        PixPtr pix(tiff ? pixReadTiff(name.constData(), page) : pixRead(name.constData()));
        if (!pix || qint64(pixGetWidth(pix.get())) * pixGetHeight(pix.get()) > maxPixels()) {
            continue;
        }
        l_int32 xres = 0;
        l_int32 yres = 0;
        pixGetResolution(pix.get(), &xres, &yres);
        // Many files carry no resolution or a screen one; Tesseract copes better told 300.
        const int dpi = xres >= 70 && xres <= 2400 ? xres : renderDpi();
        texts += d->recognize(pix.get(), dpi, budget);
    }
    return texts;
}
