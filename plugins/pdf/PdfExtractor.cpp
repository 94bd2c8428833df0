// SPDX-License-Identifier: GPL-3.0-or-later
#include "PdfExtractor.h"

#include <OcrEngine.h>
#include <StoredNotices.h>
#include <WalkResult.h>

#include <KFileMetaData/ExtractionResult>

#include <QDateTime>
#include <QFile>
#include <QTimeZone>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include <cmath>
#include <limits>
#include <memory>

using namespace KFileMetaData;

namespace
{
void ignorePopplerMessage(const std::string &, void *)
{
}

QString toQString(const poppler::ustring &text)
{
    return QString::fromUtf16(reinterpret_cast<const char16_t *>(text.data()), qsizetype(text.size()));
}

// Lines of a page as poppler lays them out in reading order, without the
// blank lines between blocks and the form feed that ends the page.
QString pageText(const QString &raw)
{
    QString text;
    text.reserve(raw.size());
    qsizetype start = 0;
    while (start < raw.size()) {
        qsizetype end = raw.indexOf(QLatin1Char('\n'), start);
        if (end < 0) {
            end = raw.size();
        }
        qsizetype last = end;
        while (last > start && (raw.at(last - 1).isSpace() || raw.at(last - 1) == QLatin1Char('\f'))) {
            --last;
        }
        qsizetype first = start;
        while (first < last && raw.at(first) == QLatin1Char('\f')) {
            ++first;
        }
        if (last > first) {
            text.append(QStringView(raw).sliced(first, last - first));
            text.append(QLatin1Char('\n'));
        }
        start = end + 1;
    }
    return text;
}

QString recognizePage(OcrEngine &ocr, const poppler::page &page)
{
    const poppler::rectf box = page.page_rect(poppler::crop_box);
    double dpi = OcrEngine::renderDpi();
    // Points are 1/72 inch; a page too large for the pixel budget is rendered coarser.
    const double pixels = box.width() * box.height() * dpi * dpi / (72.0 * 72.0);
    if (pixels <= 0) {
        return {};
    }
    if (pixels > double(OcrEngine::maxPixels())) {
        dpi = std::floor(dpi * std::sqrt(double(OcrEngine::maxPixels()) / pixels));
        if (dpi < 50) {
            return {};
        }
    }
    poppler::page_renderer renderer;
    renderer.set_image_format(poppler::image::format_gray8);
    renderer.set_render_hint(poppler::page_renderer::antialiasing);
    renderer.set_render_hint(poppler::page_renderer::text_antialiasing);
    const poppler::image image = renderer.render_page(&page, dpi, dpi);
    if (!image.is_valid()) {
        return {};
    }
    return ocr.recognizeGrey(reinterpret_cast<const unsigned char *>(image.const_data()), image.width(), image.height(),
                             image.bytes_per_row(), int(dpi));
}
}

PdfExtractor::PdfExtractor(QObject *parent)
    : OwnExtractorPlugin(parent)
{
    // Damaged files make poppler talk on the error stream; what we extract says enough.
    poppler::set_debug_error_function(ignorePopplerMessage, nullptr);
}

void PdfExtractor::extract(ExtractionResult *result)
{
    // Read from memory: from a file, poppler reads a few hundred bytes per
    // system call, and a large document is read many times over.
    QFile file(result->inputUrl());
    if (!file.open(QIODevice::ReadOnly) || file.size() <= 0 || file.size() > std::numeric_limits<int>::max()) {
        return;
    }
    const uchar *bytes = file.map(0, file.size());
    if (!bytes) {
        return;
    }
    const std::unique_ptr<poppler::document> document(
        poppler::document::load_from_raw_data(reinterpret_cast<const char *>(bytes), int(file.size())));
    if (!document) {
        return;
    }
    if (document->is_locked()) {
        if (result->inputFlags() & ExtractionResult::ExtractPlainText) {
            result->append(StoredNotices::pdfPassword());
        }
        return;
    }

    result->addType(Type::Document);

    if (result->inputFlags() & ExtractionResult::ExtractMetaData) {
        const auto addText = [result](Property::Property property, const poppler::ustring &value) {
            const QString text = toQString(value).trimmed();
            if (!text.isEmpty()) {
                result->add(property, text);
            }
        };
        addText(Property::Title, document->get_title());
        addText(Property::Subject, document->get_subject());
        addText(Property::Author, document->get_author());
        addText(Property::Generator, document->get_producer());
        const time_t created = document->get_creation_date_t();
        if (created != time_t(-1)) {
            result->add(Property::CreationDate, QDateTime::fromSecsSinceEpoch(qint64(created), QTimeZone::UTC));
        }
        result->add(Property::PageCount, document->pages());
    }

    if (!(result->inputFlags() & ExtractionResult::ExtractPlainText)) {
        return;
    }

    // The walk's engine, when OCR is on; a plain result recognises nothing.
    const WalkResult *walk = WalkResult::from(result);
    OcrEngine *ocr = walk ? walk->state().settings.ocr : nullptr;
    int recognized = 0;
    const int pages = document->pages();
    for (int index = 0; index < pages; ++index) {
        const std::unique_ptr<poppler::page> page(document->create_page(index));
        if (!page) {
            continue;
        }
        QString text = pageText(toQString(page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout)));
        if (text.isEmpty() && ocr && recognized < ocr->maxPages()) {
            ++recognized;
            text = pageText(recognizePage(*ocr, *page));
        }
        if (!text.isEmpty()) {
            result->append(text);
        }
    }
}
