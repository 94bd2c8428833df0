// SPDX-License-Identifier: GPL-3.0-or-later
#include "StoredText.h"

#include <kwt/Helpers.h>

namespace
{
constexpr int rulerWidth = 80;
constexpr int labelWidth = 40;

// A value keeps to its line of the block: a description over several lines
// would otherwise read as lines of the text or as labels of their own.
QString oneLine(QString value)
{
    for (QChar &c : value) {
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QChar::LineSeparator || c == QChar::ParagraphSeparator) {
            c = QLatin1Char(' ');
        }
    }
    return value;
}
} // namespace

QString storedText(const ExtractingResult &result)
{
    if (!result.success) {
        return result.error;
    }
    QString stored;
    if (!result.properties.isEmpty()) {
        const QString ruler(rulerWidth, QLatin1Char('='));
        stored += ruler + QLatin1Char('\n');
        for (const auto &[name, value] : std::as_const(result.properties)) {
            stored += Text::justifyLabel(name, labelWidth, true, QLatin1Char('.')) + QLatin1Char(' ') + oneLine(value)
                + QLatin1Char('\n');
        }
        stored += ruler + QLatin1Char('\n');
    }
    stored += result.text;
    return stored;
}
