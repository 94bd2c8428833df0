// SPDX-License-Identifier: GPL-3.0-or-later
#include "PdfExtractor.h"

#include "PdfScan.h"

#include <ContainerWalk.h>
#include <OcrEngine.h>
#include <StoredNotices.h>
#include <WalkResult.h>

#include <KFileMetaData/ExtractionResult>

#include <QFile>
#include <QImage>
#include <QSet>
#include <QThread>
#include <QTimeZone>

#include <poppler-annotation.h>
#include <poppler-qt6.h>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

using namespace KFileMetaData;

namespace
{
void ignorePopplerMessage(const QString &, const QVariant &)
{
}

void ignoreCppMessage(const std::string &, void *)
{
}

// The questions poppler asks while it draws a document: counted, and
// answered "stop" past the bounds. The document's count is shared by the
// threads that read its ranges.
struct Budget {
    qint64 page = 0;
    std::atomic<qint64> *document = nullptr;
    bool pageSpent() const
    {
        return page > PdfExtractor::pageChecks;
    }
    bool documentSpent() const
    {
        return document->load(std::memory_order_relaxed) > PdfExtractor::documentChecks;
    }
};

bool spent(const QVariant &closure)
{
    auto *budget = reinterpret_cast<Budget *>(closure.value<quintptr>());
    ++budget->page;
    budget->document->fetch_add(1, std::memory_order_relaxed);
    return budget->pageSpent() || budget->documentSpent();
}

bool isHyphen(QChar c)
{
    return c == QLatin1Char('-') || c == QChar(0x00ad);
}

// The words of a page, in poppler's reading order, laid out as lines; a
// word cut by a hyphen at a line end is joined with its end on the next line.
QString pageText(const std::vector<std::unique_ptr<Poppler::TextBox>> &boxes)
{
    QString text;
    for (size_t i = 0; i < boxes.size(); ++i) {
        const Poppler::TextBox &box = *boxes[i];
        const QString word = box.text();
        text += word;
        if (box.nextWord()) {
            if (box.hasSpaceAfter()) {
                text += QLatin1Char(' ');
            }
            continue;
        }
        const bool next = i + 1 < boxes.size() && !boxes[i + 1]->text().isEmpty();
        if (next && word.size() >= 2 && isHyphen(word.back()) && word.at(word.size() - 2).isLetter()
            && boxes[i + 1]->text().front().isLower()) {
            text.chop(1);
            continue;
        }
        text += QLatin1Char('\n');
    }
    return text;
}

QString recognizePage(OcrEngine &ocr, const Poppler::Page &page, Budget &budget)
{
    const QSizeF size = page.pageSizeF();
    double dpi = OcrEngine::renderDpi();
    // Points are 1/72 inch; a page too large for the pixel budget is rendered coarser.
    const double pixels = size.width() * size.height() * dpi * dpi / (72.0 * 72.0);
    if (!(pixels > 0)) {
        return {};
    }
    if (pixels > double(OcrEngine::maxPixels())) {
        dpi = std::floor(dpi * std::sqrt(double(OcrEngine::maxPixels()) / pixels));
        if (dpi < 50) {
            return {};
        }
    }
    budget.page = 0;
    const QImage image = page.renderToImage(dpi, dpi, -1, -1, -1, -1, Poppler::Page::Rotate0, nullptr, nullptr, spent,
                                            QVariant::fromValue(quintptr(&budget)));
    if (image.isNull() || budget.pageSpent() || budget.documentSpent()) {
        return {};
    }
    const QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
    return ocr.recognizeGrey(grey.constBits(), grey.width(), grey.height(), int(grey.bytesPerLine()), int(dpi));
}

// Notes, free texts and markup comments: what a reader wrote on the page,
// once each. Poppler draws a free text (and others with an appearance) on
// the page: one that @p pageText shows already is not repeated (looked for
// up to a bound, so that a page of many never costs its text times their count).
QString annotationText(const Poppler::Page &page, const QString &pageText)
{
    constexpr int maxLookups = 100;
    QString text;
    QSet<QString> seen;
    int lookups = 0;
    const std::vector<std::unique_ptr<Poppler::Annotation>> annotations = page.annotations();
    for (const std::unique_ptr<Poppler::Annotation> &annotation : annotations) {
        const Poppler::Annotation::SubType type = annotation->subType();
        if (type == Poppler::Annotation::ALink || type == Poppler::Annotation::AWidget) {
            continue;
        }
        const QString contents = annotation->contents().trimmed();
        if (contents.isEmpty() || seen.contains(contents)) {
            continue;
        }
        seen.insert(contents);
        if (lookups < maxLookups) {
            ++lookups;
            if (pageText.contains(contents.simplified())) {
                continue;
            }
        }
        text += contents;
        text += QLatin1Char('\n');
    }
    return text;
}

// Bookmark titles depth first, at most as many as the file could hold and never deeper than a sane outline.
QString outlineText(const Poppler::Document &document)
{
    constexpr int maxDepth = 64;
    QString text;
    struct Level {
        QVector<Poppler::OutlineItem> items;
        qsizetype next = 0;
    };
    std::vector<Level> stack;
    stack.push_back({document.outline(), 0});
    while (!stack.empty()) {
        Level &level = stack.back();
        if (level.next >= level.items.size()) {
            stack.pop_back();
            continue;
        }
        const Poppler::OutlineItem item = level.items.at(level.next++);
        const QString title = item.name().simplified();
        if (!title.isEmpty()) {
            text += title;
            text += QLatin1Char('\n');
        }
        if (item.hasChildren() && int(stack.size()) < maxDepth) {
            stack.push_back({item.children(), 0});
        }
    }
    return text;
}

// One page as a range read it.
struct PageText {
    enum State { Unread, Read, PageSpent, DocumentSpent } state = Unread;
    QString text;
    QString annotations;
};

// How many ranges of pages to read at once: one for a short document, else
// one per 16 pages up to the cores there are and at most 4 (each range is a
// document of its own in memory). QUORLEX_PDF_THREADS sets the most (1: one range).
int rangeCount(int pages)
{
    constexpr int pagesPerRange = 16;
    bool set = false;
    const int wanted = qEnvironmentVariableIntValue("QUORLEX_PDF_THREADS", &set);
    const int most = set && wanted >= 1 && wanted <= 16 ? wanted : std::min(4, QThread::idealThreadCount());
    return std::clamp(pages / pagesPerRange, 1, std::max(most, 1));
}

// How a range reads its pages.
struct Reading {
    QByteArrayView content;
    // Small drawing by the file's own streams (PdfScan::Structure::boundedDrawing): poppler's
    // C++ interface, the faster, reads the text; else its Qt one, which stops a page midway.
    bool boundedDrawing = false;
    // Notes and the like are somewhere in the file: each page's are read.
    bool annotations = false;
    qint64 capBytes = 0;
};

// A page's text through poppler's C++ interface in reading order, one line a
// line, without the blank lines between blocks and the form feed that ends it.
QString layoutText(const poppler::page &page)
{
    const poppler::ustring raw16 = page.text(poppler::rectf(), poppler::page::non_raw_non_physical_layout);
    const QString raw = QString::fromUtf16(reinterpret_cast<const char16_t *>(raw16.data()), qsizetype(raw16.size()));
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

// Pages [@p first, @p end) into @p texts, each page within its bound and the
// document's; no further once the range's text alone passes the cap (it
// would be cut there whatever the other ranges hold). @p document is the Qt
// interface's document of this range, when it has one already.
void readRange(const Reading &reading, const Poppler::Document *document, qint64 first, qint64 end, std::vector<PageText> &texts,
               std::atomic<qint64> &documentChecks)
{
    std::unique_ptr<Poppler::Document> own;
    if (!document && (!reading.boundedDrawing || reading.annotations)) {
        own = Poppler::Document::loadFromData(QByteArray::fromRawData(reading.content.data(), reading.content.size()));
        if (!own || own->isLocked() || own->numPages() < end) {
            return;
        }
        document = own.get();
    }
    std::unique_ptr<poppler::document> fast;
    if (reading.boundedDrawing) {
        fast.reset(poppler::document::load_from_raw_data(reading.content.data(), int(reading.content.size())));
        if (!fast || fast->is_locked() || fast->pages() < end) {
            return;
        }
    }
    Budget budget;
    budget.document = &documentChecks;
    qint64 produced = 0;
    for (qint64 index = first; index < end && produced < reading.capBytes; ++index) {
        PageText &page = texts[size_t(index)];
        if (budget.documentSpent()) {
            page.state = PageText::DocumentSpent;
            break;
        }
        const std::unique_ptr<Poppler::Page> pdfPage = document ? document->page(int(index)) : nullptr;
        if (fast) {
            const std::unique_ptr<poppler::page> fastPage(fast->create_page(int(index)));
            if (!fastPage) {
                continue;
            }
            page.text = layoutText(*fastPage);
        } else {
            if (!pdfPage) {
                continue;
            }
            budget.page = 0;
            const std::vector<std::unique_ptr<Poppler::TextBox>> boxes =
                pdfPage->textList(Poppler::Page::Rotate0, spent, QVariant::fromValue(quintptr(&budget)));
            if (budget.pageSpent() || budget.documentSpent()) {
                // What poppler made of a page it was stopped in is left out: its end is missing.
                page.state = budget.pageSpent() ? PageText::PageSpent : PageText::DocumentSpent;
                if (page.state == PageText::DocumentSpent) {
                    break;
                }
                continue;
            }
            page.text = pageText(boxes);
        }
        if (reading.annotations && pdfPage) {
            page.annotations = annotationText(*pdfPage, page.text);
        }
        page.state = PageText::Read;
        // UTF-16 units: never more than the UTF-8 bytes they make.
        produced += page.text.size() + page.annotations.size();
    }
}

QString memberName(const QString &name, int index)
{
    return name.trimmed().isEmpty() ? QStringLiteral("attachment-%1").arg(index) : name;
}
} // namespace

PdfExtractor::PdfExtractor(QObject *parent)
    : OwnExtractorPlugin(parent)
{
    // Damaged files make poppler talk on the error stream; what we extract says enough.
    Poppler::setDebugErrorFunction(ignorePopplerMessage, QVariant());
    poppler::set_debug_error_function(ignoreCppMessage, nullptr);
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
    const QByteArrayView content(reinterpret_cast<const char *>(bytes), qsizetype(file.size()));
    const bool wantText = result->inputFlags() & ExtractionResult::ExtractPlainText;

    // What poppler would size its tables by, checked first.
    const PdfScan::Structure structure = PdfScan::scan(content);
    if (structure.declaredObjects > PdfScan::objectBound(file.size())) {
        if (wantText) {
            result->append(StoredNotices::pdfObjectsLimit(structure.declaredObjects, file.size()) + QLatin1Char('\n'));
        }
        return;
    }

    const std::unique_ptr<Poppler::Document> document =
        Poppler::Document::loadFromData(QByteArray::fromRawData(content.data(), content.size()));
    if (!document) {
        return;
    }
    if (document->isLocked()) {
        if (wantText) {
            result->append(StoredNotices::pdfPassword());
        }
        return;
    }

    result->addType(Type::Document);

    if (result->inputFlags() & ExtractionResult::ExtractMetaData) {
        const auto addText = [result](Property::Property property, const QString &value) {
            const QString text = value.trimmed();
            if (!text.isEmpty()) {
                result->add(property, text);
            }
        };
        addText(Property::Title, document->title());
        addText(Property::Subject, document->subject());
        addText(Property::Author, document->author());
        addText(Property::Generator, document->producer());
        const QDateTime created = document->creationDate();
        if (created.isValid()) {
            result->add(Property::CreationDate, created.toTimeZone(QTimeZone::UTC));
        }
        result->add(Property::PageCount, document->numPages());
    }

    if (!wantText) {
        return;
    }

    // The document's text counts against the cap as it grows, and its
    // embedded files are members of it, as a container's are.
    ContainerScope scope(result);
    const bool stoppedBefore = scope.stopped();
    const auto full = [&scope, stoppedBefore]() {
        return !stoppedBefore && scope.stopped();
    };

    // The walk's engine, when OCR is on; a plain result recognises nothing.
    const WalkResult *walk = WalkResult::from(result);
    OcrEngine *ocr = walk ? walk->state().settings.ocr : nullptr;
    const qint64 capBytes = qint64(walk ? walk->state().settings.maxTextMB : ContainerWalk::Settings().maxTextMB) * 1024 * 1024;

    // The pages' text, read in ranges at once when the document is large,
    // each range by a document of its own; put together in page order.
    const int pages = document->numPages();
    std::vector<PageText> texts(size_t(std::max(pages, 0)));
    std::atomic<qint64> documentChecks{0};
    const int ranges = rangeCount(pages);
    {
        std::vector<std::thread> threads;
        Reading reading;
        reading.content = content;
        reading.boundedDrawing = structure.boundedDrawing;
        reading.annotations = structure.markupAnnotations;
        reading.capBytes = capBytes;
        for (int range = 1; range < ranges; ++range) {
            threads.emplace_back([&, range]() {
                readRange(reading, nullptr, qint64(pages) * range / ranges, qint64(pages) * (range + 1) / ranges, texts, documentChecks);
            });
        }
        readRange(reading, document.get(), 0, qint64(pages) / ranges, texts, documentChecks);
        for (std::thread &thread : threads) {
            thread.join();
        }
    }

    // Recognised in page order, on this thread: the engine is one, and its page cap counts the first pages without text.
    int recognized = 0;
    int firstSkipped = 0;
    bool documentStopped = false;
    Budget budget;
    budget.document = &documentChecks;
    for (int index = 0; index < pages && !full(); ++index) {
        PageText &page = texts[size_t(index)];
        if (page.state == PageText::DocumentSpent) {
            // The document's budget ran out here: what later ranges read is no part of what was read so far.
            documentStopped = true;
            break;
        }
        if (page.state == PageText::PageSpent) {
            firstSkipped = firstSkipped ? firstSkipped : index + 1;
            continue;
        }
        if (page.state != PageText::Read) {
            continue;
        }
        if (page.text.isEmpty() && ocr && recognized < ocr->maxPages()) {
            if (const std::unique_ptr<Poppler::Page> scanned = document->page(index)) {
                ++recognized;
                budget.page = 0;
                page.text = recognizePage(*ocr, *scanned, budget);
                if (budget.pageSpent() || budget.documentSpent()) {
                    firstSkipped = firstSkipped ? firstSkipped : index + 1;
                    documentStopped = budget.documentSpent();
                    if (documentStopped) {
                        break;
                    }
                    continue;
                }
            }
        }
        const QString text = page.text + page.annotations;
        if (!text.trimmed().isEmpty()) {
            scope.appendText(text);
        }
        page = PageText();
    }
    texts = {};

    if (!full()) {
        const QString outline = outlineText(*document);
        if (!outline.isEmpty()) {
            scope.appendText(outline);
        }
    }

    int index = 0;
    for (const PdfScan::EmbeddedFile &embedded : structure.embedded) {
        ++index;
        if (full()) {
            break;
        }
        std::unique_ptr<ContainerScope::Member> member = scope.beginMember(memberName(embedded.name, index));
        if (!member) {
            break;
        }
        bool written = true;
        PdfScan::decode(content, embedded, [&member, &written](const char *data, qsizetype size) {
            written = member->write(data, size);
            return written;
        });
        // A stream that breaks off is read as far as it goes, as poppler would give it.
        if (written) {
            scope.endMember(std::move(member));
        }
    }

    if (!scope.stopped() || stoppedBefore) {
        if (documentStopped) {
            scope.appendText(StoredNotices::documentOperationsLimit());
        } else if (firstSkipped) {
            scope.appendText(StoredNotices::pageOperationsLimit(firstSkipped));
        }
    }
    scope.finish();
}
