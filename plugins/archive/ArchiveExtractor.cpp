// SPDX-License-Identifier: GPL-3.0-or-later
#include "ArchiveExtractor.h"

#include <ContainerWalk.h>
#include <StoredNotices.h>
#include <WalkResult.h>

#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <memory>

namespace
{
// One compressed file, not an archive: read as a single member.
const QStringList singleFileTypes = {
    QStringLiteral("application/gzip"),   QStringLiteral("application/x-bzip2"), QStringLiteral("application/x-xz"),
    QStringLiteral("application/zstd"),   QStringLiteral("application/x-lzma"),
};

constexpr size_t readBlock = 64 * 1024;

using ArchivePointer = std::unique_ptr<archive, decltype(&archive_read_free)>;

// Zip-based document formats are read by their own plugins; as archives they
// would give their XML parts as text.
bool isZipDocument(const QString &mimeTypeName)
{
    const QMimeType mimeType = QMimeDatabase().mimeTypeForName(mimeTypeName);
    return mimeType.name() != QLatin1String("application/zip") && mimeType.inherits(QStringLiteral("application/zip"))
        && (mimeTypeName.contains(QLatin1String("opendocument")) || mimeTypeName.contains(QLatin1String("openxmlformats"))
            || mimeTypeName.contains(QLatin1String("epub")));
}

// The name of the one file inside a compressed file: its own name without the suffix.
QString singleMemberName(const QString &containerPath, const char *entryName)
{
    const QString name = entryName ? QString::fromUtf8(entryName) : QString();
    if (!name.isEmpty() && name != QLatin1String("data")) {
        return name;
    }
    const QString base = QFileInfo(containerPath).fileName();
    const qsizetype dot = base.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? base.left(dot) : base;
}

QString entryPath(archive_entry *entry)
{
    if (const char *utf8 = archive_entry_pathname_utf8(entry)) {
        return QString::fromUtf8(utf8);
    }
    // Names in a legacy charset the archive did not declare.
    const char *raw = archive_entry_pathname(entry);
    return raw ? QString::fromLocal8Bit(raw) : QString();
}

// A tar reads a zero block as its end: a compressed file that starts with one
// (a disc image's system area) is one file, not an empty tar.
bool startsWithZeroBlock(const QString &path)
{
    ArchivePointer reader(archive_read_new(), &archive_read_free);
    archive_read_support_filter_all(reader.get());
    archive_read_support_format_raw(reader.get());
    const QByteArray encoded = QFile::encodeName(path);
    archive_entry *entry = nullptr;
    if (archive_read_open_filename(reader.get(), encoded.constData(), readBlock) != ARCHIVE_OK
        || archive_read_next_header(reader.get(), &entry) != ARCHIVE_OK) {
        return false;
    }
    char block[512];
    la_ssize_t filled = 0;
    while (filled < la_ssize_t(sizeof block)) {
        const la_ssize_t count = archive_read_data(reader.get(), block + filled, sizeof block - size_t(filled));
        if (count <= 0) {
            return false;
        }
        filled += count;
    }
    return std::all_of(block, block + sizeof block, [](char c) {
        return c == 0;
    });
}

// After a failed open only the error can tell: libarchive's format queries
// then read past its table of formats when no format took the data.
bool lostToEncryption(archive *reader, bool opened = true)
{
    if (opened && archive_read_has_encrypted_entries(reader) > 0) {
        return true;
    }
    const char *message = archive_error_string(reader);
    const QByteArray error = message ? QByteArray(message).toLower() : QByteArray();
    return error.contains("encrypt") || error.contains("passphrase");
}
} // namespace

ArchiveExtractor::ArchiveExtractor(QObject *parent)
    : OwnExtractorPlugin(parent)
{
}

namespace
{
// A reader of every archive format we serve; a compressed single file is
// read as its one member.
ArchivePointer openReader(bool singleFile, const QString &path)
{
    ArchivePointer reader(archive_read_new(), &archive_read_free);
    archive *a = reader.get();
    archive_read_support_filter_all(a);
    archive_read_support_format_zip(a);
    archive_read_support_format_7zip(a);
    if (!singleFile || !startsWithZeroBlock(path)) {
        archive_read_support_format_tar(a);
    }
    archive_read_support_format_rar(a);
    archive_read_support_format_rar5(a);
    archive_read_support_format_cab(a);
    if (singleFile) {
        // Bids last: a compressed tar is still read as a tar.
        archive_read_support_format_raw(a);
    }
    return reader;
}

// The current entry's data into @p member, block by block; false when the
// data could not be read whole or the walk refused more of it.
bool copyData(archive *a, ContainerScope::Member &member, char *buffer)
{
    for (;;) {
        const la_ssize_t count = archive_read_data(a, buffer, readBlock);
        if (count == 0) {
            return true;
        }
        if (count < 0 || !member.write(buffer, count)) {
            return false;
        }
    }
}
} // namespace

void ArchiveExtractor::extract(KFileMetaData::ExtractionResult *result)
{
    if (!(result->inputFlags() & KFileMetaData::ExtractionResult::ExtractPlainText) || isZipDocument(result->inputMimetype())) {
        return;
    }
    ContainerScope scope(result);
    if (!scope.isOpen()) {
        return;
    }

    const ArchivePointer reader = openReader(singleFileTypes.contains(result->inputMimetype()), result->inputUrl());
    archive *a = reader.get();
    const QByteArray path = QFile::encodeName(result->inputUrl());
    if (archive_read_open_filename(a, path.constData(), readBlock) != ARCHIVE_OK) {
        if (lostToEncryption(a, false)) {
            scope.appendText(StoredNotices::encrypted());
        }
        return;
    }

    std::unique_ptr<char[]> buffer(new char[readBlock]);
    bool sawMember = false;
    archive_entry *entry = nullptr;
    while (!scope.stopped()) {
        const int status = archive_read_next_header(a, &entry);
        if (status == ARCHIVE_EOF) {
            break;
        }
        if (status < ARCHIVE_WARN) {
            // A damaged or password-protected archive: keep what was read.
            if (!sawMember && lostToEncryption(a)) {
                scope.appendText(StoredNotices::encrypted());
            }
            break;
        }
        if (archive_entry_filetype(entry) != AE_IFREG) {
            continue;
        }
        const bool raw = archive_format(a) == ARCHIVE_FORMAT_RAW;
        const QString memberPath = raw ? singleMemberName(result->inputUrl(), archive_entry_pathname(entry)) : entryPath(entry);
        sawMember = true;
        if (archive_entry_is_data_encrypted(entry)) {
            scope.addEncryptedMember(memberPath);
            continue;
        }
        std::unique_ptr<ContainerScope::Member> member = scope.beginMember(memberPath);
        if (!member) {
            break;
        }
        if (!copyData(a, *member, buffer.get()) && !scope.stopped()) {
            // Unreadable data: a password the archive did not announce in the entry, or damage.
            if (lostToEncryption(a)) {
                scope.addMemberText(memberPath, StoredNotices::encrypted());
            }
            member.reset();
            if (archive_errno(a) != 0 && archive_read_has_encrypted_entries(a) <= 0) {
                break;
            }
            continue;
        }
        scope.endMember(std::move(member));
    }
}
