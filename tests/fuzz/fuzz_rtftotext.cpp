// SPDX-License-Identifier: GPL-3.0-or-later
// RtfToText on any bytes: no crash, no undefined behaviour, fields within their cap.
#include <RtfToText.h>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const ConvertedText converted = RtfToText::convert(QByteArrayView(data, qsizetype(size)));
    for (const QString *field : {&converted.title, &converted.author, &converted.subject, &converted.keywords,
                                 &converted.comment, &converted.generator}) {
        if (field->size() > ConvertedText::maximumFieldLength) {
            abort();
        }
    }
    return 0;
}
