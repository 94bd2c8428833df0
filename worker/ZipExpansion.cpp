// SPDX-License-Identifier: GPL-3.0-or-later
#include "ZipExpansion.h"

#include "StoredNotices.h"

#include <QFile>
#include <QFileInfo>
#include <QtNumeric>

#include <archive.h>
#include <archive_entry.h>

#include <limits>
#include <memory>

namespace
{
// As for the walk's own members: small texts compress far better than the ratio.
constexpr qint64 ratioAllowance = qint64(1024) * 1024;
constexpr size_t readBlock = 64 * 1024;

using ArchivePointer = std::unique_ptr<archive, decltype(&archive_read_free)>;

struct Budget {
    const ContainerWalk::Limits &limits;
    qint64 already;
    qint64 ownSize;

    QString exceeded(qint64 total) const
    {
        // Compared as what is left: a declared size may be near the largest
        // 64-bit value, and the sum would overflow.
        if (total > limits.maxExpandedBytes - already) {
            return StoredNotices::expandedLimit(limits.maxExpandedBytes / (1024 * 1024));
        }
        if (total > ratioAllowance && total / limits.maxRatio > ownSize) {
            return StoredNotices::ratioLimit(limits.maxRatio);
        }
        return {};
    }
};

ArchivePointer openZip(const QByteArray &path)
{
    ArchivePointer reader(archive_read_new(), &archive_read_free);
    archive_read_support_format_zip(reader.get());
    if (archive_read_open_filename(reader.get(), path.constData(), readBlock) != ARCHIVE_OK) {
        return ArchivePointer(nullptr, &archive_read_free);
    }
    return reader;
}
} // namespace

namespace ContainerWalk
{
QString zipExpansionStop(const QString &path, const Limits &limits, qint64 alreadyExpanded, qint64 *expanded)
{
    const Budget budget{limits, alreadyExpanded, QFileInfo(path).size()};
    const QByteArray encoded = QFile::encodeName(path);

    // The declared sizes first: a bomb that says what it is costs no inflating.
    {
        ArchivePointer reader = openZip(encoded);
        if (!reader) {
            return {};
        }
        qint64 declared = 0;
        archive_entry *entry = nullptr;
        while (archive_read_next_header(reader.get(), &entry) == ARCHIVE_OK) {
            if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0) {
                if (qAddOverflow(declared, qint64(archive_entry_size(entry)), &declared)) {
                    declared = std::numeric_limits<qint64>::max();
                }
                const QString stop = budget.exceeded(declared);
                if (!stop.isEmpty()) {
                    return stop;
                }
            }
        }
    }

    // Then what the members really inflate to: sizes may be missing or lie.
    ArchivePointer reader = openZip(encoded);
    if (!reader) {
        return {};
    }
    std::unique_ptr<char[]> buffer(new char[readBlock]);
    qint64 total = 0;
    archive_entry *entry = nullptr;
    while (archive_read_next_header(reader.get(), &entry) == ARCHIVE_OK) {
        for (;;) {
            const la_ssize_t count = archive_read_data(reader.get(), buffer.get(), readBlock);
            if (count <= 0) {
                break;
            }
            total += count;
            const QString stop = budget.exceeded(total);
            if (!stop.isEmpty()) {
                return stop;
            }
        }
    }
    if (expanded) {
        *expanded = total;
    }
    return {};
}

bool looksLikeZip(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    return file.read(4) == QByteArrayLiteral("PK\x03\x04");
}
} // namespace ContainerWalk
