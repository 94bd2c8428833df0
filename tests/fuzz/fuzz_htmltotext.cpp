// SPDX-License-Identifier: GPL-3.0-or-later
// HtmlToText on any bytes: no crash, no undefined behaviour, fields within their cap.
// The declared charset comes first, as DeclaredCharset.h says.
#include <HtmlToText.h>

#include "DeclaredCharset.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QByteArrayView html(data, qsizetype(size));
    const QByteArrayView declared = takeDeclaredCharset(html);
    HtmlToText::documentCharset(html);
    const ConvertedText converted = HtmlToText::convert(html, declared);
    for (const QString *field : {&converted.title, &converted.author, &converted.description, &converted.keywords,
                                 &converted.generator, &converted.language}) {
        if (field->size() > ConvertedText::maximumFieldLength) {
            abort();
        }
    }
    return 0;
}
