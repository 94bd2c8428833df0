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
 * one hostile image cannot take the whole job's time or memory.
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

    /**
     * Text of an 8-bit grey image of @p width × @p height pixels, rows
     * @p bytesPerLine apart, scanned at @p dpi. Empty when nothing is read
     * or the engine cannot start.
     */
    QString recognizeGrey(const unsigned char *pixels, int width, int height, int bytesPerLine, int dpi);

    /**
     * Text of the image file at @p path (PNG, JPEG, TIFF, GIF, BMP, WebP);
     * every page of a multi-page TIFF up to maxPages(). Empty when the file
     * cannot be decoded or is too large.
     */
    QString recognizeFile(const QString &path);

    ~OcrEngine();
    OcrEngine(const OcrEngine &) = delete;
    OcrEngine &operator=(const OcrEngine &) = delete;

private:
    struct Private;
    std::unique_ptr<Private> d;
};
