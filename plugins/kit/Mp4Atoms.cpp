// SPDX-License-Identifier: GPL-3.0-or-later
#include "Mp4Atoms.h"

#include <QtEndian>

#include <cstring>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace Mp4Atoms
{
namespace
{
// The atoms TagLib reads the children of.
bool isContainer(const char name[4])
{
    static const char *const containers[] = {"moov", "udta", "mdia", "meta", "ilst", "stbl",
                                             "minf", "moof", "traf", "trak", "stsd"};
    for (const char *container : containers) {
        if (std::memcmp(name, container, 4) == 0) {
            return true;
        }
    }
    return false;
}

// A meta atom followed directly by one of these holds no version and flags.
bool isMetaChild(const char name[4])
{
    static const char *const children[] = {"hdlr", "ilst", "mhdr", "ctry", "lang"};
    for (const char *child : children) {
        if (std::memcmp(name, child, 4) == 0) {
            return true;
        }
    }
    return false;
}

// Short reads of small headers, kept in a window so that the many small
// atoms of a file cost few system calls.
class Window
{
public:
    explicit Window(int descriptor)
        : m_descriptor(descriptor)
    {
    }

    // @p size bytes at @p offset, whole, or false.
    bool read(qint64 offset, char *out, qint64 size)
    {
        if (offset < m_start || offset + size > m_start + m_filled) {
            m_start = offset;
            m_filled = 0;
            while (m_filled < qint64(sizeof m_data)) {
                const ssize_t count = pread(m_descriptor, m_data + m_filled, sizeof m_data - size_t(m_filled), off_t(m_start + m_filled));
                if (count <= 0) {
                    break;
                }
                m_filled += count;
            }
            if (size > m_filled) {
                return false;
            }
        }
        std::memcpy(out, m_data + (offset - m_start), size_t(size));
        return true;
    }

    // The window no longer holds what a write changed.
    void forget()
    {
        m_filled = 0;
    }

private:
    int m_descriptor;
    char m_data[16 * 1024];
    qint64 m_start = 0;
    qint64 m_filled = 0;
};
} // namespace

Outcome prepare(int descriptor)
{
    Outcome outcome;
    struct stat info {};
    if (fstat(descriptor, &info) != 0) {
        return outcome;
    }
    const qint64 length = qint64(info.st_size);
    Window window(descriptor);
    // The ends of the containers open, outermost first: what TagLib holds on its stack.
    std::vector<qint64> open;
    qint64 position = 0;
    bool writable = true;
    for (;;) {
        // As TagLib goes on: at the top while a header fits, inside while the container lasts.
        if (open.empty() ? position + 8 > length : position >= open.back()) {
            if (open.empty()) {
                break;
            }
            open.pop_back();
            continue;
        }
        char header[8];
        if (!window.read(position, header, 8)) {
            break;
        }
        qint64 size = qFromBigEndian<quint32>(header);
        qint64 headerBytes = 8;
        if (size == 0) {
            size = length - position;
        } else if (size == 1) {
            char large[8];
            if (!window.read(position + 8, large, 8)) {
                break;
            }
            const quint64 declared = qFromBigEndian<quint64>(large);
            if (declared > quint64(length)) {
                break;
            }
            size = qint64(declared);
            headerBytes = 16;
        }
        // An atom TagLib cannot take ends its reading of the whole file.
        if (size < 8 || size > length - position) {
            break;
        }
        const char *name = header + 4;
        if (!isContainer(name)) {
            position += size;
            continue;
        }
        if (int(open.size()) + 1 > maxDepth) {
            // Renamed, the atom is skipped whole, as TagLib skips any it does not know.
            if (!writable || pwrite(descriptor, "free", 4, off_t(position + 4)) != 4) {
                writable = false;
                outcome.unrenamed = true;
            }
            window.forget();
            ++outcome.renamed;
            position += size;
            continue;
        }
        qint64 children = position + headerBytes;
        if (std::memcmp(name, "meta", 4) == 0) {
            char next[8];
            const bool bare = window.read(children, next, 8) && isMetaChild(next + 4);
            children += bare ? 0 : 4;
        } else if (std::memcmp(name, "stsd", 4) == 0) {
            children += 8;
        }
        open.push_back(position + size);
        position = children;
    }
    return outcome;
}
} // namespace Mp4Atoms
