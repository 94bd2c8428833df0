// SPDX-License-Identifier: GPL-3.0-or-later
#include "ChmExtractor.h"

#include <ContainerLimits.h>
#include <ContainerWalk.h>
#include <WalkResult.h>

#include <KFileMetaData/ExtractionResult>

#include <QFile>
#include <QSet>

#include <chm_lib.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace
{
constexpr LONGINT64 readBlock = 64 * 1024;

struct ChmCloser {
    void operator()(chmFile *file) const
    {
        chm_close(file);
    }
};

bool isPage(const QString &path)
{
    const QString lower = path.toLower();
    return lower.endsWith(QLatin1String(".htm")) || lower.endsWith(QLatin1String(".html")) || lower.endsWith(QLatin1String(".xhtml"))
        || lower.endsWith(QLatin1String(".txt"));
}

quint64 littleEndian(const unsigned char *bytes, int size)
{
    quint64 value = 0;
    for (int i = size - 1; i >= 0; --i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

// libchm allocates what the file declares without checking that it got it:
// a directory chunk (ITSP header) and a compressed block (LZX reset table)
// of any size. Both are a few KiB in every help file a compiler wrote.
constexpr quint64 maxChunk = 64 * 1024;
constexpr quint64 maxBlock = 1024 * 1024;

// A directory entry's number: big-endian base 128, the high bit saying more follows.
bool readEncodedInteger(const QByteArray &data, qsizetype &at, quint64 &value)
{
    value = 0;
    for (int i = 0; i < 9 && at < data.size(); ++i) {
        const auto byte = static_cast<unsigned char>(data.at(at++));
        value = (value << 7) | (byte & 0x7f);
        if (!(byte & 0x80)) {
            return true;
        }
    }
    return false;
}

// The compression's own objects as libchm reads them in chm_open(), before it
// can decompress anything: stored uncompressed (it would decompress them
// with a block count of zero, and divide by it), and control data whose
// window and reset interval give a block count above zero. Every entry of
// those names in @p listing must be.
bool plausibleControlData(QFile &file, const QByteArray &listing, quint64 content)
{
    static const QByteArray stored[] = {
        QByteArrayLiteral("::DataSpace/Storage/MSCompressed/Content"),
        QByteArrayLiteral("::DataSpace/Storage/MSCompressed/Transform/{7FC28940-9D31-11D0-9B27-00A0C91E9C7C}/InstanceData/ResetTable"),
    };
    for (const QByteArray &object : stored) {
        for (qsizetype at = listing.indexOf(object); at >= 0; at = listing.indexOf(object, at + 1)) {
            qsizetype field = at + object.size();
            quint64 space = 0;
            if (!readEncodedInteger(listing, field, space) || space != CHM_UNCOMPRESSED) {
                return false;
            }
        }
    }
    static const QByteArray name = QByteArrayLiteral("::DataSpace/Storage/MSCompressed/ControlData");
    for (qsizetype at = listing.indexOf(name); at >= 0; at = listing.indexOf(name, at + 1)) {
        qsizetype field = at + name.size();
        quint64 space = 0;
        quint64 start = 0;
        quint64 length = 0;
        if (!readEncodedInteger(listing, field, space) || !readEncodedInteger(listing, field, start)
            || !readEncodedInteger(listing, field, length)) {
            return false;
        }
        if (space != CHM_UNCOMPRESSED || length < 0x18 || content > quint64(file.size()) || start > quint64(file.size()) - content
            || !file.seek(qint64(content + start))) {
            return false;
        }
        const QByteArray control = file.read(0x18);
        if (control.size() < 0x18 || control.mid(4, 4) != "LZXC") {
            return false;
        }
        const auto *bytes = reinterpret_cast<const unsigned char *>(control.constData());
        const quint64 version = littleEndian(bytes + 0x08, 4);
        quint64 reset = littleEndian(bytes + 0x0C, 4);
        quint64 window = littleEndian(bytes + 0x10, 4);
        const quint64 windowsPerReset = littleEndian(bytes + 0x14, 4);
        if (version == 2) {
            reset *= 0x8000;
            window *= 0x8000;
        }
        if (window / 2 == 0 || reset / (window / 2) * windowsPerReset == 0) {
            return false;
        }
    }
    return true;
}

// The directory as libchm will walk it, checked first: a chunk size it may
// allocate, a chain of listing chunks (from the first, each naming the next)
// that ends within the chunks the directory holds, and compression control
// data it can divide by. libchm follows the chain for as long as it goes,
// calling back only for the entries it finds.
bool plausibleDirectory(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray header = file.read(0x60);
    if (header.size() < 0x58 || !header.startsWith("ITSF")) {
        return false;
    }
    const auto *head = reinterpret_cast<const unsigned char *>(header.constData());
    const quint64 itsfVersion = littleEndian(head + 0x04, 4);
    const quint64 directory = littleEndian(head + 0x48, 8);
    const quint64 directoryLength = littleEndian(head + 0x50, 8);
    if (directory > quint64(file.size()) || directoryLength > quint64(file.size()) || !file.seek(qint64(directory))) {
        return false;
    }
    // Where the stored data starts, as libchm takes it.
    const quint64 content = itsfVersion < 3 || header.size() < 0x60 ? directory + directoryLength : littleEndian(head + 0x58, 8);
    const QByteArray itsp = file.read(0x54);
    if (itsp.size() < 0x2C || !itsp.startsWith("ITSP")) {
        return false;
    }
    const auto *fields = reinterpret_cast<const unsigned char *>(itsp.constData());
    const quint64 headerLength = littleEndian(fields + 0x08, 4);
    const quint64 chunk = littleEndian(fields + 0x10, 4);
    const qint32 first = qint32(littleEndian(fields + 0x20, 4));
    const quint64 chunks = littleEndian(fields + 0x28, 4);
    if (chunk == 0 || chunk > maxChunk || headerLength > quint64(file.size())) {
        return false;
    }
    const quint64 start = directory + headerLength;
    // No more chunks than the file could hold; each is visited at most once.
    const quint64 room = start < quint64(file.size()) ? (quint64(file.size()) - start) / chunk + 1 : 0;
    const quint64 limit = std::min(chunks, room);
    quint64 steps = 0;
    for (qint32 page = first; page != -1; ++steps) {
        if (page < 0 || quint64(page) >= limit || steps >= limit || !file.seek(qint64(start + quint64(page) * chunk))) {
            return false;
        }
        const QByteArray listing = file.read(qint64(chunk));
        if (listing.size() < 0x14 || !listing.startsWith("PMGL")) {
            return false;
        }
        page = qint32(littleEndian(reinterpret_cast<const unsigned char *>(listing.constData()) + 0x10, 4));
        const qint64 next = file.pos();
        if (!plausibleControlData(file, listing, content) || !file.seek(next)) {
            return false;
        }
    }
    return true;
}

// Whether the compressed section's block size is one libchm may allocate; true without a compressed section.
bool plausibleCompression(chmFile *chm)
{
    chmUnitInfo unit{};
    if (chm_resolve_object(chm, "::DataSpace/Storage/MSCompressed/Transform/{7FC28940-9D31-11D0-9B27-00A0C91E9C7C}/InstanceData/ResetTable",
                           &unit)
        != CHM_RESOLVE_SUCCESS) {
        return true;
    }
    unsigned char table[0x28] = {};
    if (unit.space != CHM_UNCOMPRESSED || unit.length < sizeof table
        || chm_retrieve_object(chm, &unit, table, 0, sizeof table) != LONGINT64(sizeof table)) {
        return false;
    }
    const quint64 block = littleEndian(table + 0x20, 8);
    return block > 0 && block <= maxBlock;
}

struct Listing {
    std::vector<chmUnitInfo> pages;
    QSet<QString> seen;
    qint64 limit = 0;
};

int listPage(chmFile *, chmUnitInfo *unit, void *context)
{
    auto *listing = static_cast<Listing *>(context);
    const QString path = QString::fromUtf8(unit->path, qstrnlen(unit->path, sizeof unit->path));
    // A directory whose pages chain back to themselves lists the same names again: the listing ends there.
    if (listing->seen.contains(path) || qint64(listing->seen.size()) >= listing->limit) {
        return CHM_ENUMERATOR_SUCCESS;
    }
    listing->seen.insert(path);
    if (isPage(path)) {
        listing->pages.push_back(*unit);
    }
    return CHM_ENUMERATOR_CONTINUE;
}
} // namespace

ChmExtractor::ChmExtractor(QObject *parent)
    : OwnExtractorPlugin(parent)
{
}

void ChmExtractor::extract(KFileMetaData::ExtractionResult *result)
{
    if (!(result->inputFlags() & KFileMetaData::ExtractionResult::ExtractPlainText)) {
        return;
    }
    ContainerScope scope(result);
    if (!scope.isOpen()) {
        return;
    }
    if (!plausibleDirectory(result->inputUrl())) {
        return;
    }
    std::unique_ptr<chmFile, ChmCloser> chm(chm_open(QFile::encodeName(result->inputUrl()).constData()));
    if (!chm) {
        return;
    }
    // With an implausible compressed section, only the pages stored uncompressed are read.
    const bool compressedReadable = plausibleCompression(chm.get());
    Listing listing;
    const WalkResult *walk = WalkResult::from(result);
    const ContainerWalk::Limits limits = walk ? walk->state().settings.limits : ContainerWalk::Limits();
    // Names beyond the member limit would never be read: the listing stops well before the file says.
    listing.limit = std::max<qint64>(limits.maxMembers, 1) * 4;
    chm_enumerate(chm.get(), CHM_ENUMERATE_NORMAL | CHM_ENUMERATE_FILES, listPage, &listing);

    std::unique_ptr<unsigned char[]> buffer(new unsigned char[readBlock]);
    for (chmUnitInfo &unit : listing.pages) {
        if (scope.stopped()) {
            break;
        }
        if (unit.space != CHM_UNCOMPRESSED && !compressedReadable) {
            continue;
        }
        const QString path = QString::fromUtf8(unit.path, qstrnlen(unit.path, sizeof unit.path));
        std::unique_ptr<ContainerScope::Member> member = scope.beginMember(path.startsWith(QLatin1Char('/')) ? path.mid(1) : path);
        if (!member) {
            break;
        }
        // The length is the file's word: each piece is counted against the limits as it is read.
        bool complete = true;
        for (LONGUINT64 offset = 0; offset < unit.length;) {
            const LONGINT64 wanted = LONGINT64(std::min<LONGUINT64>(unit.length - offset, LONGUINT64(readBlock)));
            const LONGINT64 count = chm_retrieve_object(chm.get(), &unit, buffer.get(), offset, wanted);
            if (count <= 0 || count > wanted) {
                complete = count == 0 && offset > 0;
                break;
            }
            if (!member->write(reinterpret_cast<const char *>(buffer.get()), count)) {
                complete = false;
                break;
            }
            offset += LONGUINT64(count);
        }
        if (complete) {
            scope.endMember(std::move(member));
        }
    }
}
