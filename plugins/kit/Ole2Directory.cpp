// SPDX-License-Identifier: GPL-3.0-or-later
#include "Ole2Directory.h"

#include <QList>
#include <QtEndian>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace Ole2Directory
{
namespace
{
constexpr qint64 headerSize = 512;
constexpr qint64 entrySize = 128;
// Sector numbers at and above this are markers (free, end of chain, table sectors).
constexpr quint32 firstMarker = 0xfffffffa;
constexpr quint32 endOfChain = 0xfffffffe;
constexpr quint32 freeSector = 0xffffffff;
constexpr quint32 noEntry = 0xffffffff;
// The header's own list of table sectors.
constexpr int headerTableSectors = 109;

// Offsets in an entry.
constexpr int entryType = 0x42;
constexpr int entryLeft = 0x44;
constexpr int entryRight = 0x48;
constexpr int entryChild = 0x4c;
constexpr int entryStart = 0x74;
constexpr int entrySizeField = 0x78;

enum EntryType : quint8 { Storage = 1, Stream = 2, Root = 5 };

bool readAt(int descriptor, qint64 offset, void *data, qint64 size)
{
    auto *out = static_cast<char *>(data);
    while (size > 0) {
        const ssize_t count = pread(descriptor, out, size_t(size), off_t(offset));
        if (count <= 0) {
            return false;
        }
        out += count;
        offset += count;
        size -= count;
    }
    return true;
}

quint32 word(const uchar *data)
{
    return qFromLittleEndian<quint32>(data);
}

class Reader
{
public:
    explicit Reader(int descriptor)
        : m_descriptor(descriptor)
    {
    }

    bool open(qint64 fileSize, const uchar *header)
    {
        m_fileSize = fileSize;
        m_shift = qFromLittleEndian<quint16>(header + 0x1e);
        // libgsf's own refusals: a file it refuses, it never walks.
        if (m_shift < 6 || m_shift >= 31 || qFromLittleEndian<quint16>(header + 0x20) > m_shift || (fileSize >> m_shift) < 1) {
            return false;
        }
        m_sectorSize = qint64(1) << m_shift;
        m_base = std::max(headerSize, m_sectorSize);
        m_maxSector = (fileSize - headerSize + m_sectorSize - 1) / m_sectorSize;
        quint32 tableSectors = word(header + 0x2c);
        const quint32 smallTableSectors = word(header + 0x40);
        const qint64 perSector = m_sectorSize / 4;
        if (qint64(tableSectors) >= m_maxSector || qint64(smallTableSectors) >= m_maxSector || tableSectors * perSector >= INT_MAX) {
            return false;
        }
        m_bound = quint32(tableSectors * perSector);
        m_table.reserve(m_bound);
        const quint32 inHeader = std::min<quint32>(tableSectors, headerTableSectors);
        for (quint32 i = 0; i < inHeader; ++i) {
            if (!readTableSector(word(header + 0x4c + 4 * i))) {
                return false;
            }
        }
        tableSectors -= inHeader;
        // Further table sectors are listed in a chain of sectors of their own, the last word of each naming the next.
        quint32 listSector = word(header + 0x44);
        quint32 lists = word(header + 0x48);
        const quint32 last = quint32(perSector - 1);
        std::vector<uchar> list(static_cast<size_t>(m_sectorSize));
        while (lists-- > 0) {
            if (listSector >= m_maxSector || !readAt(m_descriptor, sectorOffset(listSector), list.data(), m_sectorSize)) {
                return false;
            }
            quint32 count = last;
            if (lists == 0) {
                if (last < tableSectors) {
                    return false;
                }
                count = tableSectors;
            } else {
                if (tableSectors < last) {
                    return false;
                }
                listSector = word(list.data() + 4 * last);
                tableSectors -= last;
            }
            for (quint32 i = 0; i < count; ++i) {
                if (!readTableSector(word(list.data() + 4 * i))) {
                    return false;
                }
            }
            // A list that names itself again would read the same sectors forever; the count above bounds it.
        }
        return true;
    }

    qint64 sectorOffset(quint32 sector) const
    {
        return m_base + (qint64(sector) << m_shift);
    }

    qint64 sectorSize() const
    {
        return m_sectorSize;
    }

    const std::vector<quint32> &table() const
    {
        return m_table;
    }

    /// A chain as libgsf makes it: followed while it names sectors of the table, stopped where it comes back.
    std::vector<quint32> chain(quint32 start) const
    {
        std::vector<quint32> sectors;
        std::vector<bool> used(m_table.size());
        for (quint32 sector = start; sector < m_table.size() && !used[sector]; sector = m_table[sector]) {
            used[sector] = true;
            sectors.push_back(sector);
        }
        return sectors;
    }

private:
    bool readTableSector(quint32 sector)
    {
        const size_t perSector = size_t(m_sectorSize / 4);
        // Listed as free: as many free sectors, as libgsf reads it.
        if (sector == freeSector) {
            m_table.insert(m_table.end(), perSector, freeSector);
            return true;
        }
        std::vector<uchar> data(static_cast<size_t>(m_sectorSize));
        if (sector >= m_maxSector || !readAt(m_descriptor, sectorOffset(sector), data.data(), m_sectorSize)) {
            return false;
        }
        for (size_t i = 0; i < perSector; ++i) {
            const quint32 next = word(data.data() + 4 * i);
            if (next >= m_bound && next < 0xfffffffc) {
                return false;
            }
            m_table.push_back(next);
        }
        return true;
    }

    int m_descriptor;
    qint64 m_fileSize = 0;
    int m_shift = 9;
    qint64 m_sectorSize = 512;
    qint64 m_base = headerSize;
    qint64 m_maxSector = 0;
    // Entries the table holds, as its header counts them.
    quint32 m_bound = 0;
    std::vector<quint32> m_table;
};

// Follows each chain of @p next from the starts given, each sector at most
// once in all: true when a chain comes back to a sector of its own.
class ChainCheck
{
public:
    explicit ChainCheck(size_t sectors)
        : m_owner(sectors, 0)
    {
    }

    bool loops(const std::vector<quint32> &next, quint32 start)
    {
        ++m_chain;
        for (quint32 sector = start; sector < next.size() && sector < m_owner.size(); sector = next[sector]) {
            if (m_owner[sector] == m_chain) {
                return true;
            }
            // Another chain's sector: its end was checked with it.
            if (m_owner[sector] != 0) {
                return false;
            }
            m_owner[sector] = m_chain;
        }
        return false;
    }

private:
    std::vector<quint32> m_owner;
    quint32 m_chain = 0;
};
} // namespace

Outcome prepare(int descriptor)
{
    Outcome outcome;
    struct stat info {};
    uchar header[headerSize];
    static const uchar signature[] = {0xd0, 0xcf, 0x11, 0xe0, 0xa1, 0xb1, 0x1a, 0xe1};
    if (fstat(descriptor, &info) != 0 || !readAt(descriptor, 0, header, headerSize)
        || std::memcmp(header, signature, sizeof signature) != 0) {
        return outcome;
    }
    outcome.isOle2 = true;
    Reader reader(descriptor);
    if (!reader.open(qint64(info.st_size), header)) {
        return outcome;
    }
    const std::vector<quint32> directory = reader.chain(word(header + 0x30));
    const qint64 perSector = reader.sectorSize() / entrySize;
    const quint64 slots = quint64(directory.size()) * quint64(perSector);
    if (slots == 0 || slots >= noEntry) {
        return outcome;
    }
    const auto entryOffset = [&](quint32 entry) {
        return reader.sectorOffset(directory[entry / perSector]) + qint64(entry % perSector) * entrySize;
    };

    // The walk libgsf makes, each call a frame of this stack, in its order:
    // an entry, its left subtree, its right one, then its children.
    struct Step {
        quint32 entry;
        quint32 storage;
        int depth;
        // Where the link that leads here lies in the file; -1 for the root.
        qint64 link;
    };
    std::vector<Step> steps{{0, noEntry, 1, -1}};
    std::vector<bool> seen(static_cast<size_t>(slots));
    std::vector<int> entriesOf(size_t(slots) + 1);
    ChainCheck chains(reader.table().size());
    std::vector<quint32> streams;
    bool writable = true;
    uchar entry[entrySize];
    while (!steps.empty()) {
        const Step step = steps.back();
        steps.pop_back();
        if (step.entry >= slots || seen[step.entry]) {
            continue;
        }
        const size_t storageIndex = step.storage == noEntry ? size_t(slots) : size_t(step.storage);
        if (step.depth > maxDepth || entriesOf[storageIndex] >= maxEntries) {
            // Cut here: libgsf takes the link for an empty one and goes no further.
            static const uchar none[4] = {0xff, 0xff, 0xff, 0xff};
            if (!writable || pwrite(descriptor, none, 4, off_t(step.link)) != 4) {
                writable = false;
                outcome.uncut = true;
            }
            ++outcome.linksCut;
            continue;
        }
        seen[step.entry] = true;
        if (!readAt(descriptor, entryOffset(step.entry), entry, entrySize)) {
            continue;
        }
        quint8 type = entry[entryType];
        if (type != Storage && type != Stream && type != Root) {
            continue;
        }
        if (step.storage == noEntry) {
            type = Root;
        }
        // A stream larger than the file is refused, and its links with it.
        if (type == Stream && word(entry + entrySizeField) > quint64(info.st_size)) {
            continue;
        }
        ++entriesOf[storageIndex];
        // The streams a converter reads, and the root's store of small blocks.
        if (type != Storage) {
            streams.push_back(step.entry);
        }
        const qint64 offset = entryOffset(step.entry);
        if (type != Stream) {
            steps.push_back({word(entry + entryChild), step.entry, step.depth + 1, offset + entryChild});
        }
        steps.push_back({word(entry + entryRight), step.storage, step.depth + 1, offset + entryRight});
        steps.push_back({word(entry + entryLeft), step.storage, step.depth + 1, offset + entryLeft});
    }

    // The chains a reader of streams follows: the directory's, the small
    // blocks' table and store, and each stream's in its table.
    const std::vector<quint32> &table = reader.table();
    outcome.chainLoops = chains.loops(table, word(header + 0x30)) || chains.loops(table, word(header + 0x3c));
    const quint32 threshold = word(header + 0x38);
    std::vector<quint32> smallTable;
    for (const quint32 sector : reader.chain(word(header + 0x3c))) {
        std::vector<uchar> data(static_cast<size_t>(reader.sectorSize()));
        if (!readAt(descriptor, reader.sectorOffset(sector), data.data(), reader.sectorSize())) {
            break;
        }
        for (qint64 i = 0; i < reader.sectorSize() / 4; ++i) {
            smallTable.push_back(word(data.data() + 4 * i));
        }
    }
    ChainCheck smallChains(smallTable.size());
    for (const quint32 stream : streams) {
        if (outcome.chainLoops) {
            break;
        }
        if (!readAt(descriptor, entryOffset(stream), entry, entrySize)) {
            continue;
        }
        const quint32 start = word(entry + entryStart);
        const bool small = stream != 0 && word(entry + entrySizeField) < threshold;
        outcome.chainLoops = small ? smallChains.loops(smallTable, start) : chains.loops(table, start);
    }
    return outcome;
}
} // namespace Ole2Directory
