// SPDX-License-Identifier: GPL-3.0-or-later
//
// The frames between the service and its extractor worker: what one side
// writes the other reads back unchanged, and a damaged frame is refused
// rather than half read.

#include "ExtractorChannel.h"

#include <QTest>

using namespace Qt::StringLiterals;
using namespace ExtractorChannel;

using Pairs = QList<std::pair<QString, QString>>;

namespace
{
// The first four bytes of a frame hold the payload's length, which payloadLength() reads;
// readReply() and readRequest() take only what follows them.
QByteArray payloadOf(const QByteArray &frame)
{
    return frame.mid(4);
}

// Values that a careless encoding would change: accents, a placeholder, quotes, a backslash, a
// repeated property name, an empty value and an empty name. The accents are in the text alone, so
// damagedReply_data() can find its place in the text by searching for one.
ExtractingResult sampleResult()
{
    ExtractingResult result;
    result.success = true;
    result.mimeType = u"application/pdf"_s;
    // The NUL is followed by more text, so that a reader stopping at the first NUL would lose "
    // end" and fail the comparison.
    result.text = u"Les élèves étudient la forêt.\n%1 \"quoted\" \\ and a NUL: "_s + QChar(0) + u" end"_s;
    result.properties = {{u"Title"_s, u"Annual Orchard Census"_s}, {u"Title"_s, QString()}, {QString(), u"x"_s}};
    return result;
}
} // namespace

// Qt Test pairs the slots by name: it calls a slot ending in _data first, then the slot without
// that ending once for each row. Renaming one of the two means renaming the other.
class TestExtractorChannel : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void requestRoundTrip_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("metadata");
        QTest::addColumn<QString>("directory");
        QTest::addColumn<QString>("dateLocale");

        QTest::addRow("temporary copy") << u"/tmp/quorlex-AbCdEf/quorlex.$$$"_s << true << u"/tmp/quorlex-AbCdEf"_s
                                        << u"fr_FR"_s;
        // No metadata, directory or locale: empty strings must travel too, without shifting the
        // fields around them.
        QTest::addRow("caller's own file") << u"/home/ann/Relevé d'été.pdf"_s << false << QString() << QString();
    }

    void requestRoundTrip()
    {
        QFETCH(QString, path);
        QFETCH(bool, metadata);
        QFETCH(QString, directory);
        QFETCH(QString, dateLocale);

        const QByteArray frame = requestFrame({path, metadata, directory, dateLocale});
        // The length counts the payload only, not its own four bytes: a frame of 100 bytes
        // announces 96.
        QCOMPARE(payloadLength(frame.constData()), std::optional<quint32>(quint32(frame.size() - 4)));
        const std::optional<Request> request = readRequest(payloadOf(frame));
        QVERIFY(request.has_value());
        QCOMPARE(request->path, path);
        QCOMPARE(request->metadata, metadata);
        QCOMPARE(request->temporaryDirectory, directory);
        QCOMPARE(request->dateLocale, dateLocale);
    }

    void replyRoundTrip()
    {
        const ExtractingResult sent = sampleResult();
        const std::optional<Reply> reply = readReply(payloadOf(resultFrame(sent)));
        QVERIFY(reply.has_value());
        QCOMPARE(reply->kind, ReplyKind::Result);
        QCOMPARE(reply->result.success, sent.success);
        QCOMPARE(reply->result.error, sent.error);
        QCOMPARE(reply->result.mimeType, sent.mimeType);
        // The text comes in UTF-8, byte for byte as it is stored.
        QVERIFY(reply->result.text.isNull());
        QCOMPARE(reply->result.utf8Text, sent.text.toUtf8());
        // Decoded again, the text must equal the original, which also covers the NUL in its
        // middle.
        QCOMPARE(QString::fromUtf8(reply->result.utf8Text), sent.text);
        QCOMPARE(reply->result.properties, sent.properties);

        const std::optional<Reply> detected = readReply(payloadOf(typeDetectedFrame(u"image/png"_s)));
        QVERIFY(detected.has_value());
        QCOMPARE(detected->kind, ReplyKind::TypeDetected);
        // The detected type uses the same field as a full result, with the kind telling the two
        // apart.
        QCOMPARE(detected->result.mimeType, u"image/png"_s);

        const std::optional<Reply> memory = readReply(payloadOf(outOfMemoryFrame()));
        QVERIFY(memory.has_value());
        QCOMPARE(memory->kind, ReplyKind::OutOfMemory);

        // What a job hands over before its answer: text in UTF-8, one property at a time.
        const QByteArray utf8 = u"Les élèves étudient la forêt en été."_s.toUtf8();
        const std::optional<Reply> piece = readReply(payloadOf(textPieceFrame(utf8)));
        QVERIFY(piece.has_value());
        QCOMPARE(piece->kind, ReplyKind::TextPiece);
        QCOMPARE(piece->result.utf8Text, utf8);
        const std::optional<Reply> property = readReply(payloadOf(propertyPieceFrame(u"Title"_s, u"Relevé du verger"_s)));
        QVERIFY(property.has_value());
        QCOMPARE(property->kind, ReplyKind::PropertyPiece);
        // The extra parentheses keep the commas of the type and of the braces from splitting the
        // macro's arguments.
        QCOMPARE(property->result.properties, (QList<std::pair<QString, QString>>{{u"Title"_s, u"Relevé du verger"_s}}));
    }

    // Each row but the first two alters a valid payload. The copies share their data until written
    // to, so changing one leaves the good payload as it was.
    void damagedReply_data()
    {
        QTest::addColumn<QByteArray>("payload");

        const QByteArray good = payloadOf(resultFrame(sampleResult()));
        QTest::addRow("empty") << QByteArray();
        QTest::addRow("unknown kind") << QByteArray(1, char(7));
        QTest::addRow("cut in the text") << good.left(good.size() / 2);
        QTest::addRow("cut in the last pair") << good.chopped(3);
        QTest::addRow("trailing bytes") << good + QByteArray("\0\0", 2);
        QTest::addRow("trailing bytes after a type") << payloadOf(typeDetectedFrame(u"text/plain"_s)) + 'x';
        // A pair count that the bytes left cannot hold must not reserve memory for it.
        QByteArray lying = payloadOf(resultFrame(ExtractingResult{}));
        // With no properties, the payload ends in its four-byte pair count. The count put in its
        // place is 0x7fffffff, or 2,147,483,647 pairs with no byte left to hold them.
        lying.chop(4);
        lying += QByteArray("\x7f\xff\xff\xff", 4);
        QTest::addRow("pair count beyond the payload") << lying;
        // Stored as it comes, the text must be UTF-8: a lead byte no character starts with.
        QByteArray notUtf8 = good;
        const qsizetype accent = notUtf8.indexOf("\xc3\xa9");
        // Not found would be -1, and the writes below would then fall outside the array.
        QVERIFY(accent > 0);
        notUtf8[accent] = '\xff';
        QTest::addRow("text not UTF-8") << notUtf8;
        QByteArray cutCharacter = good;
        // 0xC3 announces a second byte between 0x80 and 0xBF, and 'e' is 0x65. The size stays the
        // same, so the lengths still agree and only a check of the characters can refuse this.
        cutCharacter[accent + 1] = 'e';
        QTest::addRow("text with a character cut") << cutCharacter;
        // Each piece is whole characters of UTF-8, and says something.
        QTest::addRow("empty text piece") << payloadOf(textPieceFrame({}));
        const QByteArray accented = payloadOf(textPieceFrame("\xc3\xa9t\xc3\xa9"));
        // The text loses the second byte of its last character and ends in a lone 0xC3.
        QTest::addRow("text piece with a character cut") << accented.chopped(1);
        QTest::addRow("text piece longer than said") << accented + 'x';
        QTest::addRow("property piece without its value") << payloadOf(propertyPieceFrame(u"Title"_s, u"v"_s)).chopped(6);
    }

    // Only the refusal is visible here, not its cause: a row that breaks two rules at once would
    // pass with either check gone.
    void damagedReply()
    {
        QFETCH(QByteArray, payload);
        QVERIFY(!readReply(payload).has_value());
    }

    // One byte too few and one too many: a request must fill its payload exactly.
    void damagedRequest_data()
    {
        QTest::addColumn<QByteArray>("payload");

        const QByteArray good = payloadOf(requestFrame({u"/tmp/a/b"_s, true, u"/tmp/a"_s, u"en_US"_s}));
        QTest::addRow("empty") << QByteArray();
        QTest::addRow("cut") << good.chopped(1);
        QTest::addRow("trailing bytes") << good + 'x';
    }

    void damagedRequest()
    {
        QFETCH(QByteArray, payload);
        QVERIFY(!readRequest(payload).has_value());
    }

    // The four bytes are read with the highest first: 0x40000000 is 1,073,741,824, the largest
    // length accepted.
    void lengthCap_data()
    {
        QTest::addColumn<QByteArray>("prefix");
        QTest::addColumn<bool>("accepted");

        // The explicit size is needed, as a literal starting with NUL would otherwise give an
        // empty array. A zero length passes here, while readReply() and readRequest() refuse the
        // empty payload it announces.
        QTest::addRow("zero") << QByteArray("\0\0\0\0", 4) << true;
        QTest::addRow("1 GiB exactly") << QByteArray("\x40\0\0\0", 4) << true;
        QTest::addRow("1 GiB and a byte") << QByteArray("\x40\0\0\x01", 4) << false;
        // Read as a signed number this would be -1 and slip under the cap.
        QTest::addRow("all ones") << QByteArray("\xff\xff\xff\xff", 4) << false;
    }

    // No payload follows the prefix: the length is judged from the four bytes alone.
    void lengthCap()
    {
        QFETCH(QByteArray, prefix);
        QFETCH(bool, accepted);
        QCOMPARE(payloadLength(prefix.constData()).has_value(), accepted);
    }
};

QTEST_GUILESS_MAIN(TestExtractorChannel)
#include "tst_extractorchannel.moc"
