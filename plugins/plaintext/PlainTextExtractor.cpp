// SPDX-License-Identifier: GPL-3.0-or-later
#include "PlainTextExtractor.h"

#include <FileContent.h>
#include <TextDecoder.h>

#include <KFileMetaData/ExtractionResult>

// Turns a file into plain text and a line count. The bytes are read whole within the size cap,
// decoded and given uniform line ends first, so both results come from the same cleaned text. Each
// is added only if its flag is set; an unreadable file adds nothing, not even the type.
PlainTextExtractor::PlainTextExtractor(QObject *parent)
    : OwnExtractorPlugin(parent)
{
}

void PlainTextExtractor::extract(KFileMetaData::ExtractionResult *result)
{
    const std::optional<QByteArray> content = FileContent::read(result->inputUrl());
    if (!content) {
        return;
    }
    result->addType(KFileMetaData::Type::Text);

    QString text = TextDecoder::decode(*content).text;
    // One line end, whatever system wrote the file; NUL is no text.
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    // Must follow the pair replacement: in the other order "\r\n" would become two line feeds.
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    text.replace(QChar(0), QLatin1Char(' '));

    if (result->inputFlags() & KFileMetaData::ExtractionResult::ExtractMetaData) {
        qsizetype lines = text.count(QLatin1Char('\n'));
        // A last line without a line feed counts too: "a\nb" has one feed but two lines.
        if (!text.isEmpty() && !text.endsWith(QLatin1Char('\n'))) {
            ++lines;
        }
        result->add(KFileMetaData::Property::LineCount, int(lines));
    }
    if (result->inputFlags() & KFileMetaData::ExtractionResult::ExtractPlainText) {
        while (text.endsWith(QLatin1Char('\n'))) {
            text.chop(1);
        }
        if (!text.isEmpty()) {
            result->append(text);
        }
    }
}
