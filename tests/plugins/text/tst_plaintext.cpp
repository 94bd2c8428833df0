// SPDX-License-Identifier: GPL-3.0-or-later
// The plain-text plugin: text in any charset, and every text type nobody else names.
#include "TextPluginTest.h"

using namespace Qt::StringLiterals;
using TextPluginTest::Pairs;
using TextPluginTest::Properties;

// Supplies rows only: the slots that read them belong to PluginCase. With no Q_OBJECT here, Qt
// Test works from the meta-object of the base class, and its slots reach these overrides by
// virtual call.
class TestPlainText : public TextPluginTest::PluginCase
{
    void fixtures_data() override;
    void registryChoice_data() override;
    void throughWorker_data() override;
};

void TestPlainText::fixtures_data()
{
    // The columns have to exist before the first row: Qt Test checks each streamed value against
    // the type of its column.
    TextPluginTest::fixtureColumns();
    using P = KFileMetaData::Property::Property;
    const QString plain = u"quorlex_plaintextextractor"_s;
    QTest::addRow("Latin-1 text")
        << plain << u"text/latin1.txt"_s << u"text/plain"_s
        << QStringList{u"Référence Debian"_s, u"Copyright © 2013-2021 Osamu Aoki"_s, u"Règles des Logiciels\nLibres selon Debian"_s,
                       u"À propos de ce document"_s}
        << QStringList{} << Properties{{P::LineCount, u"140"_s}};
    // The ’ tells the two charsets apart: it is byte 0x92 in windows-1252, and a control character
    // in Latin-1.
    QTest::addRow("windows-1252 text")
        << plain << u"text/windows-1252.txt"_s << u"text/plain"_s
        << QStringList{u"Enregistrer et présenter des données"_s, u"’"_s} << QStringList{} << Properties{{P::LineCount, u"121"_s}};
    // Read byte by byte, UTF-16 would leave a NUL beside each ASCII letter, so NUL is among what
    // must be absent. So is \r: line ends have to come out as a bare \n, as in the phrase broken
    // over two lines.
    QTest::addRow("UTF-16 text with a byte order mark")
        << plain << u"text/utf16.txt"_s << u"text/plain"_s
        << QStringList{u"Opérations avancées de gestion des paquets en ligne de\n        commandes"_s,
                       u"Vérifier les fichiers de paquets installés"_s}
        << QStringList{u"\r"_s, QString(QChar(0))} << Properties{{P::LineCount, u"81"_s}};
}

void TestPlainText::registryChoice_data()
{
    TextPluginTest::registryColumns();
    QTest::addRow("plain text") << u"text/plain"_s << u"quorlex_plaintextextractor"_s;
    // A text type nobody names falls back to ours through text/plain.
    QTest::addRow("C source") << u"text/x-csrc"_s << u"quorlex_plaintextextractor"_s;
    QTest::addRow("CSV") << u"text/csv"_s << u"quorlex_plaintextextractor"_s;
    // Types that KF6 serves by name stay with KF6.
    QTest::addRow("SVG") << u"image/svg+xml"_s << QString();
    QTest::addRow("gettext catalogue") << u"text/x-gettext-translation"_s << QString();
}

void TestPlainText::throughWorker_data()
{
    TextPluginTest::workerColumns();
    // The name ends in .$$$, not .txt, so unlike that of the UTF-16 row it gives no hint of
    // text/plain.
    QTest::addRow("Latin-1 text") << u"text/latin1.txt"_s << u"quorlex.$$$"_s << u"text/plain"_s
                                  << u"Ce livre est libre ; vous pouvez le redistribuer"_s << Pairs{{u"Line Count"_s, u"140"_s}};
    QTest::addRow("UTF-16 text") << u"text/utf16.txt"_s << u"notes.txt"_s << u"text/plain"_s
                                 << u"Vérifier les fichiers de paquets installés"_s << Pairs{};
}

QTEST_GUILESS_MAIN(TestPlainText)
