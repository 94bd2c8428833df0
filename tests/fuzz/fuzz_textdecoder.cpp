// SPDX-License-Identifier: GPL-3.0-or-later
// TextDecoder on any bytes: no crash, no undefined behaviour, and a charset
// always named. A first line of at most 40 bytes ending with '\v' is the
// declared charset, as a mail part's Content-Type gives it.
#include <TextDecoder.h>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QByteArrayView bytes(data, qsizetype(size));
    QByteArrayView declared;
    const qsizetype mark = bytes.first(std::min<qsizetype>(bytes.size(), 41)).indexOf('\v');
    if (mark >= 0) {
        declared = bytes.first(mark);
        bytes = bytes.sliced(mark + 1);
    }
    TextDecoder::isKnownCharset(declared);
    TextDecoder::decodeAs(bytes, declared);
    const DecodedText decoded = TextDecoder::decode(bytes, declared);
    if (decoded.charset.isEmpty() || !TextDecoder::isKnownCharset(decoded.charset)) {
        abort();
    }
    return 0;
}
