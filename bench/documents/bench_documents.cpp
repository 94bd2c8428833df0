// SPDX-License-Identifier: GPL-3.0-or-later
//
// bench_documents [ROUNDS]
//
// Our readers of office documents and e-books against the KF6 plugins that
// read these types before, on the same files in the same run: per file, the
// time of one extraction, the characters of text, and whether the words that stand outside the body (a header, a footnote, a
// comment, a speaker note, a second sheet, an embedded object) were found.
// Target: found where KF6 missed them, at no more than twice KF6's time.

#include <KFileMetaData/Extractor>
#include <KFileMetaData/ExtractorCollection>
#include <KFileMetaData/ExtractorPlugin>
#include <KFileMetaData/SimpleExtractionResult>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPluginLoader>

#include <cstdio>

namespace
{
// One row of the comparison: a file, our plugin that reads it and the words expected from it.
struct Case {
    const char *file;
    // The library's base name; loadOwn() adds the folder and ".so".
    const char *plugin;
    // When empty, main() derives the type from the file's suffix.
    const char *mimeType;
    // Words outside the body, each to be found once.
    QStringList words;
};

// Returns null, after printing the reason, when the library is missing or its root object is not
// an extractor plugin. The pointer stays valid after the loader goes out of scope, because
// destroying a QPluginLoader does not unload its library.
KFileMetaData::ExtractorPlugin *loadOwn(const QString &name)
{
    QPluginLoader loader(QStringLiteral(QUORLEX_BUILD_PLUGINS "/") + name + QStringLiteral(".so"));
    auto *plugin = qobject_cast<KFileMetaData::ExtractorPlugin *>(loader.instance());
    if (!plugin) {
        std::fprintf(stderr, "cannot load %s: %s\n", qPrintable(name), qPrintable(loader.errorString()));
    }
    return plugin;
}

// The mean time of one round, and the text that the first round extracted.
struct Run {
    qint64 nanoseconds = 0;
    QString text;
};

// Runs extract rounds times and divides the total by rounds: 100 rounds in 250 ms give 2.5 ms
// each. No untimed round comes first, so any first-use cost is spread over the mean. rounds must
// be at least 1.
template<typename Extract>
Run timeRuns(int rounds, const QString &path, const QString &mimeType, Extract extract)
{
    Run run;
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < rounds; ++i) {
        // A new result each round, since a reused one would gather the text of all earlier rounds.
        KFileMetaData::SimpleExtractionResult result(path, mimeType);
        extract(&result);
        if (i == 0) {
            run.text = result.text();
        }
    }
    run.nanoseconds = timer.nsecsElapsed() / rounds;
    return run;
}

// Counts the words that occur exactly once, so text extracted twice scores as a miss just like
// text left out. Simplifying turns line breaks and runs of spaces into single spaces, which lets a
// phrase such as "every April" match across a line break.
int found(const QString &text, const QStringList &words)
{
    const QString simplified = text.simplified();
    int count = 0;
    for (const QString &word : words) {
        count += simplified.count(word) == 1 ? 1 : 0;
    }
    return count;
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // atoi() gives 0 for text that is no number; raising it to 1 keeps timeRuns() from dividing by
    // zero.
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 100;
    const QString docx = QStringLiteral("application/vnd.openxmlformats-officedocument.wordprocessingml.document");
    const QString pptx = QStringLiteral("application/vnd.openxmlformats-officedocument.presentationml.presentation");
    const QString xlsx = QStringLiteral("application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
    // Rows with an empty word list compare only time and length, and show "-" in the last column.
    const Case cases[] = {
        {QUORLEX_PLUGIN_DATA "/office/notes.docx", "quorlex_ooxmlextractor", "",
         {QStringLiteral("Marshland Gazette"), QStringLiteral("every April"), QStringLiteral("Gilbert White")}},
        {QUORLEX_EXTRACTOR_DATA "/document.docx", "quorlex_ooxmlextractor", "", {}},
        {QUORLEX_PLUGIN_DATA "/office/speaker-notes.pptx", "quorlex_ooxmlextractor", "", {QStringLiteral("storm of September 1838")}},
        {QUORLEX_EXTRACTOR_DATA "/presentation.pptx", "quorlex_ooxmlextractor", "", {}},
        {QUORLEX_PLUGIN_DATA "/office/inline-strings.xlsx", "quorlex_ooxmlextractor", "", {QStringLiteral("cannot be read")}},
        {QUORLEX_PLUGIN_DATA "/office/two-sheets.xlsx", "quorlex_ooxmlextractor", "", {QStringLiteral("Sheet 2")}},
        {QUORLEX_EXTRACTOR_DATA "/spreadsheet.xlsx", "quorlex_ooxmlextractor", "", {QStringLiteral("Quince 42")}},
        {QUORLEX_PLUGIN_DATA "/office/formula.odt", "quorlex_opendocumentextractor", "application/vnd.oasis.opendocument.text",
         {QStringLiteral("perihelion")}},
        {QUORLEX_EXTRACTOR_DATA "/document.odt", "quorlex_opendocumentextractor", "application/vnd.oasis.opendocument.text", {}},
        {QUORLEX_PLUGIN_DATA "/office/sheets.ods", "quorlex_opendocumentextractor", "application/vnd.oasis.opendocument.spreadsheet",
         {QStringLiteral("Harbour ledger"), QStringLiteral("Counted twice at the quay")}},
        {QUORLEX_PLUGIN_DATA "/epub/repeated-chapter.epub", "quorlex_epubextractor", "application/epub+zip", {QStringLiteral("Redshanks")}},
        {QUORLEX_EXTRACTOR_DATA "/book.epub", "quorlex_epubextractor", "application/epub+zip", {QStringLiteral("Curlews waded")}},
    };

    // The extractors fetched below belong to this collection, so it has to outlive the loop.
    KFileMetaData::ExtractorCollection collection;
    std::printf("%-28s %10s %10s %7s %9s %9s %9s\n", "file", "ours µs", "KF6 µs", "ratio", "ours chr", "KF6 chr", "found");
    for (const Case &c : cases) {
        const QString path = QString::fromUtf8(c.file);
        QString mimeType = QString::fromUtf8(c.mimeType);
        if (mimeType.isEmpty()) {
            // Whatever is neither .docx nor .pptx counts as a spreadsheet here, so a row for any
            // other kind of file must state its type itself.
            mimeType = path.endsWith(QLatin1String(".docx")) ? docx : path.endsWith(QLatin1String(".pptx")) ? pptx : xlsx;
        }
        KFileMetaData::ExtractorPlugin *own = loadOwn(QString::fromUtf8(c.plugin));
        KFileMetaData::Extractor *system = nullptr;
        for (KFileMetaData::Extractor *extractor : collection.fetchExtractors(mimeType)) {
            // Only an extractor that lists this exact type is accepted, not one offered for a
            // related type. If several list it, the last one wins.
            if (extractor->mimetypes().contains(mimeType)) {
                system = extractor;
            }
        }
        if (!own || !system) {
            std::fprintf(stderr, "no plugin for %s\n", qPrintable(mimeType));
            return 1;
        }
        const Run ours = timeRuns(rounds, path, mimeType, [own](auto *r) { own->extract(r); });
        const Run theirs = timeRuns(rounds, path, mimeType, [system](auto *r) { system->extract(r); });
        // The second placeholder appears twice and a single arg() fills both. With three words,
        // all found by us and one by KF6, the column reads "3/3 1/3".
        const QString foundColumn = c.words.isEmpty() ? QStringLiteral("-")
                                                      : QStringLiteral("%1/%2 %3/%2").arg(found(ours.text, c.words)).arg(c.words.size()).arg(found(theirs.text, c.words));
        // The last two path components tell the data folders apart, as in "office/notes.docx".
        // Dividing by 1e3 turns nanoseconds into microseconds.
        std::printf("%-28s %10.1f %10.1f %7.2f %9lld %9lld %9s\n", qPrintable(path.section(u'/', -2)), ours.nanoseconds / 1e3,
                    theirs.nanoseconds / 1e3, double(ours.nanoseconds) / double(theirs.nanoseconds), qint64(ours.text.size()),
                    qint64(theirs.text.size()), qPrintable(foundColumn));
    }
    return 0;
}
