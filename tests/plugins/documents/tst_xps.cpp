// SPDX-License-Identifier: GPL-3.0-or-later
#include "DocumentTest.h"

using namespace Qt::StringLiterals;
using namespace DocumentTest;

// Sends one XPS fixture to the worker under two file names and expects the same text and title
// both times, while the reported type follows the name. pages_data() gives the name and type,
// pages() does the extraction and the checks. initTestCase() sets the worker's path before either
// runs.
class TestXps : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void pages_data();
    void pages();
};

void TestXps::initTestCase()
{
    qputenv("QUORLEX_EXTRACTOR", QUORLEX_EXTRACTOR_WORKER);
}

void TestXps::pages_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("mimeType");

    QTest::addRow("named .xps") << u"report.xps"_s << u"application/vnd.ms-xpsdocument"_s;
    // Its members tell what the zip is.
    QTest::addRow("no telling name") << u"attachment"_s << u"application/zip"_s;
}

void TestXps::pages()
{
    QFETCH(QString, fileName);
    QFETCH(QString, mimeType);

    TextExtractor extractor;
    const ExtractingResult result = extractor.extractFromBuffer(contents(fixture(u"xps/pages.xps"_s)), fileName, true);
    QVERIFY2(result.success, qPrintable(result.error));
    QCOMPARE(result.mimeType, mimeType);
    // Pages in the document's order, not the zip's; runs on one baseline make one line.
    QString why;
    // UnicodeString is the XPS attribute that holds a run's text; finding it would mean raw page
    // markup was read as text.
    QVERIFY2(wordsInOrder(result.text, {u"seventeen herons"_s, u"Les élèves"_s}, {u"UnicodeString"_s, u"--- "_s}, &why), qPrintable(why));
    // The line feeds are part of the check: the heading and the sentence must each end their own
    // line.
    QVERIFY2(result.text.contains(u"Quarterly Lighthouse Report\nThe lighthouse keeper counted seventeen herons near the harbour.\n"_s),
             qPrintable(result.text));
    QVERIFY(result.properties.contains({u"Title"_s, u"Quarterly Lighthouse Report"_s}));
}

QTEST_GUILESS_MAIN(TestXps)
#include "tst_xps.moc"
