// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>

#include <functional>

/**
 * What one attachment may still have recognised: its images and pages, its
 * members' included, count their pixels against one bound, so that pages
 * of many megapixels each cost no more than a few of them. The walk of an
 * attachment holds one (see WalkResult.h); the OCR engine charges it.
 */
struct OcrBudget {
    /**
     * Pixels recognised at most in one attachment: eleven A4 pages scanned
     * at 300 dpi, which dense text makes a minute's work, well within the
     * worker's time limit.
     */
    static constexpr qint64 maxPixels = 100LL * 1000 * 1000;

    qint64 pixelsUsed = 0;
    /// Images and pages left out for want of pixels.
    int refused = 0;

    /// Charges @p pixels; false (and counted as refused) when they do not fit in what is left.
    bool take(qint64 pixels)
    {
        if (pixels < 0 || pixels > maxPixels - pixelsUsed) {
            ++refused;
            return false;
        }
        pixelsUsed += pixels;
        return true;
    }
};

/**
 * What text recognition of scanned pages is set to in one worker: the
 * Tesseract languages (none: OCR is off) and the pages recognised at most
 * per document. The service hands them to the worker in the variables
 * below; the worker reads them once and makes its engine (see OcrEngine).
 */
struct OcrSettings {
    /// Languages joined by '+' ("fra+eng"); empty or unset: off.
    static constexpr const char *languagesVariable = "QUORLEX_OCR_LANGUAGES";
    static constexpr const char *maxPagesVariable = "QUORLEX_OCR_MAX_PAGES";
    /// Bounds the configuration file may set the page cap within, and its default.
    static constexpr int fewestPages = 1;
    static constexpr int mostPages = 10000;
    static constexpr int defaultMaxPages = 20;

    QStringList languages;
    int maxPages = defaultMaxPages;

    bool isOn() const
    {
        return !languages.isEmpty();
    }

    /// The languages as Tesseract takes them ("fra+eng").
    QString tesseractLanguages() const
    {
        return languages.join(QLatin1Char('+'));
    }

    /// A plain language code ("fra", "chi_sim"): the only kind that can name a file of the data folder.
    static bool isLanguageCode(QStringView code)
    {
        if (code.size() < 2 || code.size() > 32 || !isAsciiLetter(code.front())) {
            return false;
        }
        for (const QChar c : code) {
            if (!isAsciiLetter(c) && !(c >= QLatin1Char('0') && c <= QLatin1Char('9')) && c != QLatin1Char('_')) {
                return false;
            }
        }
        return true;
    }

    /**
     * The settings named by @p value, which gives the text set for one of
     * the variables above (the worker passes its environment). Languages that
     * are not all plain codes leave OCR off; a page cap that is missing or out
     * of its bounds keeps the default.
     */
    static OcrSettings fromSettings(const std::function<QString(const char *variable)> &value)
    {
        OcrSettings settings;
        const QString languages = value(languagesVariable).trimmed();
        if (!languages.isEmpty()) {
            settings.languages = languages.split(QLatin1Char('+'));
            for (const QString &code : std::as_const(settings.languages)) {
                if (!isLanguageCode(code)) {
                    settings.languages.clear();
                    break;
                }
            }
        }
        bool ok = false;
        const int pages = value(maxPagesVariable).toInt(&ok);
        if (ok && pages >= fewestPages && pages <= mostPages) {
            settings.maxPages = pages;
        }
        return settings;
    }

private:
    static bool isAsciiLetter(QChar c)
    {
        return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'));
    }
};
