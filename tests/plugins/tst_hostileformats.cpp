// SPDX-License-Identifier: GPL-3.0-or-later
// Crafted calendars, contacts and images, one class of attack a row, each
// made here from a few rules: what the libraries beneath our plugins would
// believe of them. Through the real worker with its default limits (and OCR
// on where the row says), each is answered by its text, with its limit line
// where a bound stopped the reader, and its metadata; never by the time
// limit, the memory limit or a crash.
#include "StoredText.h"
#include "TextExtractor.h"

#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>

#include <zlib.h>

#include <functional>

using namespace Qt::StringLiterals;

namespace
{
// Writes a crafted attachment into the given path.
using Maker = std::function<bool(const QString &path)>;
using Pairs = QList<std::pair<QString, QString>>;

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

Maker bytes(const QByteArray &content)
{
    return [content](const QString &path) {
        return writeFile(path, content);
    };
}

QByteArray littleEndian(quint64 value, int bytes)
{
    QByteArray data;
    for (int i = 0; i < bytes; ++i) {
        data += char((value >> (8 * i)) & 0xff);
    }
    return data;
}

QByteArray bigEndian32(quint32 value)
{
    const char data[4] = {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
    return QByteArray(data, 4);
}

QByteArray deflated(const QByteArray &data)
{
    uLongf size = compressBound(uLong(data.size()));
    QByteArray out(qsizetype(size), Qt::Uninitialized);
    if (compress2(reinterpret_cast<Bytef *>(out.data()), &size, reinterpret_cast<const Bytef *>(data.constData()), uLong(data.size()), 9)
        != Z_OK) {
        return {};
    }
    out.resize(qsizetype(size));
    return out;
}

QByteArray pngChunk(const char *type, const QByteArray &data)
{
    const QByteArray typed = QByteArray(type) + data;
    const uLong crc = crc32(0, reinterpret_cast<const Bytef *>(typed.constData()), uInt(typed.size()));
    return bigEndian32(quint32(data.size())) + typed + bigEndian32(quint32(crc));
}

// A one-pixel grey PNG holding @p chunks before its pixel.
QByteArray png(const QList<QByteArray> &chunks)
{
    QByteArray file("\x89PNG\r\n\x1a\n", 8);
    file += pngChunk("IHDR", bigEndian32(1) + bigEndian32(1) + QByteArray("\x08\x00\x00\x00\x00", 5));
    for (const QByteArray &chunk : chunks) {
        file += chunk;
    }
    file += pngChunk("IDAT", deflated(QByteArray("\x00\xff", 2)));
    return file + pngChunk("IEND", {});
}

// A TIFF of deflated 8-bit grey pages, each @p width × @p height, its pixels row by row.
struct TiffPage {
    int width;
    int height;
    QByteArray strip;
};

TiffPage tiffPage(int width, int height, const QByteArray &pixels)
{
    return {width, height, deflated(pixels)};
}

Maker tiff(const QList<TiffPage> &pages)
{
    return [pages](const QString &path) {
        QByteArray file = "II*" + QByteArray(1, '\0') + littleEndian(0, 4);
        qsizetype nextOffsetAt = 4;
        for (const TiffPage &page : pages) {
            const QByteArray &strip = page.strip;
            const quint32 stripAt = quint32(file.size());
            file += strip;
            if (file.size() % 2) {
                file += '\0';
            }
            const quint32 resolutionAt = quint32(file.size());
            file += littleEndian(300, 4) + littleEndian(1, 4);
            const quint32 ifdAt = quint32(file.size());
            file.replace(nextOffsetAt, 4, littleEndian(ifdAt, 4));
            struct Entry {
                quint16 tag;
                quint16 type;
                quint32 value;
            };
            const QList<Entry> entries{{256, 4, quint32(page.width)}, {257, 4, quint32(page.height)}, {258, 3, 8},
                                       {259, 3, 8}, {262, 3, 1}, {273, 4, stripAt}, {277, 3, 1},
                                       {278, 4, quint32(page.height)}, {279, 4, quint32(strip.size())}, {282, 5, resolutionAt},
                                       {283, 5, resolutionAt}, {296, 3, 2}};
            file += littleEndian(quint64(entries.size()), 2);
            for (const Entry &entry : entries) {
                file += littleEndian(entry.tag, 2) + littleEndian(entry.type, 2) + littleEndian(1, 4) + littleEndian(entry.value, 4);
            }
            nextOffsetAt = file.size();
            file += littleEndian(0, 4);
        }
        return writeFile(path, file);
    };
}

QString fixture(const QString &name)
{
    return QStringLiteral(QUORLEX_PLUGIN_DATA_DIR "/") + name;
}

const QString limitPrefix = u"Extraction interrompue : "_s;
} // namespace

Q_DECLARE_METATYPE(Maker)

class TestHostileFormats : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void answered_data();
    void answered();

private:
    QTemporaryDir m_files;
    std::unique_ptr<TextExtractor> m_extractor;
    std::unique_ptr<TextExtractor> m_recognizing;
};

void TestHostileFormats::initTestCase()
{
    QVERIFY(m_files.isValid());
    qputenv("QUORLEX_EXTRACTOR", QUORLEX_EXTRACTOR_WORKER);
    qputenv("TMPDIR", QFile::encodeName(m_files.path()));
    // The defaults of every limit: time, memory, text, walk; OCR off, and on with its default page cap.
    m_extractor = std::make_unique<TextExtractor>();
    m_recognizing = std::make_unique<TextExtractor>();
    m_recognizing->setWorkerSettings({{u"QUORLEX_OCR_LANGUAGES"_s, u"eng"_s}, {u"OMP_THREAD_LIMIT"_s, u"1"_s}});
}

void TestHostileFormats::answered_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<Maker>("make");
    QTest::addColumn<bool>("ocr");
    // Found in this order in the stored text.
    QTest::addColumn<QStringList>("words");
    // Among the properties.
    QTest::addColumn<Pairs>("properties");

    // One event, then 100,000 overrides of another that share its UID.
    QByteArray overrides = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//crafted//EN\r\n"
                           "BEGIN:VEVENT\r\nUID:first\r\nDTSTART:20260105T090000Z\r\nSUMMARY:Readable meeting\r\nEND:VEVENT\r\n"
                           "BEGIN:VEVENT\r\nUID:shared\r\nDTSTART:20260106T090000Z\r\nRRULE:FREQ=HOURLY\r\nSUMMARY:Hourly\r\nEND:VEVENT\r\n";
    for (int i = 0; i < 100000; ++i) {
        const QByteArray time = QDateTime(QDate(2026, 1, 6), QTime(9, 0), QTimeZone::UTC).addSecs(3600LL * (i + 1)).toString(u"yyyyMMdd'T'HHmmss'Z'"_s).toLatin1();
        overrides += "BEGIN:VEVENT\r\nUID:shared\r\nRECURRENCE-ID:" + time + "\r\nDTSTART:" + time + "\r\nSUMMARY:Moved\r\nEND:VEVENT\r\n";
    }
    overrides += "END:VCALENDAR\r\n";
    QTest::addRow("100,000 overrides of one UID")
        << u"overrides.ics"_s << bytes(overrides) << false
        << QStringList{u"Readable meeting"_s, u"Moved"_s, limitPrefix + u"nombre maximal d'occurrences d'un même événement atteint (1000)"_s}
        << Pairs{{u"Title"_s, u"Readable meeting"_s}};

    // One card of 400,000 properties.
    QByteArray card = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Readable Person\r\nN:Person;Readable;;;\r\n";
    for (int i = 0; i < 400000; ++i) {
        card += "EMAIL:p" + QByteArray::number(i) + "@example.org\r\n";
    }
    card += "END:VCARD\r\n";
    QTest::addRow("vCard of 400,000 properties")
        << u"card.vcf"_s << bytes(card) << false
        << QStringList{u"Readable Person"_s, u"p0@example.org"_s, limitPrefix + u"nombre maximal de propriétés d'un contact atteint (5000)"_s}
        << Pairs{{u"Title"_s, u"Readable Person"_s}};

    // A title, then 40 compressed comments of 7.9 MB each: about 10 KB apiece in the file.
    QList<QByteArray> chunks{pngChunk("tEXt", QByteArray("Title\0Readable title", 20))};
    const QByteArray comment = QByteArray("Comment\0\0", 9) + deflated(QByteArray(7900 * 1000, 'c'));
    for (int i = 0; i < 40; ++i) {
        chunks << pngChunk("zTXt", comment);
    }
    QTest::addRow("PNG of 40 zTXt chunks of 7.9 MB") << u"comments.png"_s << bytes(png(chunks)) << false << QStringList{}
                                                      << Pairs{{u"Title"_s, u"Readable title"_s}, {u"Width"_s, u"1"_s}};

    // A logical screen of 65535 × 65535 pixels and one transparent pixel in it.
    const QByteArray gif = "GIF89a" + littleEndian(0xffff, 2) + littleEndian(0xffff, 2)
        + QByteArray::fromHex("800000000000ffffff21f904010000002c00000000010001000002024401003b");
    QTest::addRow("GIF of 65535 × 65535") << u"wide.gif"_s << bytes(gif) << true << QStringList{}
                                          << Pairs{{u"Width"_s, u"65535"_s}, {u"Height"_s, u"65535"_s}};

    // The English scan, then twenty blank pages of 64 megapixels each.
    const QImage scan = QImage(fixture(u"ocr/page-en.png"_s)).convertToFormat(QImage::Format_Grayscale8);
    QByteArray scanPixels;
    for (int y = 0; y < scan.height(); ++y) {
        scanPixels += QByteArrayView(scan.constScanLine(y), scan.width());
    }
    QList<TiffPage> pages{tiffPage(scan.width(), scan.height(), scanPixels)};
    const TiffPage blank = tiffPage(8000, 8000, QByteArray(8000 * 8000, char(255)));
    for (int i = 0; i < 20; ++i) {
        pages.append(blank);
    }
    QTest::addRow("TIFF of twenty 64-megapixel pages")
        << u"pages.tiff"_s << tiff(pages) << true
        << QStringList{u"lexical scope"_s, limitPrefix + u"nombre maximal de pixels reconnus atteint (100 millions)"_s}
        << Pairs{{u"Width"_s, QString::number(scan.width())}};
}

void TestHostileFormats::answered()
{
    QFETCH(QString, fileName);
    QFETCH(Maker, make);
    QFETCH(bool, ocr);
    QFETCH(QStringList, words);
    QFETCH(Pairs, properties);

    QTemporaryDir folder(m_files.filePath(u"crafted-XXXXXX"_s));
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(fileName);
    QVERIFY(make(path));

    QElapsedTimer timer;
    timer.start();
    const ExtractingResult result = (ocr ? m_recognizing : m_extractor)->extractFromFile(path, true);
    qInfo("%s: %lld ms", qPrintable(fileName), timer.elapsed());
    folder.remove();
    QVERIFY2(result.success, qPrintable(result.error));
    const QString stored = storedText(result);
    qsizetype from = 0;
    for (const QString &word : std::as_const(words)) {
        const qsizetype at = stored.indexOf(word, from);
        QVERIFY2(at >= 0, qPrintable(u"\"%1\" missing or out of order in:\n%2"_s.arg(word, stored.left(4000))));
        from = at + word.size();
    }
    // A limit line is the text's last line.
    if (!words.isEmpty() && words.constLast().startsWith(limitPrefix)) {
        QCOMPARE(stored.trimmed().section(u'\n', -1), words.constLast());
    }
    for (const auto &pair : std::as_const(properties)) {
        QVERIFY2(result.properties.contains(pair), qPrintable(u"%1 = %2 not in:\n%3"_s.arg(pair.first, pair.second, stored.left(4000))));
    }
    for (const auto &[name, value] : std::as_const(result.properties)) {
        QVERIFY2(value.size() <= 4096, qPrintable(name));
    }
}

QTEST_GUILESS_MAIN(TestHostileFormats)
#include "tst_hostileformats.moc"
