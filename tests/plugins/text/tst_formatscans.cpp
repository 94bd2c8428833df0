// SPDX-License-Identifier: GPL-3.0-or-later
// What the calendar and contact plugins hand their libraries, on crafted
// input where each case shows one rule: complete components only, open ones
// closed, and the bounds per UID and per card (small here, to be seen).
#include "CalendarScan.h"
#include "ContactScan.h"

#include <QTest>

// Feeds small crafted inputs straight to CalendarScan::complete() and ContactScan::bounded(), with
// no plugin or worker between. Each row gives the input, the exact bytes expected back and whether
// the bound was reached. calendar() and contact() both pass a bound of 2, so the rows for these
// bounds are built around the third item; a change to that number changes what they must expect.
class TestFormatScans : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void calendar_data();
    void calendar();
    void contact_data();
    void contact();
};

void TestFormatScans::calendar_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<bool>("boundReached");

    const QByteArray event = "BEGIN:VEVENT\r\nUID:a\r\nSUMMARY:kept\r\nEND:VEVENT\r\n";
    QTest::addRow("complete: unchanged") << "BEGIN:VCALENDAR\r\n" + event + "END:VCALENDAR\r\n"
                                         << "BEGIN:VCALENDAR\r\n" + event + "END:VCALENDAR\r\n" << false;
    QTest::addRow("no end: closed") << "BEGIN:VCALENDAR\r\n" + event << "BEGIN:VCALENDAR\r\n" + event + "END:VCALENDAR\r\n" << false;
    // The cut line gets its line break before the added end; otherwise the two would run together
    // as VERSION:2.0END:VCALENDAR. What is added uses CRLF even where the input has a bare LF.
    QTest::addRow("last line without its line feed") << QByteArray("BEGIN:VCALENDAR\nVERSION:2.0")
                                                     << QByteArray("BEGIN:VCALENDAR\nVERSION:2.0\r\nEND:VCALENDAR\r\n") << false;
    // Unlike the calendar, which gets an end line added, an event cut short goes entirely, with
    // its BEGIN line.
    QTest::addRow("event cut by the end: left out")
        << "BEGIN:VCALENDAR\r\n" + event + "BEGIN:VEVENT\r\nUID:b\r\nSUMMARY:cut" << "BEGIN:VCALENDAR\r\n" + event + "END:VCALENDAR\r\n"
        << false;
    // END:VCALENDAR arrives with the alarm and the event still open; both are dropped and the end
    // closes the calendar.
    QTest::addRow("event cut by the calendar's end: left out")
        << QByteArray("BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nSUMMARY:cut\r\nBEGIN:VALARM\r\nEND:VCALENDAR\r\n")
        << QByteArray("BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n") << false;
    QTest::addRow("an end that ends nothing: left out") << QByteArray("BEGIN:VCALENDAR\r\nEND:VTODO\r\nEND:VCALENDAR\r\n")
                                                        << QByteArray("BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n") << false;
    // Folded, in any case, with parameters: one UID.
    const QByteArray same1 = "BEGIN:VEVENT\r\nUID:sha\r\n red\r\nEND:VEVENT\r\n";
    const QByteArray same2 = "begin:vevent\r\nuid;X-A=1:shared\r\nend:vevent\r\n";
    const QByteArray same3 = "BEGIN:VEVENT\r\nRECURRENCE-ID:20260101T000000Z\r\nUID:shared \r\nEND:VEVENT\r\n";
    // Unfolding joins sha and red to shared, and the space after the last UID does not count, so
    // all three are one. The event with UID a between them has its own count and stays. What is
    // kept keeps its folding and case.
    QTest::addRow("the third of one UID: left out") << "BEGIN:VCALENDAR\r\n" + same1 + same2 + event + same3 + "END:VCALENDAR\r\n"
                                                    << "BEGIN:VCALENDAR\r\n" + same1 + same2 + event + "END:VCALENDAR\r\n" << true;
    // An alarm nests at the third level; the ninth is past the bound.
    QByteArray deep = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:d\r\n";
    QByteArray kept = deep;
    for (int level = 3; level <= 9; ++level) {
        const QByteArray line = "BEGIN:X" + QByteArray::number(level) + "\r\nP:" + QByteArray::number(level) + "\r\n";
        deep += line;
        // The expected text follows maxDepth, but the input stops at level 9: with a maxDepth of 9
        // or more nothing would be cut, and the row would no longer test the bound.
        if (level <= CalendarScan::maxDepth) {
            kept += line;
        }
    }
    for (int level = 9; level >= 3; --level) {
        const QByteArray line = "END:X" + QByteArray::number(level) + "\r\n";
        deep += line;
        if (level <= CalendarScan::maxDepth) {
            kept += line;
        }
    }
    // The flag stays false: it tells of the bound per UID, not of the depth.
    QTest::addRow("nested past the depth bound: left out") << deep + "END:VEVENT\r\nEND:VCALENDAR\r\n"
                                                           << kept + "END:VEVENT\r\nEND:VCALENDAR\r\n" << false;
    QTest::addRow("empty") << QByteArray() << QByteArray() << false;
}

void TestFormatScans::calendar()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, expected);
    QFETCH(bool, boundReached);
    const CalendarScan::Scanned scanned = CalendarScan::complete(input, 2);
    QCOMPARE(scanned.content, expected);
    QCOMPARE(scanned.uidBoundReached, boundReached);
}

void TestFormatScans::contact_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<bool>("boundReached");

    const QByteArray second = "BEGIN:VCARD\r\nFN:b\r\nEND:VCARD\r\n";
    // Two properties with a bound of 2: reaching the number exactly is still within it.
    QTest::addRow("within the bound: unchanged") << "BEGIN:VCARD\r\nFN:a\r\nEMAIL:1\r\nEND:VCARD\r\n" + second
                                                 << "BEGIN:VCARD\r\nFN:a\r\nEMAIL:1\r\nEND:VCARD\r\n" + second << false;
    // FN and the first EMAIL use up the bound, and the rest goes, up to the end line, which is
    // kept as written. The next card counts from zero.
    QTest::addRow("past the bound: the rest of the card left out")
        << "BEGIN:VCARD\r\nFN:a\r\nEMAIL:1\r\nEMAIL:2\r\nEMAIL:3\r\nend:vcard\r\n" + second
        << "BEGIN:VCARD\r\nFN:a\r\nEMAIL:1\r\nend:vcard\r\n" + second << true;
    QTest::addRow("a folded line counts once") << QByteArray("BEGIN:VCARD\r\nNOTE:a\r\n b\r\n c\r\nFN:x\r\nEND:VCARD\r\n")
                                               << QByteArray("BEGIN:VCARD\r\nNOTE:a\r\n b\r\n c\r\nFN:x\r\nEND:VCARD\r\n") << false;
    QTest::addRow("a card cut by the end: closed") << QByteArray("BEGIN:VCARD\r\nFN:a")
                                                   << QByteArray("BEGIN:VCARD\r\nFN:a\r\nEND:VCARD\r\n") << false;
    // FN and AGENT already make two, so the inner card is left out whole. Its end line must not
    // close the owner, which keeps an end of its own.
    QTest::addRow("an agent's card counts in its owner's")
        << "BEGIN:VCARD\r\nFN:a\r\nAGENT:\r\nBEGIN:VCARD\r\nFN:c\r\nEND:VCARD\r\nEND:VCARD\r\n" + second
        << "BEGIN:VCARD\r\nFN:a\r\nAGENT:\r\nEND:VCARD\r\n" + second << true;
}

void TestFormatScans::contact()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, expected);
    QFETCH(bool, boundReached);
    const ContactScan::Scanned scanned = ContactScan::bounded(input, 2);
    QCOMPARE(scanned.content, expected);
    QCOMPARE(scanned.propertyBoundReached, boundReached);
}

QTEST_GUILESS_MAIN(TestFormatScans)
#include "tst_formatscans.moc"
