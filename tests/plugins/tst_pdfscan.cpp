// SPDX-License-Identifier: GPL-3.0-or-later
//
// The PDF plugin's reading of a file's own structure, on files made here:
// the object counts it declares, the files embedded in it (named, decoded
// through their filters, stopped where their data breaks off), and inputs
// whose nesting or strings never end.
#include <PdfScan.h>

#include <QTest>

#include <zlib.h>

using namespace Qt::StringLiterals;

namespace
{
// Packs data in zlib format, header and checksum included, which is what /FlateDecode streams
// hold.
QByteArray deflate(const QByteArray &data)
{
    // The largest size the packed data can take, so compress2 has enough room. The call then
    // overwrites size with the length it really used, and the buffer is cut to that.
    uLongf size = compressBound(uLong(data.size()));
    QByteArray out(qsizetype(size), Qt::Uninitialized);
    compress2(reinterpret_cast<Bytef *>(out.data()), &size, reinterpret_cast<const Bytef *>(data.constData()), uLong(data.size()), 9);
    out.resize(qsizetype(size));
    return out;
}

// Groups of four bytes as five digits, the last group short, and the end mark.
QByteArray ascii85(const QByteArray &data)
{
    QByteArray out;
    for (qsizetype at = 0; at < data.size(); at += 4) {
        // The last group may hold one to three bytes. The 40 bytes of the text above the tests
        // make ten full groups, or 50 digits.
        const qsizetype length = std::min<qsizetype>(4, data.size() - at);
        quint32 value = 0;
        for (qsizetype i = 0; i < 4; ++i) {
            // The first byte is the most significant, and the places missing from a short group
            // count as zero.
            value = value << 8 | (i < length ? uchar(data.at(at + i)) : 0);
        }
        char digits[5];
        // The division yields the lowest digit first, so the digits are filled in from the back.
        for (int i = 4; i >= 0; --i) {
            digits[i] = char('!' + value % 85);
            value /= 85;
        }
        // A group of n bytes needs n + 1 digits. The single byte "A" becomes 65 << 24 =
        // 1090519040, whose first two digits are 20 and 75, written as "5l".
        out.append(digits, length + 1);
    }
    return out + "~>";
}

// The generation is fixed at 0, which matches the "N 0 R" references in the rows.
QByteArray object(int number, const QByteArray &body)
{
    return QByteArray::number(number) + " 0 obj\n" + body + "\nendobj\n";
}

// data must already be encoded the way the dictionary's /Filter says: /Length counts the bytes as
// stored, and the line break before endstream is not among them.
QByteArray stream(const QByteArray &dictionary, const QByteArray &data)
{
    return "<< " + dictionary + " /Length " + QByteArray::number(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

// Takes object number 1, so the rows number their own objects from 2 on. The catalog points at
// object 2, which many rows leave out or fill with something else.
const QByteArray head = "%PDF-1.7\n" + object(1, "<< /Type /Catalog /Pages 2 0 R >>");
const QByteArray text = "Quarterly invoice of the harbour pilots\n";

// Two lists in step: index i in both belongs to the embedded file at index i of the scanned
// structure.
struct Decoded {
    QList<QByteArray> data;
    QList<bool> complete;
};

// Decodes the embedded files from the same bytes that were scanned; the structure is of use just
// together with that file.
Decoded decodeAll(const QByteArray &file, const PdfScan::Structure &structure)
{
    Decoded decoded;
    for (const PdfScan::EmbeddedFile &embedded : structure.embedded) {
        QByteArray data;
        // The contents may come in several pieces, so they are appended. data is complete once
        // decode() has returned, and is stored after that, even when the result is false.
        decoded.complete << PdfScan::decode(file, embedded, [&data](const char *piece, qsizetype size) {
            data.append(piece, size);
            return true;
        });
        decoded.data << data;
    }
    return decoded;
}
} // namespace

// The slots share no state: each row builds a whole file in memory, and each test scans it afresh.
class TestPdfScan : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void declaredObjects_data();
    void declaredObjects();
    void embedded_data();
    void embedded();
    void endless_data();
    void endless();
    void drawing_data();
    void drawing();
};

// Most counts here are far larger than what the file holds: the number wanted is the one declared,
// not the number of objects present.
void TestPdfScan::declaredObjects_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<qint64>("declared");

    QTest::addRow("trailer") << head + "trailer\n<< /Size 10000000 /Root 1 0 R >>\n" << qint64(10000000);
    // Neither the last nor the sum but the largest counts: 3 and 70 give 70.
    QTest::addRow("largest of two trailers") << head + "trailer\n<< /Size 3 >>\ntrailer << /Size 70 >>\n" << qint64(70);
    // The count stands in the dictionary of a stream here, with no trailer keyword. With widths 1,
    // 2 and 1 an entry takes four bytes, so the data holds two entries against five million
    // declared.
    QTest::addRow("cross-reference stream")
        << head + object(2, stream("/Type /XRef /Size 5000000 /W [1 2 1]", QByteArray(8, '\0'))) << qint64(5000000);
    // A section gives its first number and its count, and reaches as far as their sum: 0 + 2 = 2
    // for the first, 900 + 3000000 = 3000900 for the second, which is the larger.
    QTest::addRow("cross-reference sections")
        << head + "xref\n0 2\n0000000000 65535 f \n0000000009 00000 n \n900 3000000\n" << qint64(3000900);
    // The count does not fit in 32 bits and must come through whole, although a single entry
    // follows it.
    QTest::addRow("section count past the file") << head + "xref\n0 99999999999\n0000000000 65535 f \n" << qint64(99999999999);
    QTest::addRow("none") << head << qint64(0);
}

void TestPdfScan::declaredObjects()
{
    QFETCH(QByteArray, file);
    QFETCH(qint64, declared);
    QCOMPARE(PdfScan::scan(file).declaredObjects, declared);
}

// names, contents and complete hold one element for each file expected, in the order the scan
// lists them.
void TestPdfScan::embedded_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QList<QByteArray>>("contents");
    // Decoded to the end its encoding gives.
    QTest::addColumn<QList<bool>>("complete");

    // Object 3 names the file and points at object 4; the rows that use it add their own object 4
    // with the data.
    const QByteArray spec = object(3, "<< /Type /Filespec /F (invoice.txt) /EF << /F 4 0 R >> >>");
    QTest::addRow("deflated, named by /F")
        << head + spec + object(4, stream("/Type /EmbeddedFile /Filter /FlateDecode", deflate(text))) << QStringList{u"invoice.txt"_s}
        << QList<QByteArray>{text} << QList<bool>{true};
    // Filters are undone in the order they are listed, hex first and then two rounds of inflating,
    // so the data is built the other way round: deflated twice, then written as hex with its end
    // mark ">".
    QTest::addRow("two layers and hex")
        << head + spec + object(4, stream("/Filter [/ASCIIHexDecode /FlateDecode /FlateDecode]", deflate(deflate(text)).toHex() + ">"))
        << QStringList{u"invoice.txt"_s} << QList<QByteArray>{text} << QList<bool>{true};
    // Uses the short filter name /A85, given as a single name and not as an array.
    QTest::addRow("ASCII85") << head + spec + object(4, stream("/Filter /A85", ascii85(text))) << QStringList{u"invoice.txt"_s}
                             << QList<QByteArray>{text} << QList<bool>{true};
    // The specification inside a compressed object stream, its name in UTF-16 with a byte order mark.
    const QByteArray member = "<< /Type /Filespec /UF <FEFF00E900740061007400200064006500730020006C0069006500750078002E007400780074> /EF << /F 4 0 R >> >>";
    // An object stream opens with pairs of object number and offset. "3 0 " says that object 3
    // starts at offset 0 of the body, and its four characters are why /First is 4 below.
    const QByteArray objects = "3 0 " + member;
    QTest::addRow("named in an object stream")
        << head + object(5, stream("/Type /ObjStm /N 1 /First 4 /Filter /FlateDecode", deflate(objects)))
               + object(4, stream("/Type /EmbeddedFile", text))
        << QStringList{u"état des lieux.txt"_s} << QList<QByteArray>{text} << QList<bool>{true};
    // A fuzzer's finding: zlib's state was kept when the data broke off.
    const QByteArray cut = deflate(text.repeated(200)).left(40);
    // 40 bytes of the packed form of 200 copies. How much comes out before the break is left open;
    // the row asks that it begin with the first ten characters, "Quarterly ", and that decoding
    // report itself incomplete.
    QTest::addRow("deflate broken off") << head + spec + object(4, stream("/Filter /FlateDecode", cut)) << QStringList{u"invoice.txt"_s}
                                        << QList<QByteArray>{text.left(10)} << QList<bool>{false};
    // No specification points at the stream, so its /Type is what gives it away, and the name
    // stays empty.
    QTest::addRow("unnamed, found by its type") << head + object(4, stream("/Type /EmbeddedFile", text)) << QStringList{QString()}
                                                << QList<QByteArray>{text} << QList<bool>{true};
    // The file is still listed under its name; it is decode() that returns false, though the
    // stream itself is ordinary deflate.
    QTest::addRow("predictor: not ours to decode")
        << head + spec + object(4, stream("/Filter /FlateDecode /DecodeParms << /Predictor 12 >>", deflate(text)))
        << QStringList{u"invoice.txt"_s} << QList<QByteArray>{QByteArray()} << QList<bool>{false};
    // The stream has no filter and could be copied as it stands. The /Encrypt entry in the
    // trailer, which comes after it in the file, is what makes decode() refuse.
    QTest::addRow("encrypted document: not ours to decode")
        << head + spec + object(4, stream("/Type /EmbeddedFile", text)) + "trailer\n<< /Size 5 /Encrypt 9 0 R >>\n"
        << QStringList{u"invoice.txt"_s} << QList<QByteArray>{QByteArray()} << QList<bool>{false};
    // The list goes by stream, not by specification: object 4 appears once, under the name from
    // the first specification.
    QTest::addRow("two specifications, one stream")
        << head + spec + object(6, "<< /Type /Filespec /F (copy.txt) /EF << /F 4 0 R >> >>") + object(4, stream("/Type /EmbeddedFile", text))
        << QStringList{u"invoice.txt"_s} << QList<QByteArray>{text} << QList<bool>{true};
}

// Checks what the scan lists, then what decoding yields for it.
void TestPdfScan::embedded()
{
    QFETCH(QByteArray, file);
    QFETCH(QStringList, names);
    QFETCH(QList<QByteArray>, contents);
    QFETCH(QList<bool>, complete);

    const PdfScan::Structure structure = PdfScan::scan(file);
    QStringList found;
    for (const PdfScan::EmbeddedFile &embedded : structure.embedded) {
        found << embedded.name;
    }
    QCOMPARE(found, names);
    const Decoded decoded = decodeAll(file, structure);
    // Comparing the lists also compares their lengths. A mismatch ends the test here, which keeps
    // the indexes in the loop below within range.
    QCOMPARE(decoded.complete, complete);
    for (qsizetype i = 0; i < contents.size(); ++i) {
        // Broken off: what came before the break, and nothing made up.
        QVERIFY2(decoded.data.at(i).startsWith(contents.at(i)), decoded.data.at(i).constData());
        // A complete file must match exactly; for an incomplete one the prefix above is as much as
        // can be asked.
        if (complete.at(i)) {
            QCOMPARE(decoded.data.at(i), contents.at(i));
        }
    }
}

// Each row repeats one construct a million times. A scan that called itself once per level would
// run out of stack on the nested ones.
void TestPdfScan::endless_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QStringList>("names");

    // A well-formed specification and its stream. Where they follow the broken object, finding
    // after.txt shows that the scan picked up again at the next object.
    const QByteArray tail = object(3, "<< /F (after.txt) /EF << /F 4 0 R >> >>") + object(4, stream("/Type /EmbeddedFile", text));
    QTest::addRow("arrays a million deep") << head + "2 0 obj\n" + QByteArray(1000000, '[') + "\nendobj\n" + tail << QStringList{u"after.txt"_s};
    // The nesting is in the values here, each /A holding the next dictionary; the row after it
    // opens a dictionary where a key should stand.
    QTest::addRow("dictionaries a million deep") << head + "2 0 obj\n" + QByteArrayLiteral("<< /A ").repeated(1000000) + "\nendobj\n" + tail
                                                 << QStringList{u"after.txt"_s};
    QTest::addRow("keys a million deep") << head + "2 0 obj\n" + QByteArrayLiteral("<< ").repeated(1000000) + "\nendobj\n" + tail
                                         << QStringList{u"after.txt"_s};
    // A string that never closes runs to the end of the file: what follows is inside it.
    QTest::addRow("string never closed") << head + tail + "2 0 obj\n" + QByteArray(1000000, '(') << QStringList{u"after.txt"_s};
    // Nothing is nested here: the load is the sheer number of objects, about 17 MB of them,
    // sharing the number 7.
    QTest::addRow("a million objects") << head + QByteArrayLiteral("7 0 obj 1 endobj\n").repeated(1000000) + tail << QStringList{u"after.txt"_s};
}

// Reaching the comparison is half the test, since the scan must first return. The contents are not
// decoded.
void TestPdfScan::endless()
{
    QFETCH(QByteArray, file);
    QFETCH(QStringList, names);
    const PdfScan::Structure structure = PdfScan::scan(file);
    QStringList found;
    for (const PdfScan::EmbeddedFile &embedded : structure.embedded) {
        found << embedded.name;
    }
    QCOMPARE(found, names);
}

// The question for each file is whether the work of drawing it can be shown to stay within limits.
// What cannot be followed or decoded counts as not bounded, so false covers both too much and
// unknown.
void TestPdfScan::drawing_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("bounded");

    // Hides the text of the enclosing namespace. These are 46 bytes of page operators, the unit
    // for the sizes in the rows below.
    const QByteArray text = "BT /F1 12 Tf 72 700 Td (A line of text) Tj ET\n";
    // Draws objects 3 and 4, so a row using it must define both. Otherwise the missing contents
    // could decide the verdict in place of what the row is about.
    const QByteArray page = object(2, "<< /Type /Page /Contents [3 0 R 4 0 R] >>");
    QTest::addRow("text page in two streams") << head + page + object(3, stream("/Filter /FlateDecode", deflate(text)))
                                                        + object(4, stream("", text))
                                              << true;
    // Ten widgets share one appearance of 46 bytes, 460 in all. Nothing in the page points at
    // object 20, which holds them.
    QTest::addRow("a few annotations with appearances")
        << head + page + object(3, stream("", text)) + object(4, stream("", text))
               + object(20, "[" + QByteArrayLiteral("<< /Subtype /Widget /AP << /N 4 0 R >> >>\n").repeated(10) + "]")
        << true;
    // An image may use a codec such as /DCTDecode without spoiling the verdict; compare the rows
    // below where a page's own contents use one.
    QTest::addRow("form drawn a few times")
        << head + page + object(3, stream("", "/X Do /X Do /Im1 Do")) + object(4, stream("", text))
               + object(5, stream("/Subtype /Form /BBox [0 0 10 10]", text)) + object(6, stream("/Subtype /Image /Filter /DCTDecode", "jpeg"))
        << true;
    // Object 5 draws /Y but has no resources to say what that is, so the cost cannot be known.
    QTest::addRow("form that draws a form") << head + page + object(3, stream("", "/X Do")) + object(4, stream("", text))
                                                   + object(5, stream("/Subtype /Form", "/Y Do"))
                                            << false;
    // Here the names can be followed, in one case through references: object 6 has its resources
    // in object 7, whose /XObject is object 8, which names object 9. The chain ends, and the text
    // is drawn twice.
    QTest::addRow("forms that draw forms they name")
        << head + page + object(3, stream("", "/X Do")) + object(4, stream("", text))
               + object(5, stream("/Subtype /Form /Resources << /XObject << /Y 6 0 R >> >>", "/Y Do /Y Do"))
               + object(6, stream("/Subtype /Form /Resources 7 0 R", "/Z Do")) + object(7, "<< /XObject 8 0 R >>")
               + object(8, "<< /Z 9 0 R >>") + object(9, stream("/Subtype /Form", text))
        << true;
    // Each level names an image of its own and draws the next through its caller's resources.
    QByteArray tree = head + page + object(3, stream("", "/F0 Do")) + object(4, stream("", text));
    // Collects the entries "/F0 10 0 R" to "/F31 41 0 R" for the page's resources, since the forms
    // themselves name nothing but /Im.
    QByteArray names;
    for (int level = 0; level < 32; ++level) {
        names += "/F" + QByteArray::number(level) + " " + QByteArray::number(10 + level) + " 0 R ";
        tree += object(10 + level, stream("/Subtype /Form /Resources << /XObject << /Im 50 0 R >> >>",
                                         "/F" + QByteArray::number(level + 1) + " Do /F" + QByteArray::number(level + 1) + " Do"));
    }
    // 32 levels that each draw the next twice, numbered from the root down and from the leaf up:
    // weighed in whatever order the forms come, a form weighed already counts for each form that draws it.
    for (const bool reversed : {false, true}) {
        // Level 0 is object 10 and level 31 object 41, or the reverse; both ways use the numbers
        // 10 to 41.
        const auto numberOf = [reversed](int level) {
            return QByteArray::number(reversed ? 41 - level : 10 + level);
        };
        QByteArray named = head + object(2, "<< /Type /Page /Contents [3 0 R 4 0 R] /Resources << /XObject << /X " + numberOf(0)
                                             + " 0 R >> >> >>")
            + object(3, stream("", "/X Do")) + object(4, stream("", text));
        for (int level = 0; level < 32; ++level) {
            // The name /X means a different object at each level, so it has to be looked up in the
            // form that draws it. The draws double from level to level: the leaf is drawn 2^31
            // times, and its 46 bytes come to about 99 GB from a file of a few kilobytes.
            named += object(numberOf(level).toInt(), level == 31 ? stream("/Subtype /Form", text)
                                                                 : stream("/Subtype /Form /Resources << /XObject << /X " + numberOf(level + 1)
                                                                              + " 0 R >> >>",
                                                                          "/X Do /X Do"));
        }
        QTest::addRow("tree of forms, numbered %s", reversed ? "from the leaf" : "from the root") << named << false;
    }
    // Object 2 occurs twice in this file: first without resources, as part of tree, then again at
    // the end with the names the forms rely on.
    QTest::addRow("tree of forms through the caller's names") << tree + object(2, "<< /Type /Page /Contents [3 0 R 4 0 R] /Resources << /XObject << " + names + ">> >> >>") << false;
    // Objects 5 and 6 name each other, so following the draws would not end; the weighing has to
    // notice the circle.
    QTest::addRow("forms that draw each other")
        << head + page + object(3, stream("", "/X Do")) + object(4, stream("", text))
               + object(5, stream("/Subtype /Form /Resources << /XObject << /Y 6 0 R >> >>", "/Y Do"))
               + object(6, stream("/Subtype /Form /Resources << /XObject << /Y 5 0 R >> >>", "/Y Do"))
        << false;
    // The appearance unpacks to 46 × 20000 = 920,000 bytes, and a hundred widgets draw it: 92
    // million bytes from one small stream.
    QTest::addRow("one appearance drawn by many annotations")
        << head + page + object(3, stream("/Filter /FlateDecode", deflate(text.repeated(20000)))) + object(4, stream("", text))
               + object(20, "[" + QByteArrayLiteral("<< /Subtype /Widget /AP << /N 3 0 R >> >>\n").repeated(100) + "]")
        << false;
    // 5000 draws of 8192 bytes make about 41 million. The form holds nothing but spaces, so its
    // size counts and not what it paints.
    QTest::addRow("large form drawn many times")
        << head + page + object(3, stream("", QByteArrayLiteral("/X Do\n").repeated(5000))) + object(4, stream("", text))
               + object(5, stream("/Subtype /Form", QByteArray(8 * 1024, ' ')))
        << false;
    // A single stream that unpacks to 46 × 200000 = 9,200,000 bytes.
    QTest::addRow("stream past its bound") << head + page + object(3, stream("/Filter /FlateDecode", deflate(text.repeated(200000))))
                                                  + object(4, stream("", text))
                                           << false;
    // The division gives 159,565 whole copies, 7,339,990 bytes, just under 7 MiB. The page names
    // this stream three times, which makes about 22 million bytes.
    QTest::addRow("page past its bound in many streams")
        << head + object(2, "<< /Type /Page /Contents [3 0 R 3 0 R 3 0 R] >>")
               + object(3, stream("/Filter /FlateDecode", deflate(text.repeated(7 * 1024 * 1024 / text.size()))))
        << false;
    QTest::addRow("image codec on a drawing") << head + page + object(3, stream("/Filter /CCITTFaxDecode", "bits")) + object(4, stream("", text))
                                              << false;
    // Calling the stream an image does not excuse its codec once the page uses it as contents.
    QTest::addRow("page drawing an image's stream")
        << head + page + object(3, stream("/Subtype /Image /Filter /CCITTFaxDecode", "bits")) + object(4, stream("", text)) << false;
    QTest::addRow("filter not ours") << head + page + object(3, stream("/Filter /LZWDecode", "lzw")) + object(4, stream("", text)) << false;
    // Object 9 is not in the file: contents that cannot be found are not taken for empty ones.
    QTest::addRow("contents missing") << head + object(2, "<< /Type /Page /Contents 9 0 R >>") << false;
    // The page and its streams are small and unfiltered, so the /Encrypt entry is the one thing
    // that turns the verdict.
    QTest::addRow("encrypted") << head + page + object(3, stream("", text)) + object(4, stream("", text)) + "trailer << /Encrypt 7 0 R >>\n"
                               << false;
}

// The verdict is a single one for the whole file, so one drawing that cannot be bounded is enough
// to make it false.
void TestPdfScan::drawing()
{
    QFETCH(QByteArray, file);
    QFETCH(bool, bounded);
    QCOMPARE(PdfScan::scan(file).boundedDrawing, bounded);
}

QTEST_GUILESS_MAIN(TestPdfScan)
#include "tst_pdfscan.moc"
