// SPDX-License-Identifier: GPL-3.0-or-later
#include "StoredText.h"

#include <kwt/Helpers.h>

#include <QStringEncoder>

#include <algorithm>
#include <cstring>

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

// The block of properties between its two rulers; empty without properties.
QString propertiesBlock(const ExtractingResult &result)
{
    if (result.properties.isEmpty()) {
        return {};
    }
    const QString ruler(rulerWidth, QLatin1Char('='));
    QString block = ruler + QLatin1Char('\n');
    for (const auto &[name, value] : std::as_const(result.properties)) {
        block += Text::justifyLabel(name, labelWidth, true, QLatin1Char('.')) + QLatin1Char(' ') + oneLine(value)
            + QLatin1Char('\n');
    }
    block += ruler + QLatin1Char('\n');
    return block;
}

// A failure that kept nothing read before it: its error text alone.
bool errorAlone(const ExtractingResult &result)
{
    return !result.success
        && !(result.partial && (!result.text.isEmpty() || !result.utf8Text.isEmpty() || !result.properties.isEmpty()));
}

// What follows the text of a failure that kept it: a line end unless the
// text ends with one, then the error text.
QString errorLine(const ExtractingResult &result, bool textEndsWithLine)
{
    if (result.success) {
        return {};
    }
    const bool empty = result.text.isEmpty() && result.utf8Text.isEmpty();
    return (empty || textEndsWithLine ? QString() : QStringLiteral("\n")) + result.error;
}

bool endsWithLine(const ExtractingResult &result)
{
    return !result.utf8Text.isEmpty() ? result.utf8Text.endsWith('\n') : result.text.endsWith(QLatin1Char('\n'));
}
} // namespace

qsizetype storedPropertyBytes(const QString &name, const QString &value, bool first)
{
    const QString line = Text::justifyLabel(name, labelWidth, true, QLatin1Char('.')) + QLatin1Char(' ') + oneLine(value) + QLatin1Char('\n');
    return line.toUtf8().size() + (first ? 2 * (rulerWidth + 1) : 0);
}

QString storedText(const ExtractingResult &result)
{
    if (errorAlone(result)) {
        return result.error;
    }
    return propertiesBlock(result) + result.text + QString::fromUtf8(result.utf8Text) + errorLine(result, endsWithLine(result));
}

QByteArray storedTextUtf8(ExtractingResult &&result)
{
    if (errorAlone(result)) {
        return result.error.toUtf8();
    }
    const QByteArray block = propertiesBlock(result).toUtf8();
    const QByteArray error = errorLine(result, endsWithLine(result)).toUtf8();
    if (!result.utf8Text.isEmpty() || result.text.isEmpty()) {
        // The worker's bytes stay where they are: the buffer grows in place
        // (or is moved by the system, not copied beside itself), the text
        // slides behind the room the block takes.
        QByteArray stored = std::move(result.utf8Text);
        const qsizetype textBytes = stored.size();
        stored.resize(block.size() + textBytes);
        std::memmove(stored.data() + block.size(), stored.constData(), size_t(textBytes));
        std::copy(block.cbegin(), block.cend(), stored.begin());
        stored += error;
        return stored;
    }
    const QString text = std::move(result.text);
    // Encoded straight behind the block: room for the worst case is asked
    // for, but only the pages written are ever touched.
    QStringEncoder encoder(QStringEncoder::Utf8);
    QByteArray stored(block.size() + encoder.requiredSpace(text.size()), Qt::Uninitialized);
    std::copy(block.cbegin(), block.cend(), stored.begin());
    char *end = encoder.appendToBuffer(stored.data() + block.size(), text);
    stored.truncate(end - stored.constData());
    stored += error;
    return stored;
}
