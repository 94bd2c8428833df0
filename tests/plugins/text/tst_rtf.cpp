// SPDX-License-Identifier: GPL-3.0-or-later
// The RTF plugin: documents in their code pages, as clean text with their information group.
#include "TextPluginTest.h"

using namespace Qt::StringLiterals;
using TextPluginTest::Pairs;
using TextPluginTest::Properties;

// Holds the rows for one plugin, read by the slots of PluginCase: what the extractor itself
// returns, which plugin the registry picks, and what comes back through the worker.
class TestRtf : public TextPluginTest::PluginCase
{
    void fixtures_data() override;
    void registryChoice_data() override;
    void throughWorker_data() override;
};

void TestRtf::fixtures_data()
{
    TextPluginTest::fixtureColumns();
    using P = KFileMetaData::Property::Property;
    const QString rtf = u"quorlex_rtfextractor"_s;
    // Osamu has to be absent from the text and yet present as the author: the information group
    // ends up in properties, not in the body. The style names and fcharset stand for tables that
    // must leave no words behind.
    QTest::addRow("RTF written by LibreOffice")
        << rtf << u"rtf/french.rtf"_s << u"text/rtf"_s
        << QStringList{u"À l’invite d’identification, entrez votre nom d’utilisateur"_s, u"Flèche → suivante, Ωmega et ≤ inégalité — sans « ambiguïté »."_s,
                       u"« Consoles virtuelles »"_s, u"lire, écrire et effacer"_s}
        << QStringList{u"Times New Roman"_s, u"Heading"_s, u"Default Page Style"_s, u"LibreOffice"_s, u"Osamu"_s, u"fcharset"_s}
        << Properties{{P::Title, u"Didacticiels GNU/Linux"_s}, {P::Author, u"Osamu Aoki"_s}};
}

void TestRtf::registryChoice_data()
{
    TextPluginTest::registryColumns();
    QTest::addRow("RTF") << u"text/rtf"_s << u"quorlex_rtfextractor"_s;
}

void TestRtf::throughWorker_data()
{
    TextPluginTest::workerColumns();
    // The expected type is application/rtf here and text/rtf in the fixture row: two names of one
    // format.
    QTest::addRow("RTF attachment") << u"rtf/french.rtf"_s << u"quorlex.$$$"_s << u"application/rtf"_s
                                    << u"Le shell interprète vos commandes."_s
                                    << Pairs{{u"Title"_s, u"Didacticiels GNU/Linux"_s}, {u"Author"_s, u"Osamu Aoki"_s}};
}

QTEST_GUILESS_MAIN(TestRtf)
