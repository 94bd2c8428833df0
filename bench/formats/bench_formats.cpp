// SPDX-License-Identifier: GPL-3.0-or-later
//
// bench_formats [--ocr]
//
// Crafted calendars, contacts and images that the libraries beneath our
// plugins believe, side by side in one run: "before", the library given the
// file as it is (KCalendarCore, KContacts, the KF6 plugins of PNG, the OCR
// engine without the attachment's pixel budget), and "after", our plugin or
// the engine with its budget. Each measure runs in a child process of its
// own: its time and its peak memory (maximum resident set) are its alone.
// Targets: every "after" linear in the file's size, within a second (OCR: a
// few seconds), under 100 MiB beyond the process's start. --ocr adds the
// TIFF of large pages (about half a minute).

#include <OcrEngine.h>

#include <KCalendarCore/ICalFormat>
#include <KCalendarCore/MemoryCalendar>
#include <KContacts/VCardConverter>
#include <KFileMetaData/Extractor>
#include <KFileMetaData/ExtractorCollection>
#include <KFileMetaData/ExtractorPlugin>
#include <KFileMetaData/SimpleExtractionResult>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPluginLoader>
#include <QTemporaryDir>
#include <QTimeZone>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <functional>

namespace
{
// The value -1 marks a figure that was not obtained, either because the child failed or because
// the case was not run. It is printed as it stands.
struct Measure {
    double ms = -1;
    double peakMiB = -1;
};

// @p work in a child process: its wall time and its peak resident memory.
Measure measured(const std::function<void()> &work)
{
    // The pipe carries one double, the elapsed milliseconds, from the child to the parent.
    int channel[2];
    if (pipe(channel) != 0) {
        return {};
    }
    // The child inherits a copy of the parent's memory, so work can use captured data without
    // passing it over, and nothing it allocates carries into the next measure.
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        // The clock starts inside the child, so the cost of fork() is left out.
        QElapsedTimer timer;
        timer.start();
        work();
        const double ms = double(timer.nsecsElapsed()) / 1e6;
        (void)!write(channel[1], &ms, sizeof ms);
        // Unlike exit(), _exit() does not flush stdio, so table text still buffered from the
        // parent is not printed a second time. It also skips the destructors of the parent's
        // objects, such as the one that would delete the temporary folder.
        _exit(0);
    }
    // The parent has to drop its write end before reading. Otherwise a child that died without
    // writing would never produce end of file, and read() would block for good.
    close(channel[1]);
    Measure measure;
    double ms = -1;
    if (read(channel[0], &ms, sizeof ms) == sizeof ms) {
        measure.ms = ms;
    }
    close(channel[0]);
    int status = 0;
    rusage usage{};
    // wait4() reports the usage of this one child and reaps it. Linux counts ru_maxrss in KiB,
    // hence the division. A crash or a non-zero exit leaves the peak at -1.
    if (wait4(child, &status, 0, &usage) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        measure.peakMiB = double(usage.ru_maxrss) / 1024;
    }
    return measure;
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// Produces a zlib stream, which both the PNG chunks and the TIFF strips below use. compressBound()
// gives the largest size possible; compress2() then stores the real length in size and the buffer
// is cut to it.
QByteArray deflated(const QByteArray &data)
{
    uLongf size = compressBound(uLong(data.size()));
    QByteArray out(qsizetype(size), Qt::Uninitialized);
    compress2(reinterpret_cast<Bytef *>(out.data()), &size, reinterpret_cast<const Bytef *>(data.constData()), uLong(data.size()), 9);
    out.resize(qsizetype(size));
    return out;
}

// Most significant byte first, as PNG requires: 258 becomes 00 00 01 02.
QByteArray bigEndian32(quint32 value)
{
    const char data[4] = {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
    return QByteArray(data, 4);
}

// Least significant byte first, the order the "II" mark of the TIFF below announces: 258 in 2
// bytes becomes 02 01.
QByteArray littleEndian(quint64 value, int bytes)
{
    QByteArray data;
    for (int i = 0; i < bytes; ++i) {
        data += char((value >> (8 * i)) & 0xff);
    }
    return data;
}

// The length field counts only the data, while the checksum covers the type and the data. Even an
// empty chunk such as IEND therefore has a checksum.
QByteArray pngChunk(const char *type, const QByteArray &data)
{
    const QByteArray typed = QByteArray(type) + data;
    const uLong crc = crc32(0, reinterpret_cast<const Bytef *>(typed.constData()), uInt(typed.size()));
    return bigEndian32(quint32(data.size())) + typed + bigEndian32(quint32(crc));
}

// One hourly event that starts at 09:00, and count further events with the same UID, each
// replacing one of its occurrences. The first override falls at 10:00, so each RECURRENCE-ID names
// a real occurrence of the series.
QByteArray overrides(int count)
{
    QByteArray calendar = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//EN\r\n"
                          "BEGIN:VEVENT\r\nUID:shared\r\nDTSTART:20260106T090000Z\r\nRRULE:FREQ=HOURLY\r\nSUMMARY:Hourly\r\nEND:VEVENT\r\n";
    const QDateTime start(QDate(2026, 1, 6), QTime(9, 0), QTimeZone::UTC);
    for (int i = 0; i < count; ++i) {
        // The quotes in the format make T and Z literal letters. For i = 14 the start moves by 15
        // hours, to 20260107T000000Z.
        const QByteArray time = start.addSecs(3600LL * (i + 1)).toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'")).toLatin1();
        calendar += "BEGIN:VEVENT\r\nUID:shared\r\nRECURRENCE-ID:" + time + "\r\nDTSTART:" + time + "\r\nSUMMARY:Moved\r\nEND:VEVENT\r\n";
    }
    return calendar + "END:VCALENDAR\r\n";
}

// Every address is different (p0, p1, ...), so no two properties are equal.
QByteArray card(int properties)
{
    QByteArray card = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Bench Person\r\n";
    for (int i = 0; i < properties; ++i) {
        card += "EMAIL:p" + QByteArray::number(i) + "@example.org\r\n";
    }
    return card + "END:VCARD\r\n";
}

QByteArray pngOfComments(int chunks, int size)
{
    QByteArray file("\x89PNG\r\n\x1a\n", 8);
    // The header holds two 4-byte dimensions and 5 further bytes, 13 in all. The length is given
    // explicitly because the literal contains NUL bytes, at which a plain conversion would stop.
    file += pngChunk("IHDR", bigEndian32(1) + bigEndian32(1) + QByteArray("\x08\x00\x00\x00\x00", 5));
    // The keyword, its terminating NUL and the compression method make 9 bytes, followed by the
    // packed text. One repeated letter packs very small, so a small file unfolds to chunks times
    // size bytes. The text is compressed once and the same data goes into each chunk.
    const QByteArray comment = QByteArray("Comment\0\0", 9) + deflated(QByteArray(size, 'c'));
    for (int i = 0; i < chunks; ++i) {
        file += pngChunk("zTXt", comment);
    }
    // The single row of the 1 × 1 image: a filter byte of 0 and one pixel byte.
    file += pngChunk("IDAT", deflated(QByteArray("\x00\xff", 2)));
    return file + pngChunk("IEND", {});
}

// @p pages blank 8-bit pages of @p side × @p side pixels, deflated.
QByteArray blankTiff(int pages, int side)
{
    // A whole page is one strip of one byte per pixel: 8000 × 8000 gives 64,000,000 bytes before
    // compression. Widening to qsizetype first keeps the product from overflowing int.
    const QByteArray strip = deflated(QByteArray(qsizetype(side) * side, char(255)));
    QByteArray file = "II*" + QByteArray(1, '\0') + littleEndian(0, 4);
    // Where the offset of the next page's directory has to be written. It starts at the field in
    // the file header, after the 4-byte mark, and moves to the end of each directory in turn. The
    // last such field keeps its 0, which ends the chain.
    qsizetype nextOffsetAt = 4;
    for (int page = 0; page < pages; ++page) {
        const quint32 stripAt = quint32(file.size());
        file += strip;
        // TIFF wants a directory to begin at an even offset, so a strip that ends on an odd one is
        // padded by a byte.
        if (file.size() % 2) {
            file += '\0';
        }
        const quint32 ifdAt = quint32(file.size());
        file.replace(nextOffsetAt, 4, littleEndian(ifdAt, 4));
        // Tag, field type and value. TIFF requires the entries in ascending order of tag, so a new
        // one must go in its place.
        const QList<std::array<quint32, 3>> entries{{256, 4, quint32(side)}, {257, 4, quint32(side)}, {258, 3, 8}, {259, 3, 8},
                                                    {262, 3, 1}, {273, 4, stripAt}, {277, 3, 1}, {278, 4, quint32(side)},
                                                    {279, 4, quint32(strip.size())}};
        // A 2-byte count, 9 entries of 12 bytes and the 4-byte link to the next directory make 114
        // bytes per page. Short values can be written as 4 bytes too, because in little-endian
        // order their bytes come first.
        file += littleEndian(quint64(entries.size()), 2);
        for (const auto &[tag, type, value] : entries) {
            file += littleEndian(tag, 2) + littleEndian(type, 2) + littleEndian(1, 4) + littleEndian(value, 4);
        }
        nextOffsetAt = file.size();
        file += littleEndian(0, 4);
    }
    return file;
}

// Meant for the child processes of measured(): a plugin that does not load ends the process at
// once, before a time is sent, so both figures of that measure stay at -1. The time measured
// includes loading the library.
void ownPlugin(const char *name, const QString &path, const QString &mimeType)
{
    QPluginLoader loader(QStringLiteral(QUORLEX_BUILD_PLUGINS "/") + QLatin1String(name));
    auto *plugin = qobject_cast<KFileMetaData::ExtractorPlugin *>(loader.instance());
    if (!plugin) {
        _exit(1);
    }
    KFileMetaData::SimpleExtractionResult result(path, mimeType);
    plugin->extract(&result);
}

void row(const char *name, const Measure &before, const Measure &after)
{
    std::printf("%-40s %10.0f %10.0f %10.0f %10.0f\n", name, before.ms, before.peakMiB, after.ms, after.peakMiB);
    // Shows each row as soon as it is ready and leaves the buffer empty before the next fork().
    std::fflush(stdout);
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const bool ocr = application.arguments().contains(QStringLiteral("--ocr"));
    QTemporaryDir folder;
    if (!folder.isValid()) {
        return 1;
    }
    std::printf("%-40s %10s %10s %10s %10s\n", "case", "before ms", "MiB", "after ms", "MiB");
    // A child that does nothing gives the baseline to subtract from the peaks below.
    std::printf("%-40s %10.0f\n", "(an idle child)", measured([] {}).peakMiB);

    // Growing counts show how the cost scales: from 2000 to 10000 a linear reader takes about 5
    // times as long.
    for (const int count : {2000, 5000, 10000}) {
        const QString path = folder.filePath(QStringLiteral("overrides-%1.ics").arg(count));
        const QByteArray content = overrides(count);
        writeFile(path, content);
        // The library parses the text already in memory, while our plugin also opens and reads the
        // file.
        const Measure before = measured([&content] {
            auto calendar = KCalendarCore::MemoryCalendar::Ptr(new KCalendarCore::MemoryCalendar(QTimeZone::utc()));
            (void)KCalendarCore::ICalFormat().fromRawString(calendar, content);
        });
        const Measure after = measured([&path] { ownPlugin("quorlex_calendarextractor.so", path, QStringLiteral("text/calendar")); });
        row(qPrintable(QStringLiteral("calendar, %1 overrides of one UID").arg(count)), before, after);
    }
    {
        const QString path = folder.filePath(QStringLiteral("overrides-100000.ics"));
        writeFile(path, overrides(100000));
        // The empty Measure leaves the "before" columns at -1: this size is run through our plugin
        // alone.
        row("calendar, 100000 overrides of one UID", {},
            measured([&path] { ownPlugin("quorlex_calendarextractor.so", path, QStringLiteral("text/calendar")); }));
    }

    // Each count doubles the one before, so linear cost shows as a doubled time.
    for (const int count : {10000, 20000, 40000}) {
        const QString path = folder.filePath(QStringLiteral("card-%1.vcf").arg(count));
        const QByteArray content = card(count);
        writeFile(path, content);
        const Measure before = measured([&content] { (void)KContacts::VCardConverter().parseVCards(content); });
        const Measure after = measured([&path] { ownPlugin("quorlex_contactextractor.so", path, QStringLiteral("text/vcard")); });
        row(qPrintable(QStringLiteral("vCard, %1 properties").arg(count)), before, after);
    }
    {
        const QString path = folder.filePath(QStringLiteral("card-400000.vcf"));
        writeFile(path, card(400000));
        row("vCard, 400000 properties", {}, measured([&path] { ownPlugin("quorlex_contactextractor.so", path, QStringLiteral("text/vcard")); }));
    }

    {
        const QString path = folder.filePath(QStringLiteral("comments.png"));
        // Unpacked, 40 chunks of 7,900,000 bytes come to 316 million bytes, about 301 MiB.
        writeFile(path, pngOfComments(40, 7900 * 1000));
        const Measure before = measured([&path] {
            KFileMetaData::ExtractorCollection collection;
            // Every extractor the collection offers for PNG runs in the same child, so their costs
            // add up in one figure.
            for (KFileMetaData::Extractor *extractor : collection.fetchExtractors(QStringLiteral("image/png"))) {
                KFileMetaData::SimpleExtractionResult result(path, QStringLiteral("image/png"));
                extractor->extract(&result);
            }
        });
        const Measure after = measured([&path] { ownPlugin("quorlex_imageextractor.so", path, QStringLiteral("image/png")); });
        row("PNG, 40 zTXt chunks of 7.9 MB", before, after);
    }

    if (ocr) {
        const QString path = folder.filePath(QStringLiteral("pages.tiff"));
        writeFile(path, blankTiff(6, 8000));
        OcrSettings settings;
        settings.languages = QStringList{QStringLiteral("eng")};
        // Both runs share the settings and differ only in the budget: a default OcrBudget, or null
        // for none. The engine is created inside the child, so its start-up counts in both.
        const auto recognise = [&path, &settings](bool bounded) {
            OcrEngine engine(settings);
            OcrBudget budget;
            engine.recognizeFile(path, bounded ? &budget : nullptr);
        };
        // C++ does not fix the order in which these two arguments are evaluated. Each run has its
        // own child, so either order serves.
        row("TIFF, 6 blank pages of 64 megapixels", measured([&recognise] { recognise(false); }),
            measured([&recognise] { recognise(true); }));
    }
    return 0;
}
