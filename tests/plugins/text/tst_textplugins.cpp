// SPDX-License-Identifier: GPL-3.0-or-later
#include "TextExtractor.h"

#include <ExtractorRegistry.h>

#include <KFileMetaData/ExtractionResult>
#include <KFileMetaData/ExtractorPlugin>
#include <KFileMetaData/SimpleExtractionResult>

#include <QFile>
#include <QPluginLoader>
#include <QRegularExpression>
#include <QTest>

using namespace Qt::StringLiterals;

using Properties = QList<std::pair<KFileMetaData::Property::Property, QString>>;
using Pairs = QList<std::pair<QString, QString>>;

namespace
{
// The macro has to expand to a string literal, since it is joined to "/" at compile time.
QString fixturePath(const QString &name)
{
    return QStringLiteral(QUORLEX_PLUGIN_DATA "/") + name;
}

QString pluginPath(const QString &name)
{
    return QStringLiteral(QUORLEX_BUILD_PLUGINS "/") + name + u".so"_s;
}

// What must never reach the stored text of any of these formats. A bare
// '<' may: "&lt;" in a page is one.
const QStringList markup = {u"&#"_s, u"&amp;"_s, u"&nbsp;"_s, u"{\\rtf"_s, u"\\par"_s, u"\\'"_s, u"\\u"_s,
                            u"BEGIN:VCALENDAR"_s, u"BEGIN:VCARD"_s, u"\uFFFD"_s};
const QRegularExpression tag(u"<[/!?]?(html|head|body|p|div|span|a|meta|link|script|style|title|li|ul|td|tr|table|h[1-6]|br|doctype|xml)\\b"_s,
                             QRegularExpression::CaseInsensitiveOption);

// A failed QVERIFY2 returns from this function only: the test that called it is marked as failed
// but runs on.
void verifyClean(const QString &text)
{
    for (const QString &word : markup) {
        QVERIFY2(!text.contains(word), qPrintable(u"\"%1\" in:\n%2"_s.arg(word, text)));
    }
    const QRegularExpressionMatch match = tag.match(text);
    QVERIFY2(!match.hasMatch(), qPrintable(u"\"%1\" in:\n%2"_s.arg(match.captured(), text)));
}
} // namespace

// Tests the plugins at three depths. fixtures() loads one by name and runs it on a file;
// registryChoice() asks the registry which extractors serve a type; throughWorker() sends the
// bytes through a TextExtractor and looks at the finished result. plugin() serves the first two,
// and m_extractor the last.
class TestTextPlugins : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void fixtures_data();
    void fixtures();
    void undatedIncidencesKeepOneOrder();
    void registryChoice_data();
    void registryChoice();
    void throughWorker_data();
    void throughWorker();

private:
    // Returns null if the plugin does not load. The instance belongs to Qt's plugin system, so
    // callers must not delete it.
    KFileMetaData::ExtractorPlugin *plugin(const QString &name);

    // Made once in initTestCase() and shared by the rows of throughWorker().
    std::unique_ptr<TextExtractor> m_extractor;
};

KFileMetaData::ExtractorPlugin *TestTextPlugins::plugin(const QString &name)
{
    // The loader may go out of scope: its destructor does not unload the library, so the instance
    // stays valid. Loading the same file again gives the same instance, which registryChoice()
    // relies on when it compares pointers.
    QPluginLoader loader(pluginPath(name));
    // Gives null both when loading failed and when the root object is of another kind. The warning
    // below then says why, and the callers' QVERIFY ends the test.
    auto *instance = qobject_cast<KFileMetaData::ExtractorPlugin *>(loader.instance());
    if (!instance) {
        qWarning("%s", qPrintable(loader.errorString()));
    }
    return instance;
}

void TestTextPlugins::initTestCase()
{
    // Set before the extractor is made, so that the path is in place whenever it is read.
    qputenv("QUORLEX_EXTRACTOR", QUORLEX_EXTRACTOR_WORKER);
    m_extractor = std::make_unique<TextExtractor>();
}

void TestTextPlugins::fixtures_data()
{
    QTest::addColumn<QString>("plugin");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("mimeType");
    // "words" have to be found in the text and "absent" ones must not be. A property with an empty
    // value must not be reported at all.
    QTest::addColumn<QStringList>("words");
    QTest::addColumn<QStringList>("absent");
    QTest::addColumn<Properties>("properties");

    using P = KFileMetaData::Property::Property;
    const QString html = u"quorlex_htmlextractor"_s;
    const QString rtf = u"quorlex_rtfextractor"_s;
    const QString plain = u"quorlex_plaintextextractor"_s;

    // "DocBook XSL" appears on both sides: barred from the text, yet required as the generator.
    // Words from the head belong in properties alone.
    QTest::addRow("HTML in UTF-8")
        << html << u"html/utf8.html"_s << u"application/xhtml+xml"_s
        << QStringList{u"Le labyrinthe de Debian"_s, u"très performante pour un ordinateur connecté au réseau"_s, u"n’est pas si facile"_s,
                       u"« CODE SOURCE »"_s}
        << QStringList{u"DocBook XSL"_s, u"navheader"_s, u"Content-Type"_s}
        << Properties{{P::Title, u"Annexe A. Annexe"_s}, {P::Generator, u"DocBook XSL Stylesheets Vsnapshot"_s}};
    // The é and « of this file are single bytes, so they come out right only if its charset is
    // recognised.
    QTest::addRow("HTML in windows-1252 with a meta charset")
        << html << u"html/windows-1252.html"_s << u"text/html"_s
        << QStringList{u"Préface"_s, u"ambiguïtés que comporte ce document"_s, u"Bénévolat non rémunéré"_s, u"Le concours de popularité (« popcon »)"_s}
        << QStringList{u"charset"_s} << Properties{{P::Title, u"Préface"_s}};
    // The address in angle brackets is part of the visible text and has to survive, while the
    // words listed as absent must not show.
    QTest::addRow("HTML with scripts and styles")
        << html << u"html/scripts.html"_s << u"text/html"_s
        << QStringList{u"This document describes the packaging of Python"_s, u"Loïc Minier <lool@debian.org>"_s,
                       u"Debian Python Policy 0.12.0.0 documentation »"_s}
        << QStringList{u"trackVisitorOrbit"_s, u"zebraSidebar"_s, u"Quokka"_s, u"phantasmagoria"_s, u"marmalade"_s, u"hidden"_s,
                       u"_static"_s, u"viewport"_s}
        << Properties{{P::Title, u"Debian Python Policy 0.12.0.0 documentation"_s}, {P::Language, u"en"_s},
                      {P::Generator, u"Docutils 0.19: https://docutils.sourceforge.io/"_s}};
    // The arrow, Ω and ≤ are not in windows-1252, so they test more than the document's code page.
    QTest::addRow("RTF written by LibreOffice")
        << rtf << u"rtf/french.rtf"_s << u"text/rtf"_s
        << QStringList{u"À l’invite d’identification, entrez votre nom d’utilisateur"_s, u"Flèche → suivante, Ωmega et ≤ inégalité — sans « ambiguïté »."_s,
                       u"« Consoles virtuelles »"_s, u"lire, écrire et effacer"_s}
        << QStringList{u"Times New Roman"_s, u"Heading"_s, u"Default Page Style"_s, u"LibreOffice"_s, u"Osamu"_s, u"fcharset"_s}
        << Properties{{P::Title, u"Didacticiels GNU/Linux"_s}, {P::Author, u"Osamu Aoki"_s}};
    // The phrase with \n in it shows that the file's own line breaks are kept, not joined into
    // paragraphs.
    QTest::addRow("Latin-1 text")
        << plain << u"text/latin1.txt"_s << u"text/plain"_s
        << QStringList{u"Référence Debian"_s, u"Copyright © 2013-2021 Osamu Aoki"_s, u"Règles des Logiciels\nLibres selon Debian"_s,
                       u"À propos de ce document"_s}
        << QStringList{} << Properties{{P::LineCount, u"140"_s}};
    QTest::addRow("windows-1252 text")
        << plain << u"text/windows-1252.txt"_s << u"text/plain"_s
        << QStringList{u"Enregistrer et présenter des données"_s, u"’"_s} << QStringList{} << Properties{{P::LineCount, u"121"_s}};
    // Its absent list checks the decoding itself: a NUL would mean that the two bytes of a unit
    // were read apart.
    QTest::addRow("UTF-16 text with a byte order mark")
        << plain << u"text/utf16.txt"_s << u"text/plain"_s
        << QStringList{u"Opérations avancées de gestion des paquets en ligne de\n        commandes"_s,
                       u"Vérifier les fichiers de paquets installés"_s}
        << QStringList{u"\r"_s, QString(QChar(0))} << Properties{{P::LineCount, u"81"_s}};
    const QString calendar = u"quorlex_calendarextractor"_s;
    const QString contact = u"quorlex_contactextractor"_s;
    // The commas in the title are escaped as "\," in the format and must come out bare. Addresses
    // lose their "mailto:", and times are written with their zone. The empty creation date means
    // that this property must not be reported, though the event has dates of its own.
    QTest::addRow("iCalendar invitation")
        << calendar << u"calendar/invitation.ics"_s << u"text/calendar"_s
        << QStringList{u"Budget review, Q3 : Référence Debian et didacticiels GNU/Linux pour les débutants"_s,
                       u"procurer un large aperçu du système Debian; il couvre de nombreux aspects de l’administration du système."_s,
                       u"\nOrdre du jour : bases pour la console, consoles virtuelles."_s, u"Salle Hérault, bâtiment B"_s,
                       u"Osamu Aoki <osamu@debian.org>"_s, u"Loïc Minier <lool@debian.org>"_s, u"Josselin Mouette <joss@debian.org>"_s,
                       u"2023-02-10 09:27 Europe/Paris – 2023-02-10 11:30 Europe/Paris"_s, u"Relire le chapitre sur sudo\n2023-02-15 17:00 UTC"_s}
        << QStringList{u"SUMMARY"_s, u"\\,"_s, u"mailto:"_s, u"TZID"_s, u"DTSTART"_s, u"VEVENT"_s}
        << Properties{{P::Title, u"Budget review, Q3 : Référence Debian et didacticiels GNU/Linux pour les débutants"_s},
                      {P::Location, u"Salle Hérault, bâtiment B"_s}, {P::Author, u"Osamu Aoki <osamu@debian.org>"_s},
                      {P::CreationDate, QString()}};
    // Cut short: what is complete is read, a component the end cuts is left out.
    QTest::addRow("iCalendar without its last line")
        << calendar << u"calendar/unended.ics"_s << u"text/calendar"_s
        << QStringList{u"Budget review, Q3 : Référence Debian"_s, u"Salle Hérault, bâtiment B"_s, u"Relire le chapitre sur sudo\n2023-02-15 17:00 UTC"_s}
        << QStringList{u"VEVENT"_s, u"VCALENDAR"_s}
        << Properties{{P::Title, u"Budget review, Q3 : Référence Debian et didacticiels GNU/Linux pour les débutants"_s}};
    // The same task that the row above still finds is cut here, so neither its summary nor its
    // VTODO may show, while the event before it stays whole.
    QTest::addRow("iCalendar cut in its task")
        << calendar << u"calendar/cut-task.ics"_s << u"text/calendar"_s
        << QStringList{u"Budget review, Q3 : Référence Debian"_s, u"Loïc Minier <lool@debian.org>"_s}
        << QStringList{u"Relire le chapitre"_s, u"VTODO"_s}
        << Properties{{P::Title, u"Budget review, Q3 : Référence Debian et didacticiels GNU/Linux pour les débutants"_s}};
    // "=C3" is the first byte of é as quoted-printable writes it; finding it would mean the value
    // was stored undecoded.
    QTest::addRow("vCard 2.1 in quoted-printable")
        << contact << u"contact/vcard21.vcf"_s << u"text/vcard"_s
        << QStringList{u"Loïc Minier"_s, u"Équipe Debian Python"_s, u"Mainteneur"_s, u"lool@debian.org"_s, u"+33 1 23 45 67 89"_s,
                       u"12 rue de la République"_s, u"Besançon"_s, u"l’administration du système et les consoles virtuelles"_s}
        << QStringList{u"=C3"_s, u"QUOTED-PRINTABLE"_s, u"VERSION"_s, u"CHARSET"_s} << Properties{{P::Title, u"Loïc Minier"_s}};
    // Version 4 may write a phone number as a URI, so "tel:" has to be taken off, as the backslash
    // of an escaped comma has.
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

void TestTextPlugins::fixtures()
{
    QFETCH(QString, plugin);
    QFETCH(QString, file);
    QFETCH(QString, mimeType);
    QFETCH(QStringList, words);
    QFETCH(QStringList, absent);
    // The alias is needed as well as handy: a type with a comma in it would be split into two
    // arguments by the macro.
    QFETCH(Properties, properties);

    // QFETCH has made a local variable called plugin that hides the method, hence the this->.
    KFileMetaData::ExtractorPlugin *extractor = this->plugin(plugin);
    QVERIFY(extractor);
    // Checks that the plugin offers itself for the type, not only that it copes with the file when
    // handed it.
    QVERIFY(extractor->mimetypes().contains(mimeType));

    const QString path = fixturePath(file);
    QVERIFY2(QFile::exists(path), qPrintable(path));
    // With no flags given, both text and properties are asked for. This result is the reference
    // for the two partial runs below.
    KFileMetaData::SimpleExtractionResult result(path, mimeType);
    extractor->extract(&result);

    const QString text = result.text();
    for (const QString &word : std::as_const(words)) {
        QVERIFY2(text.contains(word), qPrintable(u"\"%1\" not in:\n%2"_s.arg(word, text)));
    }
    // Applies to every row, on top of the words that the row itself lists as absent.
    verifyClean(text);
    for (const QString &word : std::as_const(absent)) {
        QVERIFY2(!text.contains(word), qPrintable(u"\"%1\" in:\n%2"_s.arg(word, text)));
    }
    const KFileMetaData::PropertyMultiMap found = result.properties();
    // An empty value: the property must not be there at all.
    for (const auto &[property, value] : std::as_const(properties)) {
        // Covers both kinds of row. For the invitation's empty creation date contains() has to be
        // false, and value() then gives an invalid QVariant, which reads as an empty string and so
        // matches too.
        QCOMPARE(found.contains(property), !value.isEmpty());
        QCOMPARE(found.value(property).toString(), value);
    }

    // Each part only when asked for.
    KFileMetaData::SimpleExtractionResult textOnly(path, mimeType, KFileMetaData::ExtractionResult::ExtractPlainText);
    // The same instance runs again on the same file, so anything it kept from the first run would
    // show up as a difference.
    extractor->extract(&textOnly);
    QCOMPARE(textOnly.text(), text);
    QVERIFY(textOnly.properties().isEmpty());
    KFileMetaData::SimpleExtractionResult metadataOnly(path, mimeType, KFileMetaData::ExtractionResult::ExtractMetaData);
    extractor->extract(&metadataOnly);
    QCOMPARE(metadataOnly.text(), QString());
    // Properties may not depend on text being asked for: the 140 lines of the Latin-1 file have to
    // be counted here too, although no text is returned.
    QCOMPARE(metadataOnly.properties(), found);
}

// A to-do list of undated tasks reads the same at every reading, in one
// order, whatever identifiers the library makes up for them (new ones at
// each reading, and with them a new order of its lists): dated ones first,
// in time order.
void TestTextPlugins::undatedIncidencesKeepOneOrder()
{
    KFileMetaData::ExtractorPlugin *extractor = plugin(u"quorlex_calendarextractor"_s);
    QVERIFY(extractor);
    const QString path = fixturePath(u"calendar/undated-tasks.vcs"_s);
    QVERIFY2(QFile::exists(path), qPrintable(path));

    QString first;
    // One matching pair could be luck, as the made-up identifiers may happen to sort alike. Fifty
    // readings make that most unlikely.
    for (int reading = 0; reading < 50; ++reading) {
        KFileMetaData::SimpleExtractionResult result(path, u"text/calendar"_s);
        extractor->extract(&result);
        if (reading == 0) {
            first = result.text();
        } else {
            QCOMPARE(result.text(), first);
        }
    }
    const QStringList lines = first.split(u'\n');
    // Each of the twenty numbered tasks has to appear exactly once, so none is lost or doubled by
    // the sorting. The blank and the parenthesis in the ending keep 1 from matching 11.
    for (int task = 1; task <= 20; ++task) {
        const QString ending = u" (%1)"_s.arg(task);
        const auto times = std::count_if(lines.cbegin(), lines.cend(), [&](const QString &line) { return line.trimmed().endsWith(ending); });
        QVERIFY2(times == 1, qPrintable(ending + u" in:\n"_s + first));
    }
    // The event, then the tasks due on the day, at a time on that day, and never.
    const QStringList order{u"Réunion Tutoriels GNU/Linux\n2023-02-10 08:27 UTC"_s,
                            u"Relire Gestion des paquets Debian (2)\n2023-02-15\n"_s,
                            u"Relire Tutoriels GNU/Linux (1)\n2023-02-15 17:00 UTC"_s, u"Relire Applications réseau (6)"_s};
    // Starts at -1 so that a first step found at position 0 counts as later. A step that is not
    // found gives -1 as well, which is never greater than "at", so the one check catches both a
    // wrong order and a lost entry.
    qsizetype at = -1;
    for (const QString &step : order) {
        const qsizetype found = first.indexOf(step);
        QVERIFY2(found > at, qPrintable(step + u" out of order in:\n"_s + first));
        at = found;
    }
}

void TestTextPlugins::registryChoice_data()
{
    QTest::addColumn<QString>("mimeType");
    // An empty name means that none of our plugins may be chosen.
    QTest::addColumn<QString>("plugin");

    // Ours alone for the types they name, so no text is extracted twice.
    QTest::addRow("HTML") << u"text/html"_s << u"quorlex_htmlextractor"_s;
    QTest::addRow("XHTML") << u"application/xhtml+xml"_s << u"quorlex_htmlextractor"_s;
    QTest::addRow("RTF") << u"text/rtf"_s << u"quorlex_rtfextractor"_s;
    QTest::addRow("iCalendar") << u"text/calendar"_s << u"quorlex_calendarextractor"_s;
    QTest::addRow("vCard") << u"text/vcard"_s << u"quorlex_contactextractor"_s;
    QTest::addRow("plain text") << u"text/plain"_s << u"quorlex_plaintextextractor"_s;
    // A text type nobody names falls back to ours through text/plain.
    QTest::addRow("C source") << u"text/x-csrc"_s << u"quorlex_plaintextextractor"_s;
    QTest::addRow("CSV") << u"text/csv"_s << u"quorlex_plaintextextractor"_s;
    // Types that KF6 serves by name stay with KF6.
    QTest::addRow("SVG") << u"image/svg+xml"_s << QString();
    QTest::addRow("gettext catalogue") << u"text/x-gettext-translation"_s << QString();
}

void TestTextPlugins::registryChoice()
{
    QFETCH(QString, mimeType);
    QFETCH(QString, plugin);

    // Built from the plugins of the build tree, the same directory that pluginPath() uses.
    const ExtractorRegistry registry(QStringLiteral(QUORLEX_BUILD_PLUGINS));
    const QList<ExtractorRegistry::Entry> chosen = registry.extractorsFor(mimeType);
    // Also holds for the rows without a plugin of ours, so these need KF6's own extractors to be
    // installed.
    QVERIFY(!chosen.isEmpty());
    if (plugin.isEmpty()) {
        // Checks the whole list, as a single entry of ours beside KF6's would extract the text
        // twice.
        for (const ExtractorRegistry::Entry &entry : chosen) {
            QVERIFY(!entry.isOwn());
        }
    } else {
        // One entry exactly: a KF6 extractor listed next to ours would double the text just the
        // same.
        QCOMPARE(chosen.size(), 1);
        QVERIFY(chosen.first().isOwn());
        KFileMetaData::ExtractorPlugin *expected = this->plugin(plugin);
        QVERIFY(expected);
        // A fallback type is not in the plugin's own list. For text/x-csrc the second half
        // applies: the plugin names text/plain and nothing else.
        QVERIFY(expected->mimetypes().contains(mimeType) || expected->mimetypes() == QStringList{u"text/plain"_s});
        // The very plugin the row names, not merely one of ours.
        QCOMPARE(chosen.first().ownPlugin(), expected);
    }
}

// "mimeType" is the type that has to come back, not one passed in. "pairs" uses display names such
// as "Line Count", where the fixture rows use the enumerators.
void TestTextPlugins::throughWorker_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("mimeType");
    QTest::addColumn<QString>("sentence");
    QTest::addColumn<Pairs>("pairs");

    QTest::addRow("HTML attachment") << u"html/scripts.html"_s << u"quorlex.$$$"_s << u"text/html"_s
                                     << u"This document describes the packaging of Python"_s
                                     << Pairs{{u"Title"_s, u"Debian Python Policy 0.12.0.0 documentation"_s}};
    // The fixture row hands this file over as text/html; here the worker's answer for the same
    // bytes is application/xhtml+xml.
    QTest::addRow("HTML in windows-1252") << u"html/windows-1252.html"_s << u"quorlex.$$$"_s << u"application/xhtml+xml"_s
                                          << u"Bénévolat non rémunéré distribué sur Internet"_s
                                          << Pairs{{u"Title"_s, u"Préface"_s}};
    QTest::addRow("RTF attachment") << u"rtf/french.rtf"_s << u"quorlex.$$$"_s << u"application/rtf"_s
                                    << u"Le shell interprète vos commandes."_s
                                    << Pairs{{u"Title"_s, u"Didacticiels GNU/Linux"_s}, {u"Author"_s, u"Osamu Aoki"_s}};
    QTest::addRow("Latin-1 text") << u"text/latin1.txt"_s << u"quorlex.$$$"_s << u"text/plain"_s
                                  << u"Ce livre est libre ; vous pouvez le redistribuer"_s << Pairs{{u"Line Count"_s, u"140"_s}};
    // No pairs: this row is about the text and the type only.
    QTest::addRow("UTF-16 text") << u"text/utf16.txt"_s << u"notes.txt"_s << u"text/plain"_s
                                 << u"Vérifier les fichiers de paquets installés"_s << Pairs{};
    QTest::addRow("invitation") << u"calendar/invitation.ics"_s << u"invite.ics"_s << u"text/calendar"_s
                                << u"Salle Hérault, bâtiment B"_s << Pairs{{u"Location"_s, u"Salle Hérault, bâtiment B"_s}};
    // The file without its last line has to get through the whole path too, with both its task and
    // the event's location.
    QTest::addRow("invitation cut short") << u"calendar/unended.ics"_s << u"invite.ics"_s << u"text/calendar"_s
                                          << u"Relire le chapitre sur sudo"_s << Pairs{{u"Location"_s, u"Salle Hérault, bâtiment B"_s}};
    QTest::addRow("vCard") << u"contact/vcard21.vcf"_s << u"contact.vcf"_s << u"text/vcard"_s << u"12 rue de la République"_s
                           << Pairs{{u"Title"_s, u"Loïc Minier"_s}};
}

void TestTextPlugins::throughWorker()
{
    QFETCH(QString, file);
    QFETCH(QString, fileName);
    QFETCH(QString, mimeType);
    QFETCH(QString, sentence);
    QFETCH(Pairs, pairs);

    QFile input(fixturePath(file));
    QVERIFY(input.open(QIODevice::ReadOnly));
    // Passes the bytes and a name but no path, so the name a row gives need not be that of the
    // file on disk.
    const ExtractingResult result = m_extractor->extractFromBuffer(input.readAll(), fileName, true);
    // Checked first, so that a failure shows the worker's own error and not a mismatch further
    // down.
    QVERIFY2(result.success, qPrintable(result.error));
    QCOMPARE(result.mimeType, mimeType);
    // Blanks and line ends are evened out so that a sentence wrapped in the file is still found.
    // verifyClean() below gets the text as it came.
    const QString text = result.text.simplified();
    // Found once: one plugin's text, not ours and KF6's plain-text reading joined.
    QCOMPARE(text.count(sentence), 1);
    verifyClean(result.text);
    for (const auto &pair : std::as_const(pairs)) {
        // Name and value have to match together; the same value under another name does not count.
        QVERIFY2(result.properties.contains(pair), qPrintable(u"%1 = %2"_s.arg(pair.first, pair.second)));
    }
}

QTEST_GUILESS_MAIN(TestTextPlugins)
#include "tst_textplugins.moc"
