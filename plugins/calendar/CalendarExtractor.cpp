// SPDX-License-Identifier: GPL-3.0-or-later
#include "CalendarExtractor.h"
#include "CalendarScan.h"

#include <FileContent.h>
#include <StoredNotices.h>

#include <KCalendarCore/Event>
#include <KCalendarCore/ICalFormat>
#include <KCalendarCore/Journal>
#include <KCalendarCore/MemoryCalendar>
#include <KCalendarCore/Todo>
#include <KCalendarCore/VCalFormat>
#include <KFileMetaData/ExtractionResult>

#include <QLocale>
#include <QTimeZone>

#include <algorithm>
#include <tuple>
#include <vector>

namespace
{
// Absolute and the same in every language, so that a search for the day finds it.
QString absoluteTime(const QDateTime &time, bool allDay)
{
    // An unset time gives an empty string, which appendLine() drops and extract() takes to mean
    // there is no start or no end to show.
    if (!time.isValid()) {
        return {};
    }
    // The clock time of an all-day entry carries no meaning, so only the date is written, without
    // a zone.
    if (allDay) {
        return time.date().toString(Qt::ISODate);
    }
    // The time is written as it stands in its own zone, not converted, so the zone has to follow
    // it for the moment to be clear.
    QString text = QLocale::c().toString(time, QStringLiteral("yyyy-MM-dd HH:mm"));
    // UTC comes in two forms, as a time spec of its own and as a time zone, and both must read the
    // same: "2024-03-05 14:30 UTC". A named zone gives its identifier, as in "2024-03-05 14:30
    // Europe/Berlin". A time in neither form, such as local time, gets no suffix.
    if (time.timeSpec() == Qt::UTC || (time.timeSpec() == Qt::TimeZone && time.timeZone() == QTimeZone::utc())) {
        text += QStringLiteral(" UTC");
    } else if (time.timeSpec() == Qt::TimeZone) {
        text += QLatin1Char(' ') + QString::fromUtf8(time.timeZone().id());
    }
    return text;
}

QString person(const KCalendarCore::Person &who)
{
    return who.fullName();
}

// When an incidence comes in the text: at its start, a task without one at its due time.
QDateTime timeOf(const KCalendarCore::Incidence::Ptr &incidence)
{
    if (incidence->dtStart().isValid()) {
        return incidence->dtStart();
    }
    if (const auto todo = incidence.dynamicCast<KCalendarCore::Todo>(); todo && todo->hasDueDate()) {
        return todo->dtDue();
    }
    return {};
}

// Dated ones in time order, then the undated; equals by summary and
// description, so that the text is the same at every reading. KCalendarCore's
// own sorting is no strict order once incidences lack dates: std::sort then
// reads outside the list (past sixteen undated tasks in a vCalendar file, it
// crashes), and undated ones follow the random identifiers it gives them.
template<typename List>
void appendInTimeOrder(KCalendarCore::Incidence::List &incidences, const List &list)
{
    // The sort keys are taken once per incidence, in the order they are compared. The undated flag
    // comes first because false sorts before true.
    struct Keyed {
        bool undated;
        qint64 time;
        QString summary;
        QString description;
        KCalendarCore::Incidence::Ptr incidence;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(size_t(list.size()));
    for (const auto &incidence : list) {
        // timeOf() dereferences the pointer, so a null entry has to be skipped before it.
        if (!incidence) {
            continue;
        }
        const QDateTime time = timeOf(incidence);
        // The 0 given to an undated entry is only a filler that makes undated entries equal in
        // time, so that their summaries decide. It cannot mix them with entries of 1970: (false,
        // 5000) sorts before (true, 0).
        keyed.push_back({!time.isValid(), time.isValid() ? time.toMSecsSinceEpoch() : 0, incidence->summary(),
                         incidence->description(), incidence});
    }
    // Comparing the four keys as one tuple gives a strict order even when dates are missing.
    // Entries equal in all four keep the order of the list, and their text differs at most in
    // fields such as the location.
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed &a, const Keyed &b) {
        return std::tie(a.undated, a.time, a.summary, a.description) < std::tie(b.undated, b.time, b.summary, b.description);
    });
    for (const Keyed &entry : keyed) {
        incidences.append(entry.incidence);
    }
}

void appendLine(QString &text, const QString &line)
{
    const QString trimmed = line.trimmed();
    if (!trimmed.isEmpty()) {
        text += trimmed + QLatin1Char('\n');
    }
}
} // namespace

CalendarExtractor::CalendarExtractor(QObject *parent)
    : OwnExtractorPlugin(parent)
{
}

void CalendarExtractor::extract(KFileMetaData::ExtractionResult *result)
{
    const std::optional<QByteArray> content = FileContent::read(result->inputUrl());
    if (!content) {
        return;
    }
    // What is complete and within bounds: the library believes the rest.
    const CalendarScan::Scanned scanned = CalendarScan::complete(*content);
    // The calendar's zone is fixed rather than taken from the system, so that the result does not
    // depend on the machine.
    auto calendar = KCalendarCore::MemoryCalendar::Ptr(new KCalendarCore::MemoryCalendar(QTimeZone::utc()));
    KCalendarCore::ICalFormat iCalendar;
    // vCalendar is tried only after iCalendar has failed, on the same scanned content. If both
    // fail, the result is left untouched, without even a type.
    if (!iCalendar.fromRawString(calendar, scanned.content)) {
        KCalendarCore::VCalFormat vCalendar;
        if (!vCalendar.fromRawString(calendar, scanned.content)) {
            return;
        }
    }
    result->addType(KFileMetaData::Type::Document);

    // Events first, then tasks and journal entries, each in time order.
    KCalendarCore::Incidence::List incidences;
    // Each call sorts its own list and appends it, so the order of these calls decides which entry
    // is first and gives the properties below: a task due earlier still comes after every event.
    appendInTimeOrder(incidences, calendar->rawEvents());
    appendInTimeOrder(incidences, calendar->rawTodos());
    appendInTimeOrder(incidences, calendar->rawJournals());

    QString text;
    for (const KCalendarCore::Incidence::Ptr &incidence : std::as_const(incidences)) {
        appendLine(text, incidence->summary());
        const bool allDay = incidence->allDay();
        QString when = absoluteTime(incidence->dtStart(), allDay);
        QDateTime end;
        // An event ends at its end time and a task at its due time. For a journal entry, end stays
        // invalid and until empty.
        if (const auto event = incidence.dynamicCast<KCalendarCore::Event>(); event && event->hasEndDate()) {
            end = event->dtEnd();
        } else if (const auto todo = incidence.dynamicCast<KCalendarCore::Todo>(); todo && todo->hasDueDate()) {
            end = todo->dtDue();
        }
        const QString until = absoluteTime(end, allDay);
        // A start and a different end make a range, "2024-05-01 – 2024-05-03". Equal ones are
        // written once, and a task with only a due time shows that time alone.
        if (!until.isEmpty() && until != when) {
            when = when.isEmpty() ? until : when + QStringLiteral(" – ") + until;
        }
        appendLine(text, when);
        appendLine(text, incidence->location());
        appendLine(text, incidence->description());
        appendLine(text, incidence->categories().join(QStringLiteral(", ")));
        appendLine(text, incidence->comments().join(QLatin1Char('\n')));
        if (!incidence->organizer().isEmpty()) {
            appendLine(text, person(incidence->organizer()));
        }
        for (const KCalendarCore::Attendee &attendee : incidence->attendees()) {
            appendLine(text, attendee.fullName());
        }
        text += QLatin1Char('\n');
    }

    text = text.trimmed();
    // The notice is added after the trimming, which would take its line break away. The blank line
    // before it is needed only when there is text above.
    if (scanned.uidBoundReached) {
        text += (text.isEmpty() ? QString() : QStringLiteral("\n\n")) + StoredNotices::overridesLimit(CalendarScan::maxPerUid) + QLatin1Char('\n');
    }
    if ((result->inputFlags() & KFileMetaData::ExtractionResult::ExtractPlainText) && !text.isEmpty()) {
        result->append(text);
    }
    // The test for an empty list guards first(): a calendar can parse well and hold no entries.
    if ((result->inputFlags() & KFileMetaData::ExtractionResult::ExtractMetaData) && !incidences.isEmpty()) {
        const KCalendarCore::Incidence::Ptr &first = incidences.first();
        if (!first->summary().trimmed().isEmpty()) {
            // A title goes on one line, so inner line breaks become single spaces; the description
            // below is only trimmed and keeps its lines.
            result->add(KFileMetaData::Property::Title, first->summary().simplified());
        }
        if (!first->description().trimmed().isEmpty()) {
            result->add(KFileMetaData::Property::Description, first->description().trimmed());
        }
        if (!first->location().trimmed().isEmpty()) {
            result->add(KFileMetaData::Property::Location, first->location().simplified());
        }
        if (!first->organizer().isEmpty()) {
            result->add(KFileMetaData::Property::Author, first->organizer().fullName());
        }
    }
}
