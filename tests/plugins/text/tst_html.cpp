// SPDX-License-Identifier: GPL-3.0-or-later
// The HTML plugin: pages in any charset, as clean text with their title, language and generator.
#include "TextPluginTest.h"

using namespace Qt::StringLiterals;
using TextPluginTest::Pairs;
using TextPluginTest::Properties;

// Checks the HTML plugin on three pages, with rows alone; the slots inherited from PluginCase do
// the checks. fixtures_data() hands the type to the plugin directly, registryChoice_data() names
// the plugin expected for a type, and throughWorker_data() gives the type the worker has to
// report. As the class has no slot of its own, it needs neither Q_OBJECT nor a moc include.
class TestHtml : public TextPluginTest::PluginCase
{
    void fixtures_data() override;
    void registryChoice_data() override;
    void throughWorker_data() override;
};

void TestHtml::fixtures_data()
{
    TextPluginTest::fixtureColumns();
    using P = KFileMetaData::Property::Property;
    const QString html = u"quorlex_htmlextractor"_s;
    // The generator's name must be found as a property and not in the text, so it stands in both
    // lists.
    QTest::addRow("HTML in UTF-8")
        << html << u"html/utf8.html"_s << u"application/xhtml+xml"_s
        << QStringList{u"Le labyrinthe de Debian"_s, u"très performante pour un ordinateur connecté au réseau"_s, u"n’est pas si facile"_s,
                       u"« CODE SOURCE »"_s}
        << QStringList{u"DocBook XSL"_s, u"navheader"_s, u"Content-Type"_s}
        << Properties{{P::Title, u"Annexe A. Annexe"_s}, {P::Generator, u"DocBook XSL Stylesheets Vsnapshot"_s}};
    // In windows-1252 é is the single byte E9. Read as UTF-8 it would turn into U+FFFD, which
    // verifyClean() refuses.
    QTest::addRow("HTML in windows-1252 with a meta charset")
        << html << u"html/windows-1252.html"_s << u"text/html"_s
        << QStringList{u"Préface"_s, u"ambiguïtés que comporte ce document"_s, u"Bénévolat non rémunéré"_s, u"Le concours de popularité (« popcon »)"_s}
        << QStringList{u"charset"_s} << Properties{{P::Title, u"Préface"_s}};
    // The address in angle brackets must survive; verifyClean() looks for certain tag names, so it
    // does not take it for markup.
    QTest::addRow("HTML with scripts and styles")
        << html << u"html/scripts.html"_s << u"text/html"_s
        << QStringList{u"This document describes the packaging of Python"_s, u"Loïc Minier <lool@debian.org>"_s,
                       u"Debian Python Policy 0.12.0.0 documentation »"_s}
        << QStringList{u"trackVisitorOrbit"_s, u"zebraSidebar"_s, u"Quokka"_s, u"phantasmagoria"_s, u"marmalade"_s, u"hidden"_s,
                       u"_static"_s, u"viewport"_s}
        << Properties{{P::Title, u"Debian Python Policy 0.12.0.0 documentation"_s}, {P::Language, u"en"_s},
                      {P::Generator, u"Docutils 0.19: https://docutils.sourceforge.io/"_s}};
}

void TestHtml::registryChoice_data()
{
    TextPluginTest::registryColumns();
    // Ours alone for the types they name, so no text is extracted twice.
    QTest::addRow("HTML") << u"text/html"_s << u"quorlex_htmlextractor"_s;
    QTest::addRow("XHTML") << u"application/xhtml+xml"_s << u"quorlex_htmlextractor"_s;
}

void TestHtml::throughWorker_data()
{
    TextPluginTest::workerColumns();
    // The file name has no suffix that tells the type, so it has to come from the content.
    QTest::addRow("HTML attachment") << u"html/scripts.html"_s << u"quorlex.$$$"_s << u"text/html"_s
                                     << u"This document describes the packaging of Python"_s
                                     << Pairs{{u"Title"_s, u"Debian Python Policy 0.12.0.0 documentation"_s}};
    // The worker is expected to report XHTML for the page that fixtures_data() hands over as
    // text/html, so both types must lead to this plugin.
    QTest::addRow("HTML in windows-1252") << u"html/windows-1252.html"_s << u"quorlex.$$$"_s << u"application/xhtml+xml"_s
                                          << u"Bénévolat non rémunéré distribué sur Internet"_s
                                          << Pairs{{u"Title"_s, u"Préface"_s}};
}

QTEST_GUILESS_MAIN(TestHtml)
