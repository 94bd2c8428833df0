// SPDX-License-Identifier: GPL-3.0-or-later
#include "LocalExtraction.h"

#include <ContentType.h>
#include <ConvertedText.h>
#include <ExtractorRegistry.h>
#include <StoredNotices.h>

#include <KFileMetaData/ExtractionResult>
#include <KFileMetaData/MimeUtils>
#include <KFileMetaData/PropertyInfo>

#include <QDateTime>
#include <QMimeDatabase>

QString storedPropertyValue(int property, const QVariant &value, const QLocale &locale)
{
    // KFileMetaData shows recent dates as "Just now" or "Today at ...":
    // true on screen, false in a text that is stored for years.
    const QString pattern = QStringLiteral("dddd d MMMM yyyy HH:mm:ss");
    if (value.typeId() == QMetaType::QDateTime) {
        return locale.toString(value.toDateTime().toLocalTime(), pattern);
    }
    if (value.typeId() == QMetaType::QDate) {
        return locale.toString(value.toDate(), QStringLiteral("dddd d MMMM yyyy"));
    }
    return KFileMetaData::PropertyInfo(static_cast<KFileMetaData::Property::Property>(property)).formatAsDisplayString(value);
}

ExtractingResult extractLocally(const ContainerWalk::Settings &walk, const QMimeDatabase &mimeDatabase,
                                const QString &absolutePath, bool metadata,
                                const std::function<void(const QString &)> &typeDetected, const QLocale &dateLocale)
{
    ExtractingResult result;

    // Content first, so that a misleading or meaningless name does not decide the type.
    const QMimeType mimeType = ContentType::detect(absolutePath, mimeDatabase);
    result.mimeType = mimeType.name();
    if (typeDetected) {
        typeDetected(result.mimeType);
    }

    // An empty attachment has an empty text: no extractor is missing for it.
    if (result.mimeType == QLatin1String("application/x-zerosize")) {
        result.success = true;
        return result;
    }

    const QList<ExtractorRegistry::Entry> extractors =
        walk.registry ? walk.registry->extractorsFor(result.mimeType) : QList<ExtractorRegistry::Entry>();
    if (extractors.isEmpty()) {
        result.error = StoredNotices::noExtractor(result.mimeType);
        return result;
    }

    KFileMetaData::ExtractionResult::Flags flags = KFileMetaData::ExtractionResult::ExtractPlainText;
    if (metadata) {
        flags |= KFileMetaData::ExtractionResult::ExtractMetaData;
    }

    for (const ExtractorRegistry::Entry &extractor : extractors) {
        WalkResult extraction(absolutePath, result.mimeType, flags, walk);
        extractor.extract(&extraction);

        if (result.text.isEmpty()) {
            result.text = extraction.text();
        }
        if (metadata) {
            const KFileMetaData::PropertyMultiMap properties = extraction.properties();
            for (auto it = properties.cbegin(); it != properties.cend(); ++it) {
                const KFileMetaData::PropertyInfo propertyInfo(it.key());
                // A document may claim megabytes for a title: each value keeps to a few lines.
                result.properties.append({propertyInfo.displayName(),
                                          ConvertedText::cappedField(storedPropertyValue(it.key(), it.value(), dateLocale))});
            }
        }
    }

    result.success = true;
    return result;
}
