// SPDX-License-Identifier: GPL-3.0-or-later
//
// The PDF plugin's reading of a file's own structure on any bytes: the
// objects, trailers and cross-reference sections scanned, every embedded
// file found decoded to its end (or to 64 MiB, the most a fuzzed input may
// take here), and what the scan says checked against the input it read.
#include <PdfScan.h>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView file(reinterpret_cast<const char *>(data), qsizetype(size));
    const PdfScan::Structure structure = PdfScan::scan(file);
    if (structure.declaredObjects < 0 || structure.objects < 0 || structure.objects > qint64(size)) {
        abort();
    }
    for (const PdfScan::EmbeddedFile &embedded : structure.embedded) {
        if (embedded.begin < 0 || embedded.begin > embedded.end || embedded.end > qsizetype(size)) {
            abort();
        }
        qint64 decoded = 0;
        PdfScan::decode(file, embedded, [&decoded](const char *piece, qsizetype length) {
            if (length <= 0 || length > 64 * 1024) {
                abort();
            }
            // Touched, so that a piece outside its buffer shows.
            volatile char first = piece[0];
            volatile char last = piece[length - 1];
            (void)first;
            (void)last;
            decoded += length;
            return decoded < qint64(64) * 1024 * 1024;
        });
    }
    return 0;
}
