// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QChar>
#include <QDateTime>
#include <QLocale>
#include <QString>
#include <QTextStream>

class FileHelper
{
public:
    /// UTF-8 text stream on standard output, the same object on every call.
    static QTextStream &out();
    /// UTF-8 text stream on standard error, the same object on every call.
    static QTextStream &err();
};

class TimestampHelper
{
public:
    /// The locale's short date, a blank and its long time: "15/12/2026 03:24:16 UTC".
    static QString timestampShortLong(const QDateTime &dateTime, const QLocale &locale);
};

class Text
{
public:
    /**
     * Fits @p label into a column of @p width characters: with @p leftAlign
     * the label, a blank, then @p fill up to the width ("Port ........");
     * otherwise the fill first, a blank, then the label. A label that leaves
     * no room for a blank and one fill character comes back unchanged: it is
     * never cut.
     */
    static QString justifyLabel(const QString &label, int width, bool leftAlign, const QChar &fill);

    /**
     * @p text with every control, format (Unicode Cf), line and paragraph
     * separator character as a blank: a text from outside (a file name, a
     * worker's error) cannot forge console lines, nor read otherwise than it is.
     */
    static QString forConsole(const QString &text);
};

class Kwt
{
public:
    /**
     * The notice line shown after the banner: copyright and licence, in the
     * language of the translator's bundle (English unless it is French).
     */
    static QString defaultCopyright();
    /// The same line for the language @p code ("fr_FR", "en_US"...): French for "fr", else English.
    static QString defaultCopyright(const QString &code);
};
