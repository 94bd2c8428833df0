// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

namespace KFileMetaData
{
class ExtractionResult;
}

/**
 * The text of a document converted from a markup (HTML, RTF) and what the
 * document says about itself. Fields it does not give stay empty.
 */
struct ConvertedText {
    /// The visible text; lines end with '\n', no markup left.
    QString text;
    QString title;
    QString author;
    QString subject;
    QString description;
    QString keywords;
    QString comment;
    QString generator;
    QString language;
    QDateTime creationDate;
    /// The charset the bytes were read in.
    QByteArray charset;

    /**
     * The most UTF-16 units a field (title, author, ...) keeps: a title of a
     * few lines is plenty, and a document may claim megabytes for one.
     */
    static constexpr qsizetype maximumFieldLength = 4096;

    /// @p value cut to maximumFieldLength, ending with an ellipsis when cut, never inside a surrogate pair.
    static QString cappedField(QString value);

    /**
     * How many UTF-16 units from the start of @p text take at most @p room
     * bytes in UTF-8, never splitting a pair; @p bytes, when given, gets
     * their size. A lone surrogate counts three bytes, as the replacement
     * character it is written as.
     */
    static qsizetype utf8FittingLength(QStringView text, qint64 room, qint64 *bytes = nullptr);

    /// An absolute date with its offset, as "2024-03-01 10:15:00 +01:00"; empty when invalid.
    static QString dateText(const QDateTime &dateTime);

    /**
     * Hands the text (with ExtractPlainText) and the non-empty fields (with
     * ExtractMetaData) to @p result, as the plugins of this project do;
     * each field within maximumFieldLength.
     */
    void addTo(KFileMetaData::ExtractionResult *result) const;
};
