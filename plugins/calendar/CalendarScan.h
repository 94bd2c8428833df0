// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>

/**
 * What of an iCalendar or vCalendar file KCalendarCore is given: its
 * complete components, within bounds, in one linear pass over its lines.
 *
 * Written here because the library believes the file: a calendar cut short
 * (no END:VCALENDAR, or an event cut in the middle) gives nothing at all,
 * and incidences sharing one UID (a recurring event's overrides) cost it
 * time quadratic in their number. The scan keeps each component of the
 * calendar (event, task, journal entry, time zone...) that ends, drops one
 * cut by the end of the file, closes a calendar left open, and keeps at most
 * maxPerUid incidences of one UID: the later ones are left out.
 */
namespace CalendarScan
{
/// Incidences of one UID given to the library: far more than any real recurring event overrides.
inline constexpr int maxPerUid = 1000;
/// Components nested deeper than this (an alarm in an event in a calendar is 3) are left out.
inline constexpr int maxDepth = 8;

struct Scanned {
    /// The calendar as the library is given it.
    QByteArray content;
    /// Incidences were left out for sharing their UID with maxPerUid others.
    bool uidBoundReached = false;
};

/// The complete components of @p content, at most @p perUid incidences per UID.
Scanned complete(const QByteArray &content, int perUid = maxPerUid);
} // namespace CalendarScan
