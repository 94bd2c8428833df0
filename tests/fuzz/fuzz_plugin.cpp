// SPDX-License-Identifier: GPL-3.0-or-later
//
// One of our plugins on any bytes, run as the worker runs it: our plugins
// loaded through ExtractorRegistry from the build's plugin folder, the input
// written to a file, and the plugins of ours that the registry chooses for
// QUORLEX_FUZZ_TYPE run on the file with a WalkResult (a SimpleExtractionResult
// with a walk of its own: the registry, the worker's limits and OCR engine, a
// job folder)
// asking for text and metadata, as extractLocally() does once the type is
// known. Built once per plugin.
#include <Dispatch.h>
#include <ExtractorRegistry.h>
#include <OcrEngine.h>
#include <WalkResult.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace
{
struct Harness {
    ContainerWalk::Settings walk;
    std::unique_ptr<OcrEngine> ocr;
    QList<ExtractorRegistry::Entry> plugins;
    QString input;
};

// Made once, alive until the process ends: nothing of it is a leak of an input.
Harness *harness = nullptr;

void extract(const uint8_t *data, size_t size)
{
    {
        QFile file(harness->input);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
            || file.write(reinterpret_cast<const char *>(data), qint64(size)) != qint64(size)) {
            fprintf(stderr, "fuzz_plugin: cannot write %s\n", qPrintable(harness->input));
            abort();
        }
    }
    const QString mimeType = QStringLiteral(QUORLEX_FUZZ_TYPE);
    // As the worker's dispatch does before any plugin reads a file.
    if (!Dispatch::boundFileStructure(harness->input, mimeType)) {
        return;
    }
    for (const ExtractorRegistry::Entry &plugin : std::as_const(harness->plugins)) {
        WalkResult result(harness->input, mimeType,
                          KFileMetaData::ExtractionResult::ExtractPlainText | KFileMetaData::ExtractionResult::ExtractMetaData,
                          harness->walk);
        plugin.extract(&result);
    }
    // Members are written and removed by the walk: one left behind is a fault.
    if (!QDir(harness->walk.jobFolder).isEmpty()) {
        fprintf(stderr, "fuzz_plugin: the walk left files in %s\n", qPrintable(harness->walk.jobFolder));
        abort();
    }
}
} // namespace

#ifdef QUORLEX_FUZZ_FULL_UNWIND
// A library without frame pointers (libgsf, glib) hides where its
// allocations come from, and so whether lsan.supp covers a leak of its own:
// only a full unwind at each allocation shows it.
extern "C" const char *__asan_default_options()
{
    return "fast_unwind_on_malloc=0";
}
#endif

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
#ifdef QUORLEX_FUZZ_OCR
    // Recognition is off unless languages are named; one page, one thread.
    setenv("QUORLEX_OCR_LANGUAGES", "eng", 0);
    setenv("QUORLEX_OCR_MAX_PAGES", "1", 0);
    setenv("OMP_THREAD_LIMIT", "1", 0);
#endif
    static QCoreApplication application(*argc, *argv);
    // OCR and the limits as the worker reads them: off and the defaults unless set in the environment.
    const auto setting = [](const char *variable) { return qEnvironmentVariable(variable); };
    const OcrSettings ocr = OcrSettings::fromSettings(setting);
    static const ExtractorRegistry registry(QStringLiteral(QUORLEX_FUZZ_PLUGINS), ocr.isOn());
    static QTemporaryDir folder;
    if (!folder.isValid() || !QDir(folder.path()).mkdir(QStringLiteral("job"))) {
        fprintf(stderr, "fuzz_plugin: no temporary folder\n");
        exit(1);
    }

    harness = new Harness;
    static const Dispatch dispatch(registry);
    harness->walk.host = &dispatch;
    harness->walk.limits = ContainerWalk::Limits::fromSettings(setting);
    if (ocr.isOn()) {
        harness->ocr = std::make_unique<OcrEngine>(ocr);
        harness->walk.ocr = harness->ocr.get();
    }
    for (const ExtractorRegistry::Entry &entry : registry.extractorsFor(QStringLiteral(QUORLEX_FUZZ_TYPE))) {
        // KF6's own plugins are not ours to fuzz.
        if (entry.isOwn()) {
            harness->plugins.append(entry);
        }
    }
    if (harness->plugins.isEmpty()) {
        fprintf(stderr, "fuzz_plugin: no plugin of ours in %s for %s\n", QUORLEX_FUZZ_PLUGINS, QUORLEX_FUZZ_TYPE);
        exit(1);
    }
    harness->input = folder.filePath(QStringLiteral("attachment"));
    harness->walk.jobFolder = folder.filePath(QStringLiteral("job"));
    // What a plugin sets up once per process (text recognition loads its
    // models) is done before the first input, so that it counts against none.
    extract(nullptr, 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    extract(data, size);
    return 0;
}
