// SPDX-License-Identifier: GPL-3.0-or-later
//
// The worker's dispatch on any bytes, before any plugin reads them: the type
// from the content, the bounds on the file's structure, the refinement (a
// zip whose members make it a document, an OLE2 compound file whose streams
// make it a message or an Office file), and the zip gate's count of what a
// zip inflates to, with nothing and with most of the walk's budget spent.
#include <Dispatch.h>
#include <ExtractorRegistry.h>
#include <ZipExpansion.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace
{
const Dispatch *dispatch = nullptr;
ContainerWalk::Limits limits;
QString input;
} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication application(*argc, *argv);
    static QTemporaryDir folder;
    if (!folder.isValid()) {
        fprintf(stderr, "fuzz_dispatch: no temporary folder\n");
        exit(1);
    }
    // The plugins decide which refinements count: only a type some plugin serves replaces the envelope's.
    static const ExtractorRegistry registry(QStringLiteral(QUORLEX_FUZZ_PLUGINS), false);
    static const Dispatch instance(registry);
    dispatch = &instance;
    limits = ContainerWalk::Limits::fromSettings([](const char *variable) { return qEnvironmentVariable(variable); });
    input = folder.filePath(QStringLiteral("attachment"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    {
        QFile file(input);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
            || file.write(reinterpret_cast<const char *>(data), qint64(size)) != qint64(size)) {
            fprintf(stderr, "fuzz_dispatch: cannot write %s\n", qPrintable(input));
            abort();
        }
    }
    // As extract() does: the structure is bounded before the refinement reads a compound file.
    const QString detected = dispatch->detectedType(input);
    if (detected.isEmpty()) {
        fprintf(stderr, "fuzz_dispatch: no type at all\n");
        abort();
    }
    if (!Dispatch::boundFileStructure(input, detected)) {
        return 0;
    }
    dispatch->refinedType(input, detected);
    if (ContainerWalk::looksLikeZip(input)) {
        for (const qint64 already : {qint64(0), limits.maxExpandedBytes - 1}) {
            qint64 expanded = -1;
            const QString stop = ContainerWalk::zipExpansionStop(input, limits, already, &expanded);
            // Not set when libarchive cannot open it as a zip at all.
            if (stop.isEmpty() && expanded >= 0 && already + expanded > limits.maxExpandedBytes) {
                fprintf(stderr, "fuzz_dispatch: a zip past the budget let through (%lld + %lld)\n",
                        static_cast<long long>(already), static_cast<long long>(expanded));
                abort();
            }
        }
    }
    return 0;
}
