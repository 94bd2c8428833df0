// SPDX-License-Identifier: GPL-3.0-or-later

#include <pgsql/StructuredArray.h>

#include <QTest>

#include <climits>

using namespace Qt::StringLiterals;

// Checks how a query result is held in memory, with no server involved. A Value pairs a column
// name with an optional string, where a missing string stands for SQL NULL; the first tests cover
// its conversion to a number, to limited text and to a description. The last two build a
// StructuredArray from column names and a flat list of cells, then look up values by column and
// row, inside and outside its bounds.
class TestStructuredArray : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void toLong_data();
    void toLong();
    void toStr_data();
    void toStr();
    void description_data();
    void description();
    void cells();
    void outsideTheResult_data();
    void outsideTheResult();
};

void TestStructuredArray::toLong_data()
{
    // QtTest requires the streamed type to match the column type exactly, hence the explicit
    // std::optional<QString> in each row.
    QTest::addColumn<std::optional<QString>>("cell");
    QTest::addColumn<int>("base");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<long>("value");

    QTest::addRow("zero") << std::optional<QString>(u"0"_s) << 10 << true << 0L;
    QTest::addRow("large object id") << std::optional<QString>(u"16385"_s) << 10 << true << 16385L;
    // This value and the 19-digit ones below need a 64-bit long, as on 64-bit Linux.
    QTest::addRow("above 32 bits") << std::optional<QString>(u"4294967295"_s) << 10 << true << 4294967295L;
    QTest::addRow("negative") << std::optional<QString>(u"-42"_s) << 10 << true << -42L;
    QTest::addRow("long max") << std::optional<QString>(u"9223372036854775807"_s) << 10 << true << LONG_MAX;
    // One more than LONG_MAX: the conversion must report failure and give 0, not wrap or clamp.
    QTest::addRow("overflow") << std::optional<QString>(u"9223372036854775808"_s) << 10 << false << 0L;
    // In base 16 "ff" is 15 * 16 + 15 = 255; the next row shows that the same text is rejected in
    // base 10.
    QTest::addRow("hexadecimal") << std::optional<QString>(u"ff"_s) << 16 << true << 255L;
    QTest::addRow("hex digits in base 10") << std::optional<QString>(u"ff"_s) << 10 << false << 0L;
    QTest::addRow("trailing garbage") << std::optional<QString>(u"12abc"_s) << 10 << false << 0L;
    QTest::addRow("decimal fraction") << std::optional<QString>(u"1.5"_s) << 10 << false << 0L;
    QTest::addRow("text") << std::optional<QString>(u"not a number"_s) << 10 << false << 0L;
    // This optional holds an empty string while the next one holds nothing. Both fail to convert,
    // though only the second is NULL.
    QTest::addRow("empty") << std::optional<QString>(QString()) << 10 << false << 0L;
    QTest::addRow("NULL") << std::optional<QString>() << 10 << false << 0L;
}

void TestStructuredArray::toLong()
{
    QFETCH(std::optional<QString>, cell);
    QFETCH(int, base);
    QFETCH(bool, ok);
    QFETCH(long, value);

    const Value v(u"c_content"_s, cell);
    // Starts as the opposite of the expected flag, so toLong() has to write it on success and on
    // failure alike; an untouched flag fails the comparison.
    bool converted = !ok;
    QCOMPARE(v.toLong(&converted, base), value);
    QCOMPARE(converted, ok);
    // Callers may pass no flag at all.
    QCOMPARE(v.toLong(nullptr, base), value);
}

void TestStructuredArray::toStr_data()
{
    QTest::addColumn<std::optional<QString>>("cell");
    // A limit of -1 means the whole text, while 0 is a real limit that leaves nothing.
    QTest::addColumn<int>("maxLength");
    QTest::addColumn<QString>("expected");

    QTest::addRow("whole") << std::optional<QString>(u"report.pdf"_s) << -1 << u"report.pdf"_s;
    // The first six characters of "report.pdf" are "report".
    QTest::addRow("limited") << std::optional<QString>(u"report.pdf"_s) << 6 << u"report"_s;
    QTest::addRow("limit above length") << std::optional<QString>(u"abc"_s) << 10 << u"abc"_s;
    QTest::addRow("limit zero") << std::optional<QString>(u"abc"_s) << 0 << QString();
    // The emoji takes two UTF-16 units, a surrogate pair, and both must come back.
    QTest::addRow("non-BMP kept whole") << std::optional<QString>(u"a\U0001F600b"_s) << -1 << u"a\U0001F600b"_s;
    QTest::addRow("NULL") << std::optional<QString>() << -1 << QString();
}

void TestStructuredArray::toStr()
{
    QFETCH(std::optional<QString>, cell);
    QFETCH(int, maxLength);
    QFETCH(QString, expected);

    const Value v(u"c_filename"_s, cell);
    QCOMPARE(v.toStr(maxLength), expected);
    // The text alone can't show this: a NULL cell and a limit of zero both give an empty string,
    // so only isNull() tells them apart.
    QCOMPARE(v.isNull(), !cell.has_value());
}

void TestStructuredArray::description_data()
{
    QTest::addColumn<std::optional<QString>>("cell");
    QTest::addColumn<QString>("expected");

    QTest::addRow("NULL") << std::optional<QString>() << u"c_content=NULL"_s;
    QTest::addRow("text") << std::optional<QString>(u"abc"_s) << u"c_content='abc'"_s;
    QTest::addRow("empty text is not NULL") << std::optional<QString>(u""_s) << u"c_content=''"_s;
    // The quotes carry the difference: a NULL cell prints as c_content=NULL, the four-letter text
    // as c_content='NULL'.
    QTest::addRow("the word NULL") << std::optional<QString>(u"NULL"_s) << u"c_content='NULL'"_s;
    QTest::addRow("line feeds kept") << std::optional<QString>(u"a\nb"_s) << u"c_content='a\nb'"_s;
}

void TestStructuredArray::description()
{
    QFETCH(std::optional<QString>, cell);
    QFETCH(QString, expected);

    const std::shared_ptr<Value> v = std::make_shared<Value>(u"c_content"_s, cell);
    QCOMPARE(v->description(), expected);
}

void TestStructuredArray::cells()
{
    // Two rows of two columns, row-major, with a NULL in the second row.
    const StructuredArray array({u"c_content"_s, u"c_filename"_s},
                                {u"1"_s, u"a.txt"_s, u"2"_s, std::nullopt});
    // The row count follows from the data: four cells over two columns make two rows.
    QCOMPARE(array.rowSize(), 2);
    QCOMPARE(array.columnSize(), 2);
    QCOMPARE(array.columns(), QStringList({u"c_content"_s, u"c_filename"_s}));
    QCOMPARE(array.at(0, 0)->toStr(-1), u"1"_s);
    // at() takes the column first, then the row. Column 1 of row 0 is flat position 0 * 2 + 1 = 1,
    // "a.txt"; column 0 of row 1 is position 2, "2".
    QCOMPARE(array.at(1, 0)->toStr(-1), u"a.txt"_s);
    QCOMPARE(array.at(0, 1)->toStr(-1), u"2"_s);
    // A NULL cell still yields a Value, which knows its column name; a null pointer is the answer
    // only for a position outside the result.
    QVERIFY(array.at(1, 1)->isNull());
    QCOMPARE(array.at(1, 1)->description(), u"c_filename=NULL"_s);
}

void TestStructuredArray::outsideTheResult_data()
{
    QTest::addColumn<int>("column");
    QTest::addColumn<int>("row");

    // Column 2 of row 0 would be flat position 2, an existing cell holding "3". The column must
    // therefore be checked against its own bound, not just the position against the number of
    // cells.
    QTest::addRow("column past the end") << 2 << 0;
    QTest::addRow("row past the end") << 0 << 2;
    QTest::addRow("negative column") << -1 << 0;
    QTest::addRow("negative row") << 0 << -1;
}

void TestStructuredArray::outsideTheResult()
{
    QFETCH(int, column);
    QFETCH(int, row);

    const StructuredArray array({u"a"_s, u"b"_s}, {u"1"_s, u"2"_s, u"3"_s, u"4"_s});
    QVERIFY(!array.at(column, row));
    // With no columns there is nothing to divide the cell count by, yet rowSize() must still give
    // 0.
    const StructuredArray empty({}, {});
    QCOMPARE(empty.rowSize(), 0);
    QVERIFY(!empty.at(0, 0));
}

QTEST_GUILESS_MAIN(TestStructuredArray)
#include "tst_structuredarray.moc"
