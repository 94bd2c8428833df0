// SPDX-License-Identifier: GPL-3.0-or-later
// The contact plugin: vCards of every version, as text with the name as title.
#include "TextPluginTest.h"

using namespace Qt::StringLiterals;
using TextPluginTest::Pairs;
using TextPluginTest::Properties;

// Checks the contact plugin on vCards 2.1 and 4 and on one broken near its end, with rows alone:
// the checks are the slots of PluginCase. The class adds no slot, so it does without Q_OBJECT and
// a moc include; a new slot here would need both to be run. Each _data() function declares its
// columns before it adds rows.
class TestContact : public TextPluginTest::PluginCase
{
    void fixtures_data() override;
    void registryChoice_data() override;
    void throughWorker_data() override;
};

void TestContact::fixtures_data()
{
    TextPluginTest::fixtureColumns();
    using P = KFileMetaData::Property::Property;
    const QString contact = u"quorlex_contactextractor"_s;
    // In UTF-8 quoted-printable the ï of the name is written =C3=AF, so a left-over =C3 would mean
    // the encoding was not undone.
    QTest::addRow("vCard 2.1 in quoted-printable")
        << contact << u"contact/vcard21.vcf"_s << u"text/vcard"_s
        << QStringList{u"Loïc Minier"_s, u"Équipe Debian Python"_s, u"Mainteneur"_s, u"lool@debian.org"_s, u"+33 1 23 45 67 89"_s,
                       u"12 rue de la République"_s, u"Besançon"_s, u"l’administration du système et les consoles virtuelles"_s}
        << QStringList{u"=C3"_s, u"QUOTED-PRINTABLE"_s, u"VERSION"_s, u"CHARSET"_s} << Properties{{P::Title, u"Loïc Minier"_s}};
    // The phone number must come without a tel: prefix, and commas without a backslash.
    QTest::addRow("vCard 4")
        << contact << u"contact/vcard4.vcf"_s << u"text/vcard"_s
        << QStringList{u"Osamu Aoki"_s, u"Projet Debian"_s, u"Auteur de la Référence Debian"_s, u"osamu@debian.org"_s, u"+81-3-1234-5678"_s,
                       u"Tōkyō"_s, u"Guide de l’utilisateur d’un système installé, exemples de commandes."_s}
        << QStringList{u"\\,"_s, u"VERSION"_s, u"TYPE="_s, u"tel:"_s} << Properties{{P::Title, u"Osamu Aoki"_s}};
    // KContacts would read it for ever: the whole card before it is kept.
    QTest::addRow("vCard with a soft line break before its last line")
        << contact << u"contact/soft-break-at-end.vcf"_s << u"text/vcard"_s << QStringList{u"Loïc Minier"_s}
        << QStringList{u"QUOTED-PRINTABLE"_s} << Properties{{P::Title, u"Loïc Minier"_s}};
}

void TestContact::registryChoice_data()
{
    TextPluginTest::registryColumns();
    QTest::addRow("vCard") << u"text/vcard"_s << u"quorlex_contactextractor"_s;
}

void TestContact::throughWorker_data()
{
    TextPluginTest::workerColumns();
    // Title is looked up by its name as text here, not by the Property enum as in the fixture
    // rows.
    QTest::addRow("vCard") << u"contact/vcard21.vcf"_s << u"contact.vcf"_s << u"text/vcard"_s << u"12 rue de la République"_s
                           << Pairs{{u"Title"_s, u"Loïc Minier"_s}};
}

QTEST_GUILESS_MAIN(TestContact)
