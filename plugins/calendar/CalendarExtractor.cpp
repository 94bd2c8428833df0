// SPDX-License-Identifier: GPL-3.0-or-later
#include "CalendarExtractor.h"

#include <FileContent.h>

#include <KCalendarCore/Event>
#include <KCalendarCore/ICalFormat>
#include <KCalendarCore/MemoryCalendar>
#include <KCalendarCore/Todo>
#include <KCalendarCore/VCalFormat>
#include <KFileMetaData/ExtractionResult>

#include <QLocale>
#include <QTimeZone>

namespace
{
// Absolute and the same in every language, so that a search for the day finds it.
QString absoluteTime(const QDateTime &time, bool allDay)
{
    if (!time.isValid()) {
        return {};
    }
    if (allDay) {
        return time.date().toString(Qt::ISODate);
    }
    QString text = QLocale::c().toString(time, QStringLiteral("yyyy-MM-dd HH:mm"));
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
    auto calendar = KCalendarCore::MemoryCalendar::Ptr(new KCalendarCore::MemoryCalendar(QTimeZone::utc()));
    KCalendarCore::ICalFormat iCalendar;
    if (!iCalendar.fromRawString(calendar, *content)) {
        KCalendarCore::VCalFormat vCalendar;
        if (!vCalendar.fromRawString(calendar, *content)) {
            return;
        }
    }
    result->addType(KFileMetaData::Type::Document);

    // Events first, then tasks and journal entries, each in start order.
    KCalendarCore::Incidence::List incidences;
    for (const auto &event : calendar->events(KCalendarCore::EventSortStartDate)) {
        incidences.append(event);
    }
    for (const auto &todo : calendar->todos(KCalendarCore::TodoSortStartDate)) {
        incidences.append(todo);
    }
    for (const auto &journal : calendar->journals(KCalendarCore::JournalSortDate)) {
        incidences.append(journal);
    }

    QString text;
    for (const KCalendarCore::Incidence::Ptr &incidence : std::as_const(incidences)) {
        appendLine(text, incidence->summary());
        const bool allDay = incidence->allDay();
        QString when = absoluteTime(incidence->dtStart(), allDay);
        QDateTime end;
        if (const auto event = incidence.dynamicCast<KCalendarCore::Event>(); event && event->hasEndDate()) {
            end = event->dtEnd();
        } else if (const auto todo = incidence.dynamicCast<KCalendarCore::Todo>(); todo && todo->hasDueDate()) {
            end = todo->dtDue();
        }
        const QString until = absoluteTime(end, allDay);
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

    if ((result->inputFlags() & KFileMetaData::ExtractionResult::ExtractPlainText) && !text.trimmed().isEmpty()) {
        result->append(text.trimmed());
    }
    if ((result->inputFlags() & KFileMetaData::ExtractionResult::ExtractMetaData) && !incidences.isEmpty()) {
        const KCalendarCore::Incidence::Ptr &first = incidences.first();
        if (!first->summary().trimmed().isEmpty()) {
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
