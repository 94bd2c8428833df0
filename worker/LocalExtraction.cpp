// SPDX-License-Identifier: GPL-3.0-or-later
#include "LocalExtraction.h"

#include <AnswerStream.h>
#include <ConvertedText.h>
#include "Dispatch.h"

#include <WalkResult.h>
#include <StoredNotices.h>

#include <KFileMetaData/ExtractionResult>
#include <KFileMetaData/PropertyInfo>

#include <QDateTime>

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

ExtractingResult extractLocally(const ContainerWalk::Settings &walk, const QString &absolutePath, bool metadata,
                                const std::function<void(const QString &)> &typeDetected, const QLocale &dateLocale)
{
    ExtractingResult result;
    KFileMetaData::ExtractionResult::Flags flags = KFileMetaData::ExtractionResult::ExtractPlainText;
    if (metadata) {
        flags |= KFileMetaData::ExtractionResult::ExtractMetaData;
    }
    // Without a host nothing can be chosen: the type alone is told.
    static const ExtractorRegistry noPlugins{QString()};
    static const Dispatch bare(noPlugins);
    const ExtractionHost &host = walk.host ? *walk.host : bare;

    const ExtractionHost::Extracted extracted = host.extract(
        absolutePath,
        // Each plugin walks the attachment's containers afresh, with the worker's settings.
        [&](const QString &mimeType) {
            // What this plugin reads is handed over only while no plugin before it gave a text.
            if (walk.stream) {
                walk.stream->beginExtractor();
            }
            return std::make_unique<WalkResult>(absolutePath, mimeType, flags, walk);
        },
        [&](WalkResult &extraction) {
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
        },
        [&](const QString &mimeType) {
            result.mimeType = mimeType;
            if (typeDetected) {
                typeDetected(mimeType);
            }
        });
    if (!extracted.served) {
        result.error = StoredNotices::noExtractor(result.mimeType);
        return result;
    }
    result.success = true;
    return result;
}
