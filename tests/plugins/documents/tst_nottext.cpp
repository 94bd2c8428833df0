// SPDX-License-Identifier: GPL-3.0-or-later
#include "DocumentTest.h"

#include <ContentType.h>

#include <StoredNotices.h>

using namespace Qt::StringLiterals;
using namespace DocumentTest;

// Tests that bytes which are not text are refused even when their file name claims text. notText()
// sends such content through a TextExtractor and expects a failure with a precise type and
// message; sample() calls ContentType::looksLikeText() directly to pin down where the line runs.
class TestNotText : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void notText_data();
    void notText();
    void sample_data();
    void sample();
};

void TestNotText::initTestCase()
{
    qputenv("QUORLEX_EXTRACTOR", QUORLEX_EXTRACTOR_WORKER);
}

void TestNotText::notText_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("mimeType");

    const QByteArray random = contents(QStringLiteral(QUORLEX_EXTRACTOR_DATA "/random.bin"));
    QTest::addRow("random bytes named .txt") << random << u"notes.txt"_s << u"application/octet-stream"_s;
    QTest::addRow("random bytes named .csv") << random << u"figures.csv"_s << u"application/octet-stream"_s;
    // Text at the start, where the type database looks, and a NUL byte later.
    QByteArray textThenNul = QByteArray("Plain words for a start.\n").repeated(100) + QByteArray(1, '\0') + "more";
    // The NUL byte comes after 100 lines of 25 bytes, at offset 2500.
    QTest::addRow("text, then a NUL byte") << textThenNul << u"notes.txt"_s << u"application/octet-stream"_s;
    QByteArray controls;
    // The control bytes cycle through 1 to 8, stopping short of tab (9). They make up 2,000 of the
    // 6,000 bytes.
    for (int i = 0; i < 2000; ++i) {
        controls += char(1 + i % 8);
        controls += "ab";
    }
    QTest::addRow("mostly control bytes") << controls << u"log.txt"_s << u"application/octet-stream"_s;
}

void TestNotText::notText()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, fileName);
    QFETCH(QString, mimeType);

    TextExtractor extractor;
    const ExtractingResult result = extractor.extractFromBuffer(content, fileName, true);
    QVERIFY(!result.success);
    QCOMPARE(result.mimeType, mimeType);
    // Even a refusal reports the detected type, and the message is built from that same type.
    QCOMPARE(result.error, StoredNotices::noExtractor(mimeType));
    QCOMPARE(result.text, QString());
}

void TestNotText::sample_data()
{
    QTest::addColumn<QByteArray>("sample");
    QTest::addColumn<bool>("text");

    // Five of these 27 bytes lie below 0x20, a greater share than in the rejected row of one in
    // ten, so tabs, line ends and the like can't all weigh as control bytes.
    QTest::addRow("UTF-8 with tabs and line ends") << QByteArray("Été\tforêt\r\nline\fpage\x1b[0m") << true;
    // The explicit length keeps the NUL bytes, at which a plain literal would end. They are
    // legitimate here because of the byte order mark, unlike the one two rows down.
    QTest::addRow("UTF-16 with its byte order mark") << QByteArray("\xFF\xFEh\0i\0", 6) << true;
    QTest::addRow("windows-1252") << QByteArray("caf\xE9 \x93quoted\x94") << true;
    QTest::addRow("a NUL byte") << QByteArray("text\0text", 9) << false;
    QTest::addRow("one control byte in ten") << QByteArray("abcdefghi\x01").repeated(10) << false;
    // One byte in 37, about 2.7 percent, is tolerated, whereas the 10 percent of the row above is
    // not.
    QTest::addRow("one control byte in forty") << (QByteArray("abcdefghi").repeated(4) + "\x02").repeated(10) << true;
    QTest::addRow("empty") << QByteArray() << true;
}

void TestNotText::sample()
{
    QFETCH(QByteArray, sample);
    QFETCH(bool, text);
    QCOMPARE(ContentType::looksLikeText(sample), text);
}

QTEST_GUILESS_MAIN(TestNotText)
#include "tst_nottext.moc"
