// SPDX-License-Identifier: GPL-3.0-or-later
#include "TagExtractor.h"

#include <KFileMetaData/ExtractionResult>

#include <QFile>
#include <QSet>

#include <taglib/fileref.h>
#include <taglib/tpropertymap.h>

namespace
{
// A tag value is a title, a comment or lyrics: a few KiB hold any real one.
constexpr qsizetype maxValueLength = 4096;
// Counted over all tags of a file together: a tag with three values uses three lines.
constexpr int maxLines = 256;

// The tags the KF6 TagLib plugin stores as properties, by TagLib's names.
bool mappedByKf6(const QString &key)
{
    // The lookup is case-sensitive and the names are upper case, so callers must pass the key in
    // upper case.
    static const QSet<QString> mapped = {
        QStringLiteral("TITLE"),       QStringLiteral("ARTIST"),      QStringLiteral("ALBUM"),
        QStringLiteral("ALBUMARTIST"), QStringLiteral("ALBUM ARTIST"), QStringLiteral("GENRE"),
        QStringLiteral("COMMENT"),     QStringLiteral("COMPOSER"),    QStringLiteral("LYRICIST"),
        QStringLiteral("CONDUCTOR"),   QStringLiteral("ARRANGER"),    QStringLiteral("ENSEMBLE"),
        QStringLiteral("LOCATION"),    QStringLiteral("PERFORMER"),   QStringLiteral("LANGUAGE"),
        QStringLiteral("PUBLISHER"),   QStringLiteral("LABEL"),       QStringLiteral("AUTHOR"),
        QStringLiteral("COPYRIGHT"),   QStringLiteral("LICENSE"),     QStringLiteral("COMPILATION"),
        QStringLiteral("TRACKNUMBER"), QStringLiteral("DISCNUMBER"),  QStringLiteral("DATE"),
        QStringLiteral("YEAR"),        QStringLiteral("OPUS"),        QStringLiteral("RATING"),
    };
    return mapped.contains(key) || key.startsWith(QLatin1String("REPLAYGAIN_"));
}

// Tags that describe the encoding, not the recording: nothing a reader searches for.
bool technical(const QString &key)
{
    static const QSet<QString> tags = {QStringLiteral("ENCODING"), QStringLiteral("ENCODER"), QStringLiteral("LENGTH")};
    return tags.contains(key);
}

// The ellipsis comes on top of the limit: a value of 5000 UTF-16 units comes back as 4096 and the
// mark, 4097 in all.
QString capped(QString value)
{
    if (value.size() > maxValueLength) {
        value.truncate(maxValueLength);
        value += QStringLiteral("…");
    }
    return value;
}

// Goes through wide characters, so that text outside Latin-1 survives.
QString fromTagLib(const TagLib::String &text)
{
    return QString::fromStdWString(text.toWString());
}
} // namespace

TagExtractor::TagExtractor(QObject *parent)
    : OwnExtractorPlugin(parent)
{
}

void TagExtractor::extract(KFileMetaData::ExtractionResult *result)
{
    // All this plugin gives is text, so the file is not even opened when the caller wants none.
    if (!(result->inputFlags() & KFileMetaData::ExtractionResult::ExtractPlainText)) {
        return;
    }
    const QByteArray path = QFile::encodeName(result->inputUrl());
    // False skips the audio properties (duration, bitrate), which are not used here.
    const TagLib::FileRef file(path.constData(), false);
    if (file.isNull()) {
        return;
    }
    const TagLib::PropertyMap properties = file.properties();
    QString text;
    int lines = 0;
    for (auto it = properties.begin(); it != properties.end() && lines < maxLines; ++it) {
        const QString name = fromTagLib(it->first).trimmed();
        // Upper case serves the lookups only; the line written keeps the name as TagLib gives it.
        if (name.isEmpty() || mappedByKf6(name.toUpper()) || technical(name.toUpper())) {
            continue;
        }
        for (const TagLib::String &value : it->second) {
            const QString shown = capped(fromTagLib(value).trimmed());
            // Checked again here, since one tag can hold many values: at 255 lines, a tag with
            // three gets its first in and loses the other two.
            if (shown.isEmpty() || lines >= maxLines) {
                continue;
            }
            // The name is capped too, as a free-form one comes from the file and can be as long as
            // a value.
            text += capped(name) + QStringLiteral(": ") + shown + QLatin1Char('\n');
            ++lines;
        }
    }
    if (!text.isEmpty()) {
        result->append(text);
    }
}
