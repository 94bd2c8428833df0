// SPDX-License-Identifier: GPL-3.0-or-later
//
// bench_plugins [ROUNDS]
//
// Times our text plugins (HTML, RTF, plain text, calendar, contact) against
// KF6's plain-text plugin, which read these types before, on the same files:
// per file, and the whole set. Then our HTML and RTF plugins on a few MB
// made of the fixtures repeated, in MB/s. Target: HTML and RTF at 20 MB/s or
// better.

#include <KFileMetaData/Extractor>
#include <KFileMetaData/ExtractorCollection>
#include <KFileMetaData/ExtractorPlugin>
#include <KFileMetaData/SimpleExtractionResult>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPluginLoader>
#include <QTemporaryDir>

#include <cstdio>

namespace
{
// One row of the small-file comparison. The plugin is a bare library name to which loadOwn adds
// the folder and the suffix, and the MIME type is what our plugin is told; KF6's plugin is told
// text/plain whatever stands here.
struct Case {
    const char *file;
    const char *plugin;
    const char *mimeType;
};

const Case cases[] = {
    {QUORLEX_PLUGIN_DATA "/html/utf8.html", "quorlex_htmlextractor", "application/xhtml+xml"},
    {QUORLEX_PLUGIN_DATA "/html/windows-1252.html", "quorlex_htmlextractor", "text/html"},
    {QUORLEX_PLUGIN_DATA "/html/scripts.html", "quorlex_htmlextractor", "text/html"},
    {QUORLEX_EXTRACTOR_DATA "/document.html", "quorlex_htmlextractor", "text/html"},
    {QUORLEX_PLUGIN_DATA "/rtf/french.rtf", "quorlex_rtfextractor", "application/rtf"},
    {QUORLEX_PLUGIN_DATA "/text/latin1.txt", "quorlex_plaintextextractor", "text/plain"},
    {QUORLEX_PLUGIN_DATA "/text/windows-1252.txt", "quorlex_plaintextextractor", "text/plain"},
    {QUORLEX_PLUGIN_DATA "/text/utf16.txt", "quorlex_plaintextextractor", "text/plain"},
    {QUORLEX_EXTRACTOR_DATA "/utf8.txt", "quorlex_plaintextextractor", "text/plain"},
    {QUORLEX_PLUGIN_DATA "/calendar/invitation.ics", "quorlex_calendarextractor", "text/calendar"},
    {QUORLEX_PLUGIN_DATA "/contact/vcard21.vcf", "quorlex_contactextractor", "text/vcard"},
    {QUORLEX_PLUGIN_DATA "/contact/vcard4.vcf", "quorlex_contactextractor", "text/vcard"},
};

// The loader may go out of scope here: its destructor does not unload the library, so the root
// object stays valid after the return. That object belongs to Qt's plugin system and callers must
// not delete it. Asking again for the same name, as successive rows do, gives the same object.
// Null means that the library did not load or that its root object is no ExtractorPlugin.
KFileMetaData::ExtractorPlugin *loadOwn(const QString &name)
{
    QPluginLoader loader(QStringLiteral(QUORLEX_BUILD_PLUGINS "/") + name + QStringLiteral(".so"));
    auto *plugin = qobject_cast<KFileMetaData::ExtractorPlugin *>(loader.instance());
    if (!plugin) {
        std::fprintf(stderr, "cannot load %s: %s\n", qPrintable(name), qPrintable(loader.errorString()));
    }
    return plugin;
}

// Gives the mean time of one round in nanoseconds, rounded down by the integer division, so rounds
// must be at least 1. There is no warm-up: whatever a plugin sets up on its first call is spread
// over the rounds.
template<typename Extract>
qint64 timeRuns(int rounds, const QString &path, const QString &mimeType, Extract extract, qsizetype *textLength = nullptr)
{
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < rounds; ++i) {
        // A fresh result for each round, because the plugins append to it: a shared one would pile
        // up the text of all rounds. Building it is part of the measured time, equally for both
        // sides.
        KFileMetaData::SimpleExtractionResult result(path, mimeType);
        extract(&result);
        if (textLength) {
            *textLength = result.text().size();
        }
    }
    return timer.nsecsElapsed() / rounds;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(path));
        return {};
    }
    return file.readAll();
}

// A few MB of real markup: the fixtures' bodies repeated.
QByteArray largeHtml(qsizetype size)
{
    QByteArray body;
    for (const char *file : {QUORLEX_PLUGIN_DATA "/html/utf8.html", QUORLEX_PLUGIN_DATA "/html/scripts.html"}) {
        const QByteArray page = readAll(QString::fromUtf8(file));
        const qsizetype start = page.indexOf("<body");
        const qsizetype end = page.lastIndexOf("</body>");
        // The slice starts at the body tag itself, so its attributes come along; renamed to div,
        // it can be repeated inside the one body element opened below.
        body += page.mid(start, end - start).replace("<body", "<div");
    }
    QByteArray html = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Large</title></head><body>";
    // Only whole copies are added, so the page ends up at or above the size asked for, never cut
    // in the middle of a tag.
    while (html.size() < size) {
        html += body;
    }
    return html + "</body></html>";
}

QByteArray largeRtf(qsizetype size)
{
    const QByteArray document = readAll(QStringLiteral(QUORLEX_PLUGIN_DATA "/rtf/french.rtf"));
    QByteArray rtf = "{\\rtf1\\ansi\\ansicpg1252 ";
    while (rtf.size() < size) {
        // The fixture goes in whole, its own header included, within the outer group that the last
        // brace closes.
        rtf += document;
    }
    return rtf + "}";
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Text that is no number makes atoi return 0, which is raised to 1, so timeRuns never divides
    // by zero: "abc" gives 1 round, no argument gives 200.
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 200;

    // Must live as long as plainText is used, since the extractors belong to the collection.
    KFileMetaData::ExtractorCollection collection;
    KFileMetaData::Extractor *plainText = nullptr;
    for (KFileMetaData::Extractor *extractor : collection.fetchExtractors(QStringLiteral("text/plain"))) {
        // Takes only an extractor that lists text/plain itself; if several do, the last one wins.
        if (extractor->mimetypes().contains(QStringLiteral("text/plain"))) {
            plainText = extractor;
        }
    }
    if (!plainText) {
        std::fprintf(stderr, "KF6's plain-text plugin is not installed\n");
        return 1;
    }

    std::printf("%-28s %8s %12s %12s %7s\n", "file", "bytes", "ours µs", "KF6 text µs", "ratio");
    // Sums of per-round means, so the last row is the time of one pass over the set. Its ratio
    // divides the sums and lets slow files weigh more: 100 against 200 µs and 900 against 300 µs
    // are ratios of 0.50 and 3.00, but 2.00 for the set.
    qint64 ownTotal = 0;
    qint64 systemTotal = 0;
    for (const Case &c : cases) {
        KFileMetaData::ExtractorPlugin *own = loadOwn(QString::fromUtf8(c.plugin));
        if (!own) {
            return 1;
        }
        const QString path = QString::fromUtf8(c.file);
        const QString mimeType = QString::fromUtf8(c.mimeType);
        // KF6's reader served these types as plain text, its only type.
        const qint64 ownNs = timeRuns(rounds, path, mimeType, [own](auto *r) { own->extract(r); });
        const qint64 systemNs = timeRuns(rounds, path, QStringLiteral("text/plain"), [plainText](auto *r) { plainText->extract(r); });
        ownTotal += ownNs;
        systemTotal += systemNs;
        // A ratio below 1 means that ours is faster: 1,500,000 ns against 3,000,000 ns prints
        // 1500.0, 3000.0 and 0.50. The section call keeps the last two parts of the path, as in
        // "html/utf8.html".
        std::printf("%-28s %8lld %12.1f %12.1f %7.2f\n", qPrintable(path.section(u'/', -2)), QFile(path).size(), ownNs / 1e3,
                    systemNs / 1e3, double(ownNs) / double(systemNs));
    }
    std::printf("%-28s %8s %12.1f %12.1f %7.2f\n", "whole set", "", ownTotal / 1e3, systemTotal / 1e3, double(ownTotal) / double(systemTotal));

    QTemporaryDir folder;
    const struct {
        const char *name;
        const char *plugin;
        const char *mimeType;
        QByteArray content;
    } large[] = {
        {"large.html", "quorlex_htmlextractor", "text/html", largeHtml(8 * 1024 * 1024)},
        {"large.rtf", "quorlex_rtfextractor", "application/rtf", largeRtf(8 * 1024 * 1024)},
    };
    std::printf("\n%-12s %8s %10s %10s %12s\n", "input", "MB", "ours MB/s", "KF6 MB/s", "text chars");
    for (const auto &input : large) {
        const QString path = folder.filePath(QString::fromUtf8(input.name));
        QFile file(path);
        // A short write counts as a failure too, as the speeds below are computed from the size of
        // the content, not of the file.
        if (!file.open(QIODevice::WriteOnly) || file.write(input.content) != input.content.size()) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 1;
        }
        // Flushes what QFile still buffers; the extractors open the file by its path and could
        // otherwise miss its end.
        file.close();
        KFileMetaData::ExtractorPlugin *own = loadOwn(QString::fromUtf8(input.plugin));
        qsizetype textLength = 0;
        const int largeRounds = 5;
        const qint64 ownNs = timeRuns(largeRounds, path, QString::fromUtf8(input.mimeType), [own](auto *r) { own->extract(r); }, &textLength);
        const qint64 systemNs = timeRuns(largeRounds, path, QStringLiteral("text/plain"), [plainText](auto *r) { plainText->extract(r); });
        // Decimal megabytes, while the inputs are sized in binary ones: 8 MiB shows as 8.4. Read
        // in 420 ms, that is 20.0 MB/s.
        const double mb = double(input.content.size()) / 1e6;
        std::printf("%-12s %8.1f %10.1f %10.1f %12lld\n", input.name, mb, mb / (ownNs / 1e9), mb / (systemNs / 1e9), qint64(textLength));
    }
    return 0;
}
