// SPDX-License-Identifier: GPL-3.0-or-later
// The calendar plugin: invitations and to-do lists, whole or cut short, in one order.
#include "TextPluginTest.h"

using namespace Qt::StringLiterals;
using TextPluginTest::Pairs;
using TextPluginTest::Properties;

// Checks the calendar plugin on whole and truncated calendars through the three tables of
// PluginCase, and adds one test for a stable order. The _data() functions set up the columns first
// and then add rows; the slots inherited from PluginCase check each row.
// undatedIncidencesKeepOneOrder() stands outside the tables: it reads one file fifty times and
// compares the texts.
class TestCalendar : public TextPluginTest::PluginCase
{
    Q_OBJECT

private:
    // Not slots here: the base class already has them as virtual slots, and Qt Test reaches these
    // overrides through it.
    void fixtures_data() override;
    void registryChoice_data() override;
    void throughWorker_data() override;

private Q_SLOTS:
    // A slot of this class itself, so the class needs its own Q_OBJECT and the moc include at the
    // end.
    void undatedIncidencesKeepOneOrder();
};

void TestCalendar::fixtures_data()
{
    TextPluginTest::fixtureColumns();
    using P = KFileMetaData::Property::Property;
    const QString calendar = u"quorlex_calendarextractor"_s;
    // The absent words are the raw forms: property names, the escaped comma and the mailto: prefix
    // must be gone from the text. CreationDate with an empty value makes checkFixture() require
    // that the property is not set.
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
    // The cut falls inside the task, so nothing of its summary may appear, while the title of the
    // event must still be found.
    QTest::addRow("iCalendar cut in its task")
        << calendar << u"calendar/cut-task.ics"_s << u"text/calendar"_s
        << QStringList{u"Budget review, Q3 : Référence Debian"_s, u"Loïc Minier <lool@debian.org>"_s}
        << QStringList{u"Relire le chapitre"_s, u"VTODO"_s}
        << Properties{{P::Title, u"Budget review, Q3 : Référence Debian et didacticiels GNU/Linux pour les débutants"_s}};
}

// A to-do list of undated tasks reads the same at every reading, in one
// order, whatever identifiers the library makes up for them (new ones at
// each reading, and with them a new order of its lists): dated ones first,
// in time order.
void TestCalendar::undatedIncidencesKeepOneOrder()
{
    KFileMetaData::ExtractorPlugin *extractor = TextPluginTest::plugin(u"quorlex_calendarextractor"_s);
    QVERIFY(extractor);
    const QString path = TextPluginTest::fixturePath(u"calendar/undated-tasks.vcs"_s);
    QVERIFY2(QFile::exists(path), qPrintable(path));

    QString first;
    // One reading proves little, as the library's order can change from reading to reading; the
    // first text is the measure for the other 49.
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
    for (int task = 1; task <= 20; ++task) {
        const QString ending = u" (%1)"_s.arg(task);
        // The space and the opening bracket keep the numbers apart: " (1)" does not match a line
        // ending in " (11)". Exactly one match means the task is neither lost nor read twice.
        const auto times = std::count_if(lines.cbegin(), lines.cend(), [&](const QString &line) { return line.trimmed().endsWith(ending); });
        QVERIFY2(times == 1, qPrintable(ending + u" in:\n"_s + first));
    }
    // The event, then the tasks due on the day, at a time on that day, and never.
    const QStringList order{u"Réunion Tutoriels GNU/Linux\n2023-02-10 08:27 UTC"_s,
                            u"Relire Gestion des paquets Debian (2)\n2023-02-15\n"_s,
                            u"Relire Tutoriels GNU/Linux (1)\n2023-02-15 17:00 UTC"_s, u"Relire Applications réseau (6)"_s};
    // Starting at -1 lets the first step stand at index 0. A step that is missing also fails,
    // since indexOf() then gives -1, which is not greater than at.
    qsizetype at = -1;
    for (const QString &step : order) {
        const qsizetype found = first.indexOf(step);
        QVERIFY2(found > at, qPrintable(step + u" out of order in:\n"_s + first));
        at = found;
    }
}

void TestCalendar::registryChoice_data()
{
    TextPluginTest::registryColumns();
    QTest::addRow("iCalendar") << u"text/calendar"_s << u"quorlex_calendarextractor"_s;
}

void TestCalendar::throughWorker_data()
{
    TextPluginTest::workerColumns();
    // checkThroughWorker() wants the sentence exactly once in the text; the same words as Location
    // do not count, as properties are kept apart.
    QTest::addRow("invitation") << u"calendar/invitation.ics"_s << u"invite.ics"_s << u"text/calendar"_s
                                << u"Salle Hérault, bâtiment B"_s << Pairs{{u"Location"_s, u"Salle Hérault, bâtiment B"_s}};
    QTest::addRow("invitation cut short") << u"calendar/unended.ics"_s << u"invite.ics"_s << u"text/calendar"_s
                                          << u"Relire le chapitre sur sudo"_s << Pairs{{u"Location"_s, u"Salle Hérault, bâtiment B"_s}};
}

QTEST_GUILESS_MAIN(TestCalendar)
#include "tst_calendar.moc"
