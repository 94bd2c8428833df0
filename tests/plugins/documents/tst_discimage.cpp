// SPDX-License-Identifier: GPL-3.0-or-later
#include "DocumentTest.h"

using namespace Qt::StringLiterals;
using namespace DocumentTest;

class TestDiscImage : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void throughWorker_data();
    void throughWorker();
    void membersNamedWithoutRegistry();
};

void TestDiscImage::initTestCase()
{
    qputenv("QUORLEX_EXTRACTOR", QUORLEX_EXTRACTOR_WORKER);
}

void TestDiscImage::throughWorker_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("mimeType");
    QTest::addColumn<QStringList>("words");

    // Joliet names, a member in a folder, each member read by its own plugin.
    QTest::addRow("ISO 9660")
        << u"disc/documents.iso"_s << u"survey.iso"_s << u"application/vnd.efi.iso"_s
        << QStringList{u"--- notes.txt"_s, u"Les élèves étudient la forêt en été."_s, u"--- reports/survey.odt"_s,
                       u"Title: Glacier Survey Notes"_s, u"glacier retreating eleven metres"_s};
    QTest::addRow("ISO 9660 without a telling name")
        << u"disc/documents.iso"_s << u"attachment"_s << u"application/vnd.efi.iso"_s << QStringList{u"--- notes.txt"_s};
    // Found by the fuzz target: libarchive's ISO 9660 reader asks for 4 GB while reading its headers; the
    // worker's memory cap refuses it, and libarchive gives up on the image with an error.
    QTest::addRow("fuzz finding: a 4 GB allocation, compressed")
        << u"disc/findings/allocation.iso.gz"_s << u"disc.iso.gz"_s << u"application/gzip"_s << QStringList{};
    // A file only UDF lists: read through UDF, not the ISO 9660 beside it.
    QTest::addRow("UDF, compressed")
        << u"disc/udf.iso.gz"_s << u"disc.iso.gz"_s << u"application/gzip"_s
        << QStringList{u"--- disc.iso > forêt.txt"_s, u"Les élèves étudient"_s, u"--- disc.iso > udf only.txt"_s, u"Le garçon mangea une crêpe à Noël."_s};
}

void TestDiscImage::throughWorker()
{
    QFETCH(QString, file);
    QFETCH(QString, fileName);
    QFETCH(QString, mimeType);
    QFETCH(QStringList, words);

    TextExtractor extractor;
    const ExtractingResult result = extractor.extractFromBuffer(contents(fixture(file)), fileName, true);
    QVERIFY2(result.success, qPrintable(result.error));
    QCOMPARE(result.mimeType, mimeType);
    QString why;
    QVERIFY2(wordsInOrder(result.text, words, {u"FORET.TXT"_s}, &why), qPrintable(why));
}

void TestDiscImage::membersNamedWithoutRegistry()
{
    // A plain result (no walk): the members are named, never read.
    KFileMetaData::ExtractorPlugin *extractor = plugin(u"quorlex_discimageextractor"_s);
    QVERIFY(extractor);
    const QString text = extract(extractor, fixture(u"disc/documents.iso"_s), u"application/x-cd-image"_s);
    QString why;
    QVERIFY2(wordsInOrder(text, {u"--- notes.txt"_s, u"--- reports/survey.odt"_s}, {u"glacier"_s}, &why), qPrintable(why));
}

QTEST_GUILESS_MAIN(TestDiscImage)
#include "tst_discimage.moc"
