// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <OwnExtractorPlugin.h>

/**
 * Events, tasks and journal entries of an iCalendar (or vCalendar) file,
 * read with KCalendarCore: summaries, descriptions, locations, categories,
 * the organiser and attendees with name and address, and start, end and due
 * times as absolute dates. The first entry's summary, description, location
 * and organiser come as properties; not its creation time, which the library
 * sets to the time of reading when the file gives none.
 */
class CalendarExtractor : public OwnExtractorPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID kfilemetadata_extractor_iid FILE "calendarextractor.json")
    Q_INTERFACES(KFileMetaData::ExtractorPlugin)

public:
    explicit CalendarExtractor(QObject *parent = nullptr);

    void extract(KFileMetaData::ExtractionResult *result) override;
};
