// SPDX-License-Identifier: GPL-3.0-or-later
#include <kwt/Helpers.h>
#include <kwt/Translator.h>

#include <QIODevice>
#include <QStringConverter>

#include <cstdio>

namespace
{
// Returning the stream it was given lets out() and err() run this as the initialiser of a static
// reference, so the encoding is set once per stream.
QTextStream &utf8Stream(QTextStream &stream)
{
    stream.setEncoding(QStringConverter::Utf8);
    return stream;
}
} // namespace

QTextStream &FileHelper::out()
{
    static QTextStream stream(stdout, QIODevice::WriteOnly);
    // Statics are initialised in the order they are declared and on the first call only: the
    // stream exists before its encoding is set, and later calls skip both steps.
    static QTextStream &ready = utf8Stream(stream);
    return ready;
}

QTextStream &FileHelper::err()
{
    static QTextStream stream(stderr, QIODevice::WriteOnly);
    static QTextStream &ready = utf8Stream(stream);
    return ready;
}

QString TimestampHelper::timestampShortLong(const QDateTime &dateTime, const QLocale &locale)
{
    // One format for the whole date-time, so that a zone field in the long
    // time format is taken from the date-time itself.
    const QString format = locale.dateFormat(QLocale::ShortFormat) + QLatin1Char(' ')
        + locale.timeFormat(QLocale::LongFormat);
    return locale.toString(dateTime, format);
}

QString Text::justifyLabel(const QString &label, int width, bool leftAlign, const QChar &fill)
{
    // The 1 is the blank between label and fill. "Port" in a width of 13 leaves 13 - 4 - 1 = 8
    // fill characters; in a width of 5 it leaves 0, so the label goes back alone.
    const qsizetype fillCount = width - label.size() - 1;
    if (fillCount < 1) {
        return label;
    }
    const QString filler(fillCount, fill);
    if (leftAlign) {
        return label + QLatin1Char(' ') + filler;
    }
    return filler + QLatin1Char(' ') + label;
}

QString Text::forConsole(const QString &text)
{
    QString shown;
    shown.reserve(text.size());
    // Works on code points, not UTF-16 units: a format character stored as a surrogate pair is
    // judged whole and becomes one blank. Line feeds and tabs count as control characters and
    // become blanks too.
    for (const char32_t c : QStringView(text).toUcs4()) {
        const QChar::Category category = QChar::category(c);
        if (category == QChar::Other_Control || category == QChar::Other_Format || category == QChar::Separator_Line
            || category == QChar::Separator_Paragraph) {
            shown += QLatin1Char(' ');
        } else {
            shown += QChar::fromUcs4(c);
        }
    }
    return shown;
}

// Before any bundle is inserted the language is empty, which selects the English text.
QString Kwt::defaultCopyright()
{
    return defaultCopyright(Translator::getInstance()->language());
}

QString Kwt::defaultCopyright(const QString &code)
{
    // Compares what stands before the first underscore, with case: "fr_FR" and a bare "fr" both
    // give French, "en_US" gives English.
    if (code.section(QLatin1Char('_'), 0, 0) == QLatin1String("fr")) {
        return QStringLiteral(
            "Copyright (C) 2026 les développeurs de quorlex. Logiciel libre sous licence GNU GPL, version 3 ou "
            "ultérieure ; il est fourni SANS AUCUNE GARANTIE.");
    }
    return QStringLiteral(
        "Copyright (C) 2026 the quorlex developers. Free software under the GNU GPL, version 3 or later; "
        "it comes with ABSOLUTELY NO WARRANTY.");
}
