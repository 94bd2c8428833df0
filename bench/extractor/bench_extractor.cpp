// SPDX-License-Identifier: GPL-3.0-or-later
//
// bench_extractor [ROUNDS] [FOLDER]
//
// Runs extractFromBuffer over every test document many times and, in the same
// run, the same plugins directly on the same files, then prints both, their
// ratio, what extractFromBuffer costs on its own per file and the peak memory.
// Targets: the whole set within 5 % of the direct calls; own cost per file
// under 0.5 ms.
//
// It also measures what the worker process costs: extractFromFile (in the
// worker, which is started once and keeps its plugins loaded) against the
// same extraction in this process, on the same files. Target: under 1 ms
// per attachment. The worker is the one built beside quorlex unless
// QUORLEX_EXTRACTOR names another.

#include "Dispatch.h"
#include "LocalExtraction.h"

#include <ExtractorRegistry.h>
#include "TextExtractor.h"

#include <KFileMetaData/ExtractionResult>
#include <KFileMetaData/Extractor>
#include <KFileMetaData/ExtractorCollection>
#include <KFileMetaData/MimeUtils>
#include <KFileMetaData/PropertyInfo>
#include <KFileMetaData/SimpleExtractionResult>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>

namespace
{
// The worker's walk settings, with its dispatch and the default limits.
ContainerWalk::Settings walkOf(const Dispatch &dispatch)
{
    ContainerWalk::Settings walk;
    walk.host = &dispatch;
    return walk;
}

struct Sample {
    QString name;
    QString path;
    QString mimeType;
    QByteArray content;
    qint64 directNs = 0;
    qint64 bufferNs = 0;
    qint64 ownNs = 0;
    qint64 localNs = 0;
    qint64 workerNs = 0;
};

long peakKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// What a caller of the plugins has to do anyway: run every plugin of the
// type and read its text and display properties.
qint64 runDirect(const KFileMetaData::ExtractorCollection &collection, const Sample &sample)
{
    QElapsedTimer timer;
    timer.start();
    const QList<KFileMetaData::Extractor *> extractors = collection.fetchExtractors(sample.mimeType);
    QString text;
    QList<std::pair<QString, QString>> properties;
    for (KFileMetaData::Extractor *extractor : extractors) {
        KFileMetaData::SimpleExtractionResult result(sample.path, sample.mimeType);
        extractor->extract(&result);
        if (text.isEmpty()) {
            text = result.text();
        }
        const KFileMetaData::PropertyMultiMap map = result.properties();
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            const KFileMetaData::PropertyInfo info(it.key());
            properties.append({info.displayName(), info.formatAsDisplayString(it.value())});
        }
    }
    return timer.nsecsElapsed();
}

qint64 runBuffer(const TextExtractor &extractor, const Sample &sample)
{
    QElapsedTimer timer;
    timer.start();
    const ExtractingResult result = extractor.extractFromBuffer(sample.content, sample.name, true);
    const qint64 elapsed = timer.nsecsElapsed();
    if (!result.success && result.error.startsWith(u"Aucun extracteur") == false) {
        std::fprintf(stderr, "%s: %s\n", qPrintable(sample.name), qPrintable(result.error));
    }
    return elapsed;
}

// The steps of extractFromBuffer that are not the plugins' work, alone.
qint64 runOwnSteps(const Sample &sample)
{
    static const QMimeDatabase mimeDatabase;
    QElapsedTimer timer;
    timer.start();
    {
        QTemporaryDir directory;
        QFile file(directory.filePath(sample.name));
        if (!file.open(QIODevice::WriteOnly) || file.write(sample.content) != sample.content.size()) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(file.fileName()));
        }
        file.close();
        const QFileInfo info(file.fileName());
        if (info.exists() && info.isFile() && info.isReadable()) {
            KFileMetaData::MimeUtils::strictMimeType(info.absoluteFilePath(), mimeDatabase);
        }
    }
    return timer.nsecsElapsed();
}

qint64 runLocal(const Dispatch &dispatch, const Sample &sample)
{
    QElapsedTimer timer;
    timer.start();
    const ExtractingResult result = extractLocally(walkOf(dispatch), sample.path, true);
    return timer.nsecsElapsed();
}

qint64 runWorker(const TextExtractor &extractor, const Sample &sample)
{
    QElapsedTimer timer;
    timer.start();
    const ExtractingResult result = extractor.extractFromFile(sample.path, true);
    return timer.nsecsElapsed();
}

bool sameResult(const ExtractingResult &a, const ExtractingResult &b)
{
    return a.success == b.success && a.error == b.error && a.mimeType == b.mimeType && a.text == b.text
        && a.properties == b.properties;
}

double ms(qint64 ns)
{
    return double(ns) / 1e6;
}

void quietPlugins(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    // Plugins report broken files on the debug channel; only real warnings matter here.
    if (type != QtDebugMsg && type != QtInfoMsg) {
        std::fprintf(stderr, "%s\n", qPrintable(message));
    }
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(quietPlugins);
    if (qEnvironmentVariableIsEmpty("QUORLEX_EXTRACTOR")) {
        qputenv("QUORLEX_EXTRACTOR", QUORLEX_EXTRACTOR_WORKER);
    }

    const QStringList arguments = app.arguments();
    const int rounds = arguments.size() > 1 ? std::max(1, arguments.at(1).toInt()) : 50;
    const QString folder = arguments.size() > 2 ? arguments.at(2) : QStringLiteral(QUORLEX_EXTRACTOR_DATA);

    QMimeDatabase mimeDatabase;
    QList<Sample> samples;
    const QDir dir(folder);
    for (const QString &name : dir.entryList(QDir::Files, QDir::Name)) {
        if (name.endsWith(u".sh")) {
            continue;
        }
        Sample sample;
        sample.name = name;
        sample.path = dir.absoluteFilePath(name);
        QFile file(sample.path);
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "cannot read %s\n", qPrintable(sample.path));
            return 1;
        }
        sample.content = file.readAll();
        sample.mimeType = KFileMetaData::MimeUtils::strictMimeType(sample.path, mimeDatabase).name();
        samples.append(sample);
    }
    if (samples.isEmpty()) {
        std::fprintf(stderr, "no documents in %s\n", qPrintable(folder));
        return 1;
    }

    const TextExtractor extractor;
    const KFileMetaData::ExtractorCollection collection;
    const ExtractorRegistry registry(QStringLiteral(QUORLEX_BUILD_PLUGINS));
    const Dispatch dispatch(registry);

    // One round untimed: plugins load, caches fill and the worker starts.
    for (const Sample &sample : std::as_const(samples)) {
        runDirect(collection, sample);
        runBuffer(extractor, sample);
        runOwnSteps(sample);
        const ExtractingResult local = extractLocally(walkOf(dispatch), sample.path, true);
        const ExtractingResult isolated = extractor.extractFromFile(sample.path, true);
        if (!sameResult(local, isolated)) {
            std::fprintf(stderr, "%s: the worker's result differs from the in-process one (%s)\n",
                         qPrintable(sample.name), qPrintable(isolated.error));
            return 1;
        }
    }
    const long peakAfterWarmUp = peakKiB();

    // Alternating the order each round spreads cache and clock effects over both sides.
    for (int round = 0; round < rounds; ++round) {
        for (Sample &sample : samples) {
            if (round % 2 == 0) {
                sample.directNs += runDirect(collection, sample);
                sample.bufferNs += runBuffer(extractor, sample);
            } else {
                sample.bufferNs += runBuffer(extractor, sample);
                sample.directNs += runDirect(collection, sample);
            }
            sample.ownNs += runOwnSteps(sample);
            if (round % 2 == 0) {
                sample.localNs += runLocal(dispatch, sample);
                sample.workerNs += runWorker(extractor, sample);
            } else {
                sample.workerNs += runWorker(extractor, sample);
                sample.localNs += runLocal(dispatch, sample);
            }
        }
    }

    qint64 directNs = 0;
    qint64 bufferNs = 0;
    qint64 ownNs = 0;
    qint64 localNs = 0;
    qint64 workerNs = 0;
    std::printf("%-20s %-72s %10s %10s %10s %10s %10s\n", "file", "type", "direct ms", "buffer ms", "steps ms",
                "local ms", "worker ms");
    for (const Sample &sample : std::as_const(samples)) {
        directNs += sample.directNs;
        bufferNs += sample.bufferNs;
        ownNs += sample.ownNs;
        localNs += sample.localNs;
        workerNs += sample.workerNs;
        std::printf("%-20s %-72s %10.3f %10.3f %10.3f %10.3f %10.3f\n", qPrintable(sample.name),
                    qPrintable(sample.mimeType), ms(sample.directNs) / rounds, ms(sample.bufferNs) / rounds,
                    ms(sample.ownNs) / rounds, ms(sample.localNs) / rounds, ms(sample.workerNs) / rounds);
    }

    const double calls = double(rounds) * samples.size();
    const double ratio = double(bufferNs) / double(directNs);
    const double overheadPerFile = ms(bufferNs - directNs) / calls;
    std::printf("\n%lld files x %d rounds\n", static_cast<long long>(samples.size()), rounds);
    std::printf("direct plugin calls     %10.1f ms  (%.3f ms per file)\n", ms(directNs), ms(directNs) / calls);
    std::printf("extractFromBuffer       %10.1f ms  (%.3f ms per file)\n", ms(bufferNs), ms(bufferNs) / calls);
    std::printf("ratio buffer / direct   %10.3f     (target <= 1.050) %s\n", ratio, ratio <= 1.05 ? "ok" : "MISSED");
    std::printf("own cost per file       %10.3f ms  (target < 0.500) %s\n", overheadPerFile,
                overheadPerFile < 0.5 ? "ok" : "MISSED");
    std::printf("  temp dir, write, MIME detection, clean-up alone: %.3f ms per file\n", ms(ownNs) / calls);
    const double boundaryPerFile = ms(workerNs - localNs) / calls;
    std::printf("in-process extraction   %10.1f ms  (%.3f ms per file)\n", ms(localNs), ms(localNs) / calls);
    std::printf("through the worker      %10.1f ms  (%.3f ms per file)\n", ms(workerNs), ms(workerNs) / calls);
    std::printf("process boundary        %10.3f ms per file (target < 1.000) %s\n", boundaryPerFile,
                boundaryPerFile < 1.0 ? "ok" : "MISSED");
    std::printf("peak memory             %10.1f MiB (after warm-up %.1f MiB)\n", peakKiB() / 1024.0, peakAfterWarmUp / 1024.0);
    return 0;
}
