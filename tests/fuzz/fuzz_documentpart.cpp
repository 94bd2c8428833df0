// SPDX-License-Identifier: GPL-3.0-or-later
//
// The readers of zip-based documents on any bytes as one of their XML
// parts: a real document of tests/data (QUORLEX_FUZZ_BASE) with its part
// QUORLEX_FUZZ_PART replaced by the input, written as a zip, and our plugins
// for QUORLEX_FUZZ_TYPE run on it as the worker runs them. Fuzzing the whole
// zip mostly explores libarchive; this reaches the hand-written part readers.
#include <Dispatch.h>
#include <ExtractorRegistry.h>
#include <WalkResult.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace
{
// Filled once by LLVMFuzzerInitialize and only read after that: the base document is unpacked a
// single time, and each input costs one zip written and one run of each plugin.
struct Harness {
    ContainerWalk::Settings walk;
    QList<ExtractorRegistry::Entry> plugins;
    QList<std::pair<QByteArray, QByteArray>> entries;
    QString input;
};

// Null until LLVMFuzzerInitialize has run, so writeZip() and extract() must not be called before
// it.
Harness *harness = nullptr;

// Reports no error itself: an archive that cannot be opened gives an empty list, which
// LLVMFuzzerInitialize then refuses because the part is not in it.
QList<std::pair<QByteArray, QByteArray>> readEntries(const char *path)
{
    QList<std::pair<QByteArray, QByteArray>> entries;
    archive *reader = archive_read_new();
    archive_read_support_format_zip(reader);
    if (archive_read_open_filename(reader, path, 64 * 1024) == ARCHIVE_OK) {
        archive_entry *entry = nullptr;
        while (archive_read_next_header(reader, &entry) == ARCHIVE_OK) {
            QByteArray data;
            char buffer[64 * 1024];
            la_ssize_t count = 0;
            // Zero is the end of the member and a negative count an error; both end the loop, and
            // the bytes read so far are kept.
            while ((count = archive_read_data(reader, buffer, sizeof buffer)) > 0) {
                data.append(buffer, count);
            }
            // The name is copied because libarchive reuses the entry at the next header.
            entries.append({QByteArray(archive_entry_pathname(entry)), data});
        }
    }
    archive_read_free(reader);
    return entries;
}

// Keeps the members in the order of the base document and overwrites the zip of the input before.
void writeZip(const QString &path, const uint8_t *data, size_t size)
{
    archive *writer = archive_write_new();
    archive_write_set_format_zip(writer);
    // Stored: the input is what matters, not the deflating of it.
    archive_write_set_options(writer, "zip:compression=store");
    archive_write_open_filename(writer, QFile::encodeName(path).constData());
    for (const auto &[name, content] : std::as_const(harness->entries)) {
        const bool fuzzed = name == QUORLEX_FUZZ_PART;
        const char *bytes = fuzzed ? reinterpret_cast<const char *>(data) : content.constData();
        const size_t length = fuzzed ? size : size_t(content.size());
        archive_entry *entry = archive_entry_new();
        archive_entry_set_pathname(entry, name.constData());
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        // The size must be set before the header is written, and must be that of the bytes which
        // follow: with 10 bytes of input for a part of 5000, it is 10.
        archive_entry_set_size(entry, la_int64_t(length));
        archive_write_header(writer, entry);
        // An empty input still leaves the part in the zip, with no content.
        if (length > 0) {
            archive_write_data(writer, bytes, length);
        }
        archive_entry_free(entry);
    }
    // Closing writes the zip's central directory, so the file is complete before extract() gives
    // it to a plugin.
    archive_write_close(writer);
    archive_write_free(writer);
}

void extract(const uint8_t *data, size_t size)
{
    writeZip(harness->input, data, size);
    for (const ExtractorRegistry::Entry &plugin : std::as_const(harness->plugins)) {
        // A new result for each plugin, gone at the end of its turn and so before the job folder
        // is checked.
        WalkResult result(harness->input, QStringLiteral(QUORLEX_FUZZ_TYPE),
                          KFileMetaData::ExtractionResult::ExtractPlainText | KFileMetaData::ExtractionResult::ExtractMetaData,
                          harness->walk);
        plugin.extract(&result);
    }
    // The input zip lies beside the job folder, not in it, so anything found here came from the
    // run. Left alone, such files would pile up from one input to the next.
    if (!QDir(harness->walk.jobFolder).isEmpty()) {
        fprintf(stderr, "fuzz_documentpart: the walk left files in %s\n", qPrintable(harness->walk.jobFolder));
        abort();
    }
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    // These objects are static because they are needed after this function returns: the harness
    // keeps a pointer to the dispatch, and the temporary folder is removed when its object is
    // destroyed.
    static QCoreApplication application(*argc, *argv);
    static const ExtractorRegistry registry(QStringLiteral(QUORLEX_FUZZ_PLUGINS), false);
    static QTemporaryDir folder;
    if (!folder.isValid() || !QDir(folder.path()).mkdir(QStringLiteral("job"))) {
        fprintf(stderr, "fuzz_documentpart: no temporary folder\n");
        exit(1);
    }
    harness = new Harness;
    static const Dispatch dispatch(registry);
    harness->walk.host = &dispatch;
    harness->entries = readEntries(QUORLEX_FUZZ_BASE);
    bool found = false;
    for (const auto &[name, content] : std::as_const(harness->entries)) {
        found = found || name == QUORLEX_FUZZ_PART;
    }
    // Without this check a wrong part name would go unnoticed: writeZip() would replace nothing,
    // and every input would test the same unchanged document.
    if (!found) {
        fprintf(stderr, "fuzz_documentpart: %s holds no %s\n", QUORLEX_FUZZ_BASE, QUORLEX_FUZZ_PART);
        exit(1);
    }
    for (const ExtractorRegistry::Entry &entry : registry.extractorsFor(QStringLiteral(QUORLEX_FUZZ_TYPE))) {
        if (entry.isOwn()) {
            harness->plugins.append(entry);
        }
    }
    if (harness->plugins.isEmpty()) {
        fprintf(stderr, "fuzz_documentpart: no plugin of ours for %s\n", QUORLEX_FUZZ_TYPE);
        exit(1);
    }
    harness->input = folder.filePath(QStringLiteral("attachment"));
    harness->walk.jobFolder = folder.filePath(QStringLiteral("job"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    extract(data, size);
    return 0;
}
