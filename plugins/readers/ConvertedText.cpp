// SPDX-License-Identifier: GPL-3.0-or-later
#include "ConvertedText.h"

#include <cstdlib>

#include <KFileMetaData/ExtractionResult>

// Gathers the steps that text converted from markup needs on its way out: fitting it into a byte
// budget, writing dates, capping fields and handing all of it to a result. addTo() runs every text
// field through cappedField(), so the struct may hold blanks and overlong values until then. The
// other helpers are independent of the struct's fields.
qsizetype ConvertedText::utf8FittingLength(QStringView text, qint64 room, qint64 *bytes)
{
    qint64 counted = 0;
    qsizetype length = 0;
    while (length < text.size()) {
        const char16_t c = text.at(length).unicode();
        qsizetype units = 1;
        qint64 size = 3;
        if (c < 0x80) {
            size = 1;
        } else if (c < 0x800) {
            size = 2;
        } else if (QChar::isHighSurrogate(c) && length + 1 < text.size() && QChar::isLowSurrogate(text.at(length + 1).unicode())) {
            units = 2;
            size = 4;
        }
        // With room for 4 bytes, "aé€" stops after two units: 1 + 2 bytes fit, the euro sign's 3
        // do not.
        if (counted + size > room) {
            break;
        }
        counted += size;
        length += units;
    }
    if (bytes) {
        *bytes = counted;
    }
    return length;
}

QString ConvertedText::dateText(const QDateTime &dateTime)
{
    if (!dateTime.isValid()) {
        return {};
    }
    const int offset = dateTime.offsetFromUtc();
    // The sign is written separately, so the parts must be positive: -12600 seconds give 210
    // minutes, then 03 and 30, for "-03:30".
    const int minutes = std::abs(offset) / 60;
    return dateTime.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss "))
        + QStringLiteral("%1%2:%3").arg(offset < 0 ? QStringLiteral("-") : QStringLiteral("+")).arg(minutes / 60, 2, 10, QLatin1Char('0')).arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

QString ConvertedText::cappedField(QString value)
{
    if (value.size() <= maximumFieldLength) {
        return value;
    }
    // One unit is left for the ellipsis. When the last kept unit is a high surrogate, its partner
    // falls beyond the cut, so it goes too.
    qsizetype cut = maximumFieldLength - 1;
    if (value.at(cut - 1).isHighSurrogate()) {
        --cut;
    }
    value.truncate(cut);
    value.append(QChar(0x2026));
    return value;
}

void ConvertedText::addTo(KFileMetaData::ExtractionResult *result) const
{
    using KFileMetaData::ExtractionResult;
    using KFileMetaData::Property::Property;

    if ((result->inputFlags() & ExtractionResult::ExtractPlainText) && !text.isEmpty()) {
        result->append(text);
    }
    if (!(result->inputFlags() & ExtractionResult::ExtractMetaData)) {
        return;
    }
    const std::pair<Property, const QString *> fields[] = {
        {KFileMetaData::Property::Title, &title},
        {KFileMetaData::Property::Author, &author},
        {KFileMetaData::Property::Subject, &subject},
        {KFileMetaData::Property::Description, &description},
        {KFileMetaData::Property::Keywords, &keywords},
        {KFileMetaData::Property::Comment, &comment},
        {KFileMetaData::Property::Generator, &generator},
        {KFileMetaData::Property::Language, &language},
    };
    for (const auto &[property, value] : fields) {
        // Blanks are collapsed before the cap, so they do not use up its length, and a field of
        // blanks alone is not added.
        const QString trimmed = cappedField(value->simplified());
        if (!trimmed.isEmpty()) {
            result->add(property, trimmed);
        }
    }
    if (creationDate.isValid()) {
        result->add(KFileMetaData::Property::CreationDate, creationDate);
    }
}
