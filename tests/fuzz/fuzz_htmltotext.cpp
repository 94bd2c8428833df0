// SPDX-License-Identifier: GPL-3.0-or-later
// HtmlToText on any bytes: no crash, no undefined behaviour, fields within their cap.
// A first line of at most 40 bytes ending with '\v' is the declared charset,
// as a mail part's Content-Type gives it.
#include <HtmlToText.h>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QByteArrayView html(data, qsizetype(size));
    QByteArrayView declared;
    const qsizetype mark = html.first(std::min<qsizetype>(html.size(), 41)).indexOf('\v');
    if (mark >= 0) {
        declared = html.first(mark);
        html = html.sliced(mark + 1);
    }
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
