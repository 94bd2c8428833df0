// SPDX-License-Identifier: GPL-3.0-or-later
#include "ZipParts.h"

#include <ContainerLimits.h>
#include <ContainerWalk.h>
#include <StoredNotices.h>
#include <WalkResult.h>

#include <KFileMetaData/ExtractionResult>

#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <archive.h>
#include <archive_entry.h>

#include <memory>

namespace
{
constexpr size_t readBlock = 64 * 1024;
// As for a container's members: small documents compress far better than the ratio.
constexpr qint64 ratioAllowance = qint64(1024) * 1024;

using ArchivePointer = std::unique_ptr<archive, decltype(&archive_read_free)>;

// Only the zip format is enabled, so a file of another kind yields a null pointer. The deleter
// frees the reader on each way out, a failed open included.
ArchivePointer openZip(const QString &path)
{
    ArchivePointer reader(archive_read_new(), &archive_read_free);
    archive_read_support_format_zip(reader.get());
    const QByteArray encoded = QFile::encodeName(path);
    if (archive_read_open_filename(reader.get(), encoded.constData(), readBlock) != ARCHIVE_OK) {
        return ArchivePointer(nullptr, &archive_read_free);
    }
    return reader;
}

// read() and addMembers() both name entries through this, so a name listed by the one is found by
// the other. Latin-1 is the fallback because it gives every byte a character and can't fail.
QString entryName(archive_entry *entry)
{
    if (const char *utf8 = archive_entry_pathname_utf8(entry)) {
        return QString::fromUtf8(utf8);
    }
    const char *raw = archive_entry_pathname(entry);
    return raw ? QString::fromLatin1(raw) : QString();
}

// The walk's counters, or counters of its own for a plain result.
struct Budget {
    ContainerWalk::State *walk = nullptr;
    ContainerWalk::Limits limits;
    qint64 ownSize = 0;
    qint64 expanded = 0;

    // Without a WalkResult, walk stays null and the default limits apply.
    explicit Budget(KFileMetaData::ExtractionResult *result)
    {
        if (WalkResult *walkResult = WalkResult::from(result)) {
            walk = &walkResult->state();
            limits = walk->settings.limits;
        }
        ownSize = QFileInfo(result->inputUrl()).size();
    }

    // Counts @p size more bytes; false, with the walk's limit line set, when that passes a limit.
    bool take(qint64 size)
    {
        // With a walk, what it expanded before this file counts against the size limit too.
        const qint64 already = walk ? walk->expanded : 0;
        QString stop;
        if (already + size > limits.maxExpandedBytes) {
            stop = StoredNotices::expandedLimit(limits.maxExpandedBytes / (1024 * 1024));
        } else if (expanded + size > ratioAllowance && (expanded + size) / limits.maxRatio > ownSize) {
            stop = StoredNotices::ratioLimit(limits.maxRatio);
        }
        if (!stop.isEmpty()) {
            // The first limit reached keeps its line; later ones don't replace it.
            if (walk && walk->stopLine.isEmpty()) {
                walk->stopLine = stop;
            }
            return false;
        }
        expanded += size;
        if (walk) {
            walk->expanded += size;
        }
        return true;
    }
};
} // namespace

// One pass over the archive lists the entries and keeps the data of the wanted ones. False means
// only that the file could not be opened: a pass cut short by a limit returns true with m_stopped
// set.
bool ZipParts::read(KFileMetaData::ExtractionResult *result, const Wanted &wanted)
{
    ArchivePointer reader = openZip(result->inputUrl());
    if (!reader) {
        return false;
    }
    Budget budget(result);
    std::unique_ptr<char[]> buffer(new char[readBlock]);
    archive_entry *entry = nullptr;
    while (!m_stopped && archive_read_next_header(reader.get(), &entry) == ARCHIVE_OK) {
        const QString name = entryName(entry);
        // The first entry of a name wins; later ones are neither listed nor read.
        if (m_entries.contains(name)) {
            continue;
        }
        // Recorded before the filter, so entries that are unwanted, encrypted or no regular files
        // are still listed, in archive order.
        m_names.append(name);
        m_entries.insert(name);
        if (archive_entry_filetype(entry) != AE_IFREG || !wanted(name)
            || archive_entry_is_data_encrypted(entry)) {
            continue;
        }
        QByteArray data;
        for (;;) {
            const la_ssize_t count = archive_read_data(reader.get(), buffer.get(), readBlock);
            // Zero is the end of the entry and a negative count an error. Either way, what was
            // read so far is kept as the part.
            if (count <= 0) {
                break;
            }
            // Asked before the block is appended, so data beyond a limit is never held.
            if (!budget.take(count)) {
                m_stopped = true;
                break;
            }
            data.append(buffer.get(), count);
        }
        // A part cut off by a limit is left out altogether; the parts before it stay.
        if (!m_stopped) {
            m_parts.insert(name, data);
        }
    }
    return true;
}

// The raw format presents the whole unpacked stream as a single entry, and a file that isn't gzip
// passes through unchanged. False is returned only for a limit: a file that can't be opened gives
// true with @p data untouched, and a read error gives true with what came before it.
bool ZipParts::inflateFile(KFileMetaData::ExtractionResult *result, QByteArray &data)
{
    ArchivePointer reader(archive_read_new(), &archive_read_free);
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_raw(reader.get());
    const QByteArray encoded = QFile::encodeName(result->inputUrl());
    archive_entry *entry = nullptr;
    if (archive_read_open_filename(reader.get(), encoded.constData(), readBlock) != ARCHIVE_OK
        || archive_read_next_header(reader.get(), &entry) != ARCHIVE_OK) {
        return true;
    }
    Budget budget(result);
    std::unique_ptr<char[]> buffer(new char[readBlock]);
    for (;;) {
        const la_ssize_t count = archive_read_data(reader.get(), buffer.get(), readBlock);
        if (count <= 0) {
            return true;
        }
        if (!budget.take(count)) {
            return false;
        }
        data.append(buffer.get(), count);
    }
}

void ZipParts::addMembers(KFileMetaData::ExtractionResult *result, ContainerScope &scope, const QStringList &names)
{
    if (names.isEmpty() || scope.stopped()) {
        return;
    }
    // Opened afresh, because a libarchive reader only moves forward. Members go to the scope block
    // by block.
    ArchivePointer reader = openZip(result->inputUrl());
    if (!reader) {
        return;
    }
    std::unique_ptr<char[]> buffer(new char[readBlock]);
    archive_entry *entry = nullptr;
    QSet<QString> left(names.cbegin(), names.cend());
    while (!left.isEmpty() && !scope.stopped() && archive_read_next_header(reader.get(), &entry) == ARCHIVE_OK) {
        const QString name = entryName(entry);
        // remove() both tests the name and ticks it off, so a second entry of that name is passed
        // over and the loop ends once all are found. The file type is tested first so that a
        // directory doesn't use up the name.
        if (archive_entry_filetype(entry) != AE_IFREG || !left.remove(name)) {
            continue;
        }
        if (archive_entry_is_data_encrypted(entry)) {
            scope.addEncryptedMember(name);
            continue;
        }
        std::unique_ptr<ContainerScope::Member> member = scope.beginMember(name);
        if (!member) {
            break;
        }
        bool complete = true;
        for (;;) {
            const la_ssize_t count = archive_read_data(reader.get(), buffer.get(), readBlock);
            if (count == 0) {
                break;
            }
            // After a read error or a refused write the member is dropped without endMember().
            if (count < 0 || !member->write(buffer.get(), count)) {
                complete = false;
                break;
            }
        }
        if (complete) {
            scope.endMember(std::move(member));
        }
    }
}

// Gives the entry name, without a leading slash, that @p target means when written in part @p
// base. From "Documents/1/a.fdoc", "Pages/1.fpage" gives "Documents/1/Pages/1.fpage" and "/b.xml"
// gives "b.xml". Empty means that it names no part of the package.
QString ZipParts::resolve(const QString &base, const QString &target)
{
    if (target.isEmpty() || target.contains(QLatin1String("://")) || target.startsWith(QLatin1String("mailto:"))) {
        return {};
    }
    QString path = target;
    const qsizetype fragment = path.indexOf(QLatin1Char('#'));
    if (fragment >= 0) {
        path.truncate(fragment);
    }
    // Decoded after the fragment is cut, so an encoded "%23" stays in the name, and before the
    // steps are split, so an encoded ".." is treated as one.
    path = QString::fromUtf8(QByteArray::fromPercentEncoding(path.toUtf8()));
    QStringList parts;
    if (!path.startsWith(QLatin1Char('/'))) {
        parts = base.split(QLatin1Char('/'));
        // Drops the file name of the base and leaves its folder. An empty base splits into one
        // empty string, so this leaves the package root.
        parts.removeLast();
    }
    for (const QString &step : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (step == QLatin1String(".")) {
            continue;
        }
        if (step == QLatin1String("..")) {
            // A target that climbs above the root is refused: "../../c" from "a/b.xml" gives
            // nothing.
            if (parts.isEmpty()) {
                return {};
            }
            parts.removeLast();
            continue;
        }
        parts.append(step);
    }
    return parts.join(QLatin1Char('/'));
}
