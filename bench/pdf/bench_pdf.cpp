// SPDX-License-Identifier: GPL-3.0-or-later
//
// bench_pdf [--rounds N] [--only kf6|ours|tool] [--ocr-pages N] PATH...
//
// On every PDF named (or found in a folder named), in the same run: the KF6
// PDF plugin, our PDF plugin and the poppler command-line text tool
// (pdftotext, from PATH or QUORLEX_PDFTOTEXT), taking turns, best of N rounds
// each (default 3). Prints processor seconds (user and system, children
// included: on a shared machine wall time says more about the neighbours), the
// speed-up of ours over KF6's, how far the word multisets differ (as they
// are, and with words broken by a hyphen at a line end joined on both sides:
// ours joins them, KF6's keeps both halves) and whether the properties are
// the same. --only runs one of the three (for a profiler). Target: ours at
// least 1.5 times faster than KF6's on every file, words within 1 %.
//
// The comparison runs with OCR off (KF6's plugin has none). With --ocr-pages N
// and QUORLEX_OCR_LANGUAGES set (e.g. "eng"), only N pages of the first PDF
// are rendered at 300 dpi and recognised instead: seconds per page for
// rendering and for recognition (processor time: with OMP_THREAD_LIMIT=1,
// the time on one core).
//
// A second table gives wall seconds, side by side in the same rounds: ours
// reading each document as one range of pages (QUORLEX_PDF_THREADS=1), ours
// reading large documents in ranges at once (as the worker does) and
// pdftotext; with the processor seconds of ours in ranges, and whether its
// text is the same as with one range. (An earlier build's plugin cannot be
// loaded beside this one: they share the kit's soname. Run that build's
// bench_pdf in turn with this one for a before/after figure.)
//
// bench/pdf/fetch-pdfs.sh fetches a set of large real PDFs and pdftotext.

#include <OcrEngine.h>

#include <KFileMetaData/Extractor>
#include <KFileMetaData/ExtractorCollection>
#include <KFileMetaData/ExtractorPlugin>
#include <KFileMetaData/PropertyInfo>
#include <KFileMetaData/SimpleExtractionResult>

#include <QCoreApplication>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHash>
#include <QPluginLoader>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <poppler-document.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include <cstdio>
#include <sys/resource.h>
#include <memory>

namespace
{
using Extract = std::function<QString(const QString &path, QStringList *properties)>;

QString runPlugin(const std::function<void(KFileMetaData::ExtractionResult *)> &extract, const QString &path,
                  QStringList *properties)
{
    // A plain result: our plugin recognises no page, as KF6's.
    KFileMetaData::SimpleExtractionResult result(path, QStringLiteral("application/pdf"));
    extract(&result);
    const KFileMetaData::PropertyMultiMap map = result.properties();
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        const KFileMetaData::PropertyInfo info(it.key());
        properties->append(info.name() + QLatin1Char('=') + info.formatAsDisplayString(it.value()));
    }
    properties->sort();
    return result.text();
}

QHash<QString, int> words(QString text, bool joinHyphenated)
{
    // Words broken by a hyphen at a line end, joined as ours does.
    static const QRegularExpression broken(QStringLiteral("(\\w)-\\s+(\\w)"), QRegularExpression::UseUnicodePropertiesOption);
    if (joinHyphenated) {
        text.replace(broken, QStringLiteral("\\1\\2"));
    }
    static const QRegularExpression separator(QStringLiteral("[^\\w]+"), QRegularExpression::UseUnicodePropertiesOption);
    QHash<QString, int> counts;
    const QStringList list = text.toLower().split(separator, Qt::SkipEmptyParts);
    for (const QString &word : list) {
        ++counts[word];
    }
    return counts;
}

// Words in one multiset and not the other, over the size of the first.
double wordDifference(const QString &reference, const QString &other, bool joinHyphenated = false)
{
    const QHash<QString, int> a = words(reference, joinHyphenated);
    QHash<QString, int> b = words(other, joinHyphenated);
    qint64 total = 0;
    qint64 differing = 0;
    for (auto it = a.cbegin(); it != a.cend(); ++it) {
        total += it.value();
        differing += std::abs(it.value() - b.take(it.key()));
    }
    for (const int count : std::as_const(b)) {
        differing += count;
    }
    return total ? 100.0 * double(differing) / double(total) : (differing ? 100.0 : 0.0);
}

// Processor time of this process and of its finished children: on a machine
// shared with other work, wall time says more about the neighbours.
double cpuSeconds()
{
    double seconds = 0;
    for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage usage{};
        getrusage(who, &usage);
        seconds += double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
            + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    return seconds;
}

double wallSeconds(const std::function<void()> &run)
{
    QElapsedTimer timer;
    timer.start();
    run();
    return double(timer.nsecsElapsed()) / 1e9;
}

double measure(const std::function<void()> &run)
{
    const double start = cpuSeconds();
    run();
    return cpuSeconds() - start;
}

QStringList pdfsIn(const QStringList &paths)
{
    QStringList files;
    for (const QString &path : paths) {
        if (QFileInfo(path).isDir()) {
            QDirIterator it(path, {QStringLiteral("*.pdf")}, QDir::Files, QDirIterator::Subdirectories);
            QStringList found;
            while (it.hasNext()) {
                found.append(it.next());
            }
            found.sort();
            files += found;
        } else {
            files.append(path);
        }
    }
    return files;
}

void benchOcr(const QString &path, int pages)
{
    // The settings as the worker reads them.
    const OcrSettings settings = OcrSettings::fromSettings([](const char *variable) { return qEnvironmentVariable(variable); });
    if (!settings.isOn()) {
        std::printf("\nOCR: QUORLEX_OCR_LANGUAGES is not set, skipped\n");
        return;
    }
    const std::unique_ptr<OcrEngine> ocr = std::make_unique<OcrEngine>(settings);
    const std::unique_ptr<poppler::document> document(poppler::document::load_from_file(path.toStdString()));
    if (!document) {
        return;
    }
    // Warm up: the language models load on first use.
    {
        const unsigned char white[64 * 64] = {};
        ocr->recognizeGrey(white, 64, 64, 64, 300);
    }
    double render = 0;
    double recognize = 0;
    int done = 0;
    qint64 characters = 0;
    // Skip the cover pages: body text is what scans are made of.
    for (int index = std::min(4, document->pages() - 1); index < document->pages() && done < pages; ++index, ++done) {
        const std::unique_ptr<poppler::page> page(document->create_page(index));
        poppler::page_renderer renderer;
        renderer.set_image_format(poppler::image::format_gray8);
        renderer.set_render_hint(poppler::page_renderer::antialiasing);
        renderer.set_render_hint(poppler::page_renderer::text_antialiasing);
        double start = cpuSeconds();
        const poppler::image image = renderer.render_page(page.get(), 300, 300);
        render += cpuSeconds() - start;
        start = cpuSeconds();
        const QString text = ocr->recognizeGrey(reinterpret_cast<const unsigned char *>(image.const_data()),
                                                image.width(), image.height(), image.bytes_per_row(), 300);
        recognize += cpuSeconds() - start;
        characters += text.size();
    }
    if (done) {
        std::printf("\nOCR (%s) on %d pages of %s at 300 dpi: render %.2f s/page, recognition %.2f s/page, %lld characters/page\n",
                    qPrintable(ocr->languages()), done, qPrintable(QFileInfo(path).fileName()), render / done,
                    recognize / done, characters / done);
    }
}
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList arguments = app.arguments().mid(1);
    int rounds = 3;
    int ocrPages = 0;
    QString only;
    while (!arguments.isEmpty() && arguments.first().startsWith(QLatin1String("--")) && arguments.size() >= 2) {
        const QString option = arguments.takeFirst();
        const QString argument = arguments.takeFirst();
        const int value = argument.toInt();
        if (option == QLatin1String("--only")) {
            only = argument;
        } else if (option == QLatin1String("--rounds")) {
            rounds = std::max(1, value);
        } else if (option == QLatin1String("--ocr-pages")) {
            ocrPages = std::max(0, value);
        }
    }
    const QStringList files = pdfsIn(arguments);
    if (ocrPages > 0) {
        if (!files.isEmpty()) {
            benchOcr(files.first(), ocrPages);
        }
        return 0;
    }
    if (files.isEmpty()) {
        std::fprintf(stderr, "usage: bench_pdf [--rounds N] [--ocr-pages N] PDF-OR-FOLDER...\n");
        return 1;
    }

    const KFileMetaData::ExtractorCollection collection;
    KFileMetaData::Extractor *system = nullptr;
    const QList<KFileMetaData::Extractor *> candidates = collection.fetchExtractors(QStringLiteral("application/pdf"));
    for (KFileMetaData::Extractor *extractor : candidates) {
        if (extractor->mimetypes().contains(QStringLiteral("application/pdf"))) {
            system = extractor;
        }
    }
    QPluginLoader loader(QStringLiteral(QUORLEX_BUILD_PLUGINS "/quorlex_pdfextractor.so"));
    auto *own = qobject_cast<KFileMetaData::ExtractorPlugin *>(loader.instance());
    if (!system || !own) {
        std::fprintf(stderr, "bench_pdf: %s\n", system ? qPrintable(loader.errorString()) : "no KF6 PDF plugin");
        return 1;
    }
    QString pdftotext = qEnvironmentVariable("QUORLEX_PDFTOTEXT");
    if (pdftotext.isEmpty()) {
        pdftotext = QStandardPaths::findExecutable(QStringLiteral("pdftotext"));
    }

    std::printf("%-28s %6s %7s %8s %8s %9s %8s %9s %8s %8s %6s\n", "file", "pages", "MB", "KF6 s", "ours s",
                "pdftotext", "KF6/ours", "KF6/tool", "words %", "joined %", "props");
    double totalSystem = 0;
    double totalOwn = 0;
    double totalTool = 0;
    for (const QString &file : files) {
        QString systemText;
        QString ownText;
        QStringList systemProperties;
        QStringList ownProperties;
        const auto runs = [&only](const char *name) {
            return only.isEmpty() || only == QLatin1String(name);
        };
        const std::function<void()> runSystem = [&] {
            systemProperties.clear();
            systemText = runPlugin([&](KFileMetaData::ExtractionResult *r) { system->extract(r); }, file, &systemProperties);
        };
        const std::function<void()> runOwn = [&] {
            ownProperties.clear();
            ownText = runPlugin([&](KFileMetaData::ExtractionResult *r) { own->extract(r); }, file, &ownProperties);
        };
        const std::function<void()> runTool = [&] {
            QProcess tool;
            tool.setStandardOutputFile(QProcess::nullDevice());
            tool.start(pdftotext, {QStringLiteral("-enc"), QStringLiteral("UTF-8"), file, QStringLiteral("-")});
            tool.waitForFinished(-1);
        };
        // The three take turns within each round, so that a burst of load
        // elsewhere on the machine does not fall on one of them alone.
        double systemSeconds = 0;
        double ownSeconds = 0;
        double toolSeconds = 0;
        for (int round = 0; round < rounds; ++round) {
            const auto keepBest = [round](double *fastest, double seconds) {
                *fastest = round == 0 ? seconds : std::min(*fastest, seconds);
            };
            if (runs("kf6")) {
                keepBest(&systemSeconds, measure(runSystem));
            }
            if (runs("ours")) {
                keepBest(&ownSeconds, measure(runOwn));
            }
            if (!pdftotext.isEmpty() && runs("tool")) {
                keepBest(&toolSeconds, measure(runTool));
            }
        }
        totalSystem += systemSeconds;
        totalOwn += ownSeconds;
        totalTool += toolSeconds;
        const QString pages = systemProperties.filter(QStringLiteral("pageCount=")).value(0).section(QLatin1Char('='), 1);
        const bool sameProperties = systemProperties == ownProperties;
        std::printf("%-28s %6s %7.2f %8.2f %8.2f %9.2f %8.2f %9.2f %8.3f %8.3f %6s\n",
                    qPrintable(QFileInfo(file).fileName().left(28)), qPrintable(pages),
                    double(QFileInfo(file).size()) / 1e6, systemSeconds, ownSeconds, toolSeconds,
                    ownSeconds > 0 ? systemSeconds / ownSeconds : 0.0, toolSeconds > 0 ? systemSeconds / toolSeconds : 0.0,
                    wordDifference(systemText, ownText), wordDifference(systemText, ownText, true),
                    sameProperties ? "same" : "DIFF");
        if (!sameProperties) {
            std::printf("    KF6:  %s\n    ours: %s\n", qPrintable(systemProperties.join(QStringLiteral("; "))),
                        qPrintable(ownProperties.join(QStringLiteral("; "))));
        }
        std::fflush(stdout);
    }
    std::printf("%-28s %6s %7s %8.2f %8.2f %9.2f %8.2f %9.2f\n", "total", "", "", totalSystem, totalOwn, totalTool,
                totalOwn > 0 ? totalSystem / totalOwn : 0.0, totalTool > 0 ? totalSystem / totalTool : 0.0);

    // Wall time: pages in ranges against one range and the tool, taking turns.
    std::printf("\nwall seconds, best of %d\n%-28s %6s %9s %9s %9s %8s %9s %6s\n", rounds, "file", "pages", "one range", "ranges",
                "pdftotext", "speed-up", "ranges cpu", "text");
    const QByteArray threadsBefore = qgetenv("QUORLEX_PDF_THREADS");
    for (const QString &file : files) {
        QString single;
        QString ranged;
        QStringList properties;
        double singleSeconds = 0;
        double rangedSeconds = 0;
        double rangedCpu = 0;
        double toolSeconds = 0;
        for (int round = 0; round < rounds; ++round) {
            const auto keepBest = [round](double *fastest, double seconds) {
                *fastest = round == 0 ? seconds : std::min(*fastest, seconds);
            };
            qputenv("QUORLEX_PDF_THREADS", "1");
            keepBest(&singleSeconds, wallSeconds([&] {
                         single = runPlugin([&](KFileMetaData::ExtractionResult *r) { own->extract(r); }, file, &properties);
                     }));
            if (threadsBefore.isEmpty()) {
                qunsetenv("QUORLEX_PDF_THREADS");
            } else {
                qputenv("QUORLEX_PDF_THREADS", threadsBefore);
            }
            const double cpuStart = cpuSeconds();
            keepBest(&rangedSeconds, wallSeconds([&] {
                         ranged = runPlugin([&](KFileMetaData::ExtractionResult *r) { own->extract(r); }, file, &properties);
                     }));
            keepBest(&rangedCpu, cpuSeconds() - cpuStart);
            if (!pdftotext.isEmpty()) {
                keepBest(&toolSeconds, wallSeconds([&] {
                             QProcess tool;
                             tool.setStandardOutputFile(QProcess::nullDevice());
                             tool.start(pdftotext, {QStringLiteral("-enc"), QStringLiteral("UTF-8"), file, QStringLiteral("-")});
                             tool.waitForFinished(-1);
                         }));
            }
        }
        const QString pages = properties.filter(QStringLiteral("pageCount=")).value(0).section(QLatin1Char('='), 1);
        std::printf("%-28s %6s %9.2f %9.2f %9.2f %8.2f %9.2f %6s\n", qPrintable(QFileInfo(file).fileName().left(28)),
                    qPrintable(pages), singleSeconds, rangedSeconds, toolSeconds,
                    rangedSeconds > 0 ? singleSeconds / rangedSeconds : 0.0, rangedCpu, single == ranged ? "same" : "DIFF");
        std::fflush(stdout);
    }

    return 0;
}
