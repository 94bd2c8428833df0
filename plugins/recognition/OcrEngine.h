// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "OcrSettings.h"

#include <QString>

#include <memory>

/**
 * Text recognition of scanned pages, shared by the PDF and image plugins.
 *
 * The worker makes one engine when its settings turn OCR on and keeps it for
 * all its attachments, since loading the language models (on the first page
 * recognised) costs far more than a small page; the plugins reach it through
 * the walk of their result (see WalkResult.h). Without an engine there, they
 * recognise nothing.
 *
 * Each page is bounded: images above maxPixels() are refused (or, for
 * rendered pages, rendered smaller) and recognition stops at a deadline, so
 * one hostile image cannot take the whole job's time or memory. Given the
 * OcrBudget of the attachment, the pixels of all its pages are bounded too:
 * a page that does not fit in what is left is not recognised, nor any after
 * it. Small images are scaled up first (text a few pixels high is beyond
 * the models), so that the heading of a banner is read as well as a page.
 */
class OcrEngine
{
public:
    /// An engine for @p settings, which turn OCR on.
    explicit OcrEngine(const OcrSettings &settings);

    /// Languages as Tesseract takes them ("fra+eng").
    QString languages() const;
    /// Pages recognised at most per document.
    int maxPages() const;
    /// Largest image recognised, in pixels.
    static constexpr qint64 maxPixels()
    {
        return 64LL * 1000 * 1000;
    }
    /// Resolution pages without a text layer are rendered at.
    static constexpr int renderDpi()
    {
        return 300;
    }

    /// Images whose longer side is shorter than this are scaled up before they are recognised.
    static constexpr int smallImageSide()
    {
        return 1000;
    }

    /**
     * Text of an 8-bit grey image of @p width × @p height pixels, rows
     * @p bytesPerLine apart, scanned at @p dpi. Empty when nothing is read,
     * the engine cannot start or the image does not fit in @p budget (when
     * one is given; it is charged the image's pixels).
     */
    QString recognizeGrey(const unsigned char *pixels, int width, int height, int bytesPerLine, int dpi, OcrBudget *budget = nullptr);

    /**
     * Text of the image file at @p path (PNG, JPEG, TIFF, BMP, WebP, the
     * first image of a GIF); every page of a multi-page TIFF up to
     * maxPages() and, when @p budget is given, as long as they fit in it.
     * Empty when the file cannot be decoded or is too large.
     */
    QString recognizeFile(const QString &path, OcrBudget *budget = nullptr);

    ~OcrEngine();
    OcrEngine(const OcrEngine &) = delete;
    OcrEngine &operator=(const OcrEngine &) = delete;

private:
    struct Private;
    std::unique_ptr<Private> d;
};
