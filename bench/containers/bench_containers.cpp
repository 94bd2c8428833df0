// SPDX-License-Identifier: GPL-3.0-or-later
//
// bench_containers [ROUNDS] [COPIES]
//
// What reading an archive costs beyond reading its members: a zip holding
// COPIES copies of each test document, extracted whole through the worker,
// against the same documents extracted one by one through the same worker.
// Target: the archive within 10 % of the members one by one.
//
// Then the bombs: the committed ones (nested zips, a zip of 10 MiB of zeros)
// and a zip of 1 GiB of zeros made here, each through the worker, with the
// time until the walk stops and the line that stopped it. Target: under 2 s.
// The worker is the one built beside quorlex unless QUORLEX_EXTRACTOR names
// another.

#include "TextExtractor.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

using namespace Qt::StringLiterals;

namespace
{
double ms(qint64 ns)
{
    return double(ns) / 1e6;
}

using ArchiveWriter = std::unique_ptr<archive, decltype(&archive_write_free)>;

// Writes the header, then asks chunk for data until size bytes are stored. chunk receives the
// number of bytes already written and must return at least one byte each time, because an empty
// piece passes the check below without moving the loop on. The pieces must add up to exactly size.
// A size of 0 writes a header only and never calls chunk.
bool addEntry(archive *writer, const QString &name, qint64 size, const std::function<QByteArray(qint64)> &chunk)
{
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), &archive_entry_free);
    const QByteArray encoded = name.toUtf8();
    archive_entry_set_pathname(entry.get(), encoded.constData());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    archive_entry_set_size(entry.get(), size);
    if (archive_write_header(writer, entry.get()) != ARCHIVE_OK) {
        return false;
    }
    for (qint64 written = 0; written < size;) {
        const QByteArray data = chunk(written);
        // A short count and a negative error code both differ from the requested length, so one
        // comparison catches either.
        if (archive_write_data(writer, data.constData(), size_t(data.size())) != data.size()) {
            return false;
        }
        written += data.size();
    }
    return true;
}

// Returns an open zip writer, or a null pointer when the file cannot be opened, so callers test
// the result before adding entries.
ArchiveWriter openZip(const QString &path)
{
    ArchiveWriter writer(archive_write_new(), &archive_write_free);
    archive_write_set_format_zip(writer.get());
    const QByteArray encoded = QFile::encodeName(path);
    if (archive_write_open_filename(writer.get(), encoded.constData()) != ARCHIVE_OK) {
        // A unique_ptr whose deleter is a function pointer cannot be default-constructed, so even
        // the empty result has to name its deleter. The writer that failed to open is freed on the
        // way out.
        return ArchiveWriter(nullptr, &archive_write_free);
    }
    return writer;
}

// Trimming first keeps a trailing newline from yielding an empty last line: "a\nb\n" gives "b".
// Empty text gives an empty string.
QString lastLine(const QString &text)
{
    const QStringList lines = text.trimmed().split(QLatin1Char('\n'));
    return lines.isEmpty() ? QString() : lines.last();
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Set before the extractor is built and the first extraction starts the worker. A value the
    // caller has already set is kept.
    if (qEnvironmentVariableIsEmpty("QUORLEX_EXTRACTOR")) {
        qputenv("QUORLEX_EXTRACTOR", QUORLEX_EXTRACTOR_WORKER);
    }
    const QStringList arguments = app.arguments();
    // toInt() gives 0 for text that is no number, which max() raises to 1. At least one round has
    // to run, or the medians below would index an empty list.
    const int rounds = arguments.size() > 1 ? std::max(1, arguments.at(1).toInt()) : 10;
    const int copies = arguments.size() > 2 ? std::max(1, arguments.at(2).toInt()) : 5;

    QTemporaryDir work;
    if (!work.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    const QStringList documents = {u"document.odt"_s,     u"document.docx"_s,   u"document.pdf"_s, u"document.html"_s,
                                   u"presentation.odp"_s, u"spreadsheet.xlsx"_s, u"drawing.svg"_s,  u"utf8.txt"_s};
    const QString loose = work.filePath(u"loose"_s);
    QDir().mkpath(loose);
    const QString zipPath = work.filePath(u"documents.zip"_s);
    QStringList members;
    {
        // The writer lives in this inner block, so the zip is closed and its handle freed before
        // the extractor opens the file.
        ArchiveWriter writer = openZip(zipPath);
        if (!writer) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(zipPath));
            return 1;
        }
        // With the default 5 copies of 8 documents, the zip and the folder each hold 40 members.
        for (int copy = 0; copy < copies; ++copy) {
            for (const QString &document : documents) {
                QFile file(QStringLiteral(QUORLEX_EXTRACTOR_DATA "/") + document);
                if (!file.open(QIODevice::ReadOnly)) {
                    std::fprintf(stderr, "cannot read %s\n", qPrintable(file.fileName()));
                    return 1;
                }
                const QByteArray content = file.readAll();
                // The copy number keeps names unique in the zip and in the loose folder, as in
                // "0-document.odt" and "1-document.odt", and leaves the suffix intact.
                const QString name = QStringLiteral("%1-%2").arg(copy).arg(document);
                // The whole document goes out as one piece, so the offset passed to the lambda is
                // not needed.
                addEntry(writer.get(), name, content.size(), [&content](qint64) {
                    return content;
                });
                // The same bytes under the same name go into the loose folder, so both sides of
                // the comparison extract equal input.
                QFile member(loose + QLatin1Char('/') + name);
                if (!member.open(QIODevice::WriteOnly) || member.write(content) != content.size()) {
                    return 1;
                }
                members << member.fileName();
            }
        }
        archive_write_close(writer.get());
    }

    const TextExtractor extractor;
    // One untimed round: the worker starts and loads its plugins.
    extractor.extractFromFile(zipPath, true);
    for (const QString &member : std::as_const(members)) {
        extractor.extractFromFile(member, true);
    }

    QList<qint64> archiveNs;
    QList<qint64> oneByOneNs;
    QElapsedTimer timer;
    for (int round = 0; round < rounds; ++round) {
        timer.start();
        const ExtractingResult whole = extractor.extractFromFile(zipPath, true);
        archiveNs << timer.nsecsElapsed();
        // A failed extraction is reported, but its time stays among the samples.
        if (!whole.success) {
            std::fprintf(stderr, "archive: %s\n", qPrintable(whole.error));
        }
        timer.start();
        for (const QString &member : std::as_const(members)) {
            extractor.extractFromFile(member, true);
        }
        oneByOneNs << timer.nsecsElapsed();
    }
    std::sort(archiveNs.begin(), archiveNs.end());
    std::sort(oneByOneNs.begin(), oneByOneNs.end());
    // After sorting, the middle element is the median. For an even count it is the upper of the
    // two middle values: with 10 rounds, index 5, the sixth smallest.
    const qint64 archiveMedian = archiveNs.at(archiveNs.size() / 2);
    const qint64 oneByOneMedian = oneByOneNs.at(oneByOneNs.size() / 2);
    std::printf("members: %lld documents, %d rounds (medians)\n", qlonglong(members.size()), rounds);
    std::printf("  archive through the worker   %9.2f ms\n", ms(archiveMedian));
    std::printf("  members one by one           %9.2f ms\n", ms(oneByOneMedian));
    std::printf("  archive overhead             %+8.1f %%  (target within 10 %%)\n",
                100.0 * (double(archiveMedian) / double(oneByOneMedian) - 1.0));

    // A zip of 1 GiB of zeros, made here: deflated, it is about 1 MiB.
    const QString bigBomb = work.filePath(u"gigabyte-bomb.zip"_s);
    {
        ArchiveWriter writer = openZip(bigBomb);
        // One buffer of 1 MiB serves all 1024 pieces. Returning it from the lambda shares its data
        // instead of copying it, so the bomb is written without holding 1 GiB in memory.
        const QByteArray zeros(1024 * 1024, '\0');
        if (!writer || !addEntry(writer.get(), u"zeros.bin"_s, qint64(1024) * 1024 * 1024, [&zeros](qint64) {
                return zeros;
            })) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(bigBomb));
            return 1;
        }
        archive_write_close(writer.get());
    }
    std::printf("bombs (target: stopped in under 2 s)\n");
    const QStringList bombs = {QStringLiteral(QUORLEX_CONTAINER_DATA "/nested-bomb.zip"), QStringLiteral(QUORLEX_CONTAINER_DATA "/ratio-bomb.zip"),
                               bigBomb};
    for (const QString &bomb : bombs) {
        // Each bomb is timed once, with no median, in a worker already warmed up by the rounds
        // above.
        timer.start();
        const ExtractingResult result = extractor.extractFromFile(bomb, true);
        const qint64 elapsed = timer.nsecsElapsed();
        // On success the last line of the extracted text is shown, otherwise the error message.
        std::printf("  %-22s %8.1f ms  %s\n", qPrintable(QFileInfo(bomb).fileName()), ms(elapsed),
                    qPrintable(result.success ? lastLine(result.text) : result.error));
    }
    return 0;
}
