// SPDX-License-Identifier: GPL-3.0-or-later
// TextDecoder on any bytes: no crash, no undefined behaviour, and a charset
// always named. The declared charset comes first, as DeclaredCharset.h says.
#include <TextDecoder.h>

#include "DeclaredCharset.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QByteArrayView bytes(data, qsizetype(size));
    const QByteArrayView declared = takeDeclaredCharset(bytes);
    TextDecoder::isKnownCharset(declared);
    TextDecoder::decodeAs(bytes, declared);
    const DecodedText decoded = TextDecoder::decode(bytes, declared);
    if (decoded.charset.isEmpty() || !TextDecoder::isKnownCharset(decoded.charset)) {
        abort();
    }
    return 0;
}
