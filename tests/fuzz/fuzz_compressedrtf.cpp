// SPDX-License-Identifier: GPL-3.0-or-later
// Outlook's compressed RTF (LZFu, or stored as MELA) on any bytes: never more
// out than the cap, then through the RTF reader as the message plugins do.
#include <MessageBody.h>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    constexpr qint64 cap = 64 * 1024;
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    const QByteArray rtf = MessageBody::decompressRtf(input, cap);
    if (rtf.size() > cap) {
        abort();
    }
    MessageBody::fromRtf(rtf);
    return 0;
}
