// SPDX-License-Identifier: GPL-3.0-or-later
#include "DiscImageExtractor.h"

#include <ContainerWalk.h>

#include <KFileMetaData/ExtractionResult>

#include <QFile>

#include <archive.h>
#include <archive_entry.h>
#include <udfread/udfread.h>

#include <deque>
#include <memory>

namespace
{
constexpr size_t readBlock = 64 * 1024;
// Folders inside folders on a disc, and folders read in all: a file system
// whose entries point back at their parents would never end.
constexpr int maxFolderDepth = 32;
constexpr int maxFolders = 100000;

using ArchivePointer = std::unique_ptr<archive, decltype(&archive_read_free)>;

// False when the image holds no ISO 9660 file system libarchive can open.
bool readIso(const QString &path, ContainerScope &scope)
{
    ArchivePointer reader(archive_read_new(), &archive_read_free);
    archive_read_support_format_iso9660(reader.get());
    const QByteArray encoded = QFile::encodeName(path);
    if (archive_read_open_filename(reader.get(), encoded.constData(), readBlock) != ARCHIVE_OK) {
        return false;
    }
    std::unique_ptr<char[]> buffer(new char[readBlock]);
    archive_entry *entry = nullptr;
    bool opened = false;
    while (!scope.stopped()) {
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) {
            return true;
        }
        if (status < ARCHIVE_WARN) {
            // No volume descriptor at all: perhaps a UDF disc; a damaged one keeps what was read.
            return opened;
        }
        opened = true;
        if (archive_entry_filetype(entry) != AE_IFREG) {
            continue;
        }
        const char *utf8 = archive_entry_pathname_utf8(entry);
        const char *raw = archive_entry_pathname(entry);
        const QString name = utf8 ? QString::fromUtf8(utf8) : QString::fromLatin1(raw ? raw : "");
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
            if (count < 0 || !member->write(buffer.get(), count)) {
                complete = false;
                break;
            }
        }
        if (complete) {
            scope.endMember(std::move(member));
        }
    }
    return true;
}

struct UdfCloser {
    void operator()(udfread *udf) const
    {
        udfread_close(udf);
    }
};
struct DirCloser {
    void operator()(UDFDIR *dir) const
    {
        udfread_closedir(dir);
    }
};
struct FileCloser {
    void operator()(UDFFILE *file) const
    {
        udfread_file_close(file);
    }
};

void readUdfFile(UDFDIR *dir, const QString &path, const char *name, ContainerScope &scope)
{
    std::unique_ptr<UDFFILE, FileCloser> file(udfread_file_openat(dir, name));
    if (!file) {
        return;
    }
    std::unique_ptr<ContainerScope::Member> member = scope.beginMember(path);
    if (!member) {
        return;
    }
    std::unique_ptr<char[]> buffer(new char[readBlock]);
    for (;;) {
        const ssize_t count = udfread_file_read(file.get(), buffer.get(), readBlock);
        if (count == 0) {
            break;
        }
        if (count < 0 || !member->write(buffer.get(), count)) {
            return;
        }
    }
    scope.endMember(std::move(member));
}

bool hasUdf(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    // The sequence starts at 32 KiB, one 2 KiB descriptor after another, and ends at a blank one.
    for (qint64 sector = 16; sector < 32; ++sector) {
        if (!file.seek(sector * 2048)) {
            return false;
        }
        const QByteArray descriptor = file.read(6);
        if (descriptor.size() < 6) {
            return false;
        }
        const QByteArray id = descriptor.mid(1, 5);
        if (id == "NSR02" || id == "NSR03") {
            return true;
        }
        if (id != "CD001" && id != "BEA01" && id != "TEA01" && id != "BOOT2" && id != "CDW02") {
            return false;
        }
    }
    return false;
}

// The folders of a UDF disc, without recursion: a queue of the folders still to read. False when the image holds no UDF.
bool readUdf(const QString &path, ContainerScope &scope)
{
    // libudfread prints its own error for a disc without UDF: asked only when the volume recognition sequence names it.
    if (!hasUdf(path)) {
        return false;
    }
    std::unique_ptr<udfread, UdfCloser> udf(udfread_init());
    if (!udf || udfread_open(udf.get(), QFile::encodeName(path).constData()) < 0) {
        return false;
    }
    struct Folder {
        QString path;
        int depth;
    };
    std::deque<Folder> pending{{QString(), 0}};
    int folders = 0;
    while (!pending.empty() && !scope.stopped() && folders < maxFolders) {
        const Folder folder = pending.front();
        pending.pop_front();
        ++folders;
        const QByteArray encoded = (QLatin1Char('/') + folder.path).toUtf8();
        std::unique_ptr<UDFDIR, DirCloser> dir(udfread_opendir(udf.get(), encoded.constData()));
        if (!dir) {
            continue;
        }
        udfread_dirent entry{};
        while (!scope.stopped() && udfread_readdir(dir.get(), &entry)) {
            const QString name = QString::fromUtf8(entry.d_name);
            if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") || name.contains(QLatin1Char('/'))) {
                continue;
            }
            const QString memberPath = folder.path.isEmpty() ? name : folder.path + QLatin1Char('/') + name;
            if (entry.d_type == UDF_DT_DIR) {
                if (folder.depth + 1 < maxFolderDepth && pending.size() < size_t(maxFolders)) {
                    pending.push_back({memberPath, folder.depth + 1});
                }
            } else if (entry.d_type == UDF_DT_REG) {
                readUdfFile(dir.get(), memberPath, entry.d_name, scope);
            }
        }
    }
    return true;
}
} // namespace

DiscImageExtractor::DiscImageExtractor(QObject *parent)
    : OwnExtractorPlugin(parent)
{
}

void DiscImageExtractor::extract(KFileMetaData::ExtractionResult *result)
{
    if (!(result->inputFlags() & KFileMetaData::ExtractionResult::ExtractPlainText)) {
        return;
    }
    ContainerScope scope(result);
    if (!scope.isOpen()) {
        return;
    }
    // A disc with both file systems is read as UDF, which newer programs write in full.
    if (!readUdf(result->inputUrl(), scope)) {
        readIso(result->inputUrl(), scope);
    }
}
