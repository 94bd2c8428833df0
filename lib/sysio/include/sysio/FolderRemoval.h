// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cerrno>
#include <cstdio>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

/**
 * Removal of a job's folder that another process may be emptying at the
 * same time: the worker clears what a job's dying processes wrote while the
 * service removes the folder. An entry already gone counts as removed.
 * Only system calls, nothing that allocates: safe in a signal handler.
 *
 * A job decides how deep its folder goes, so the removal has no depth limit
 * and no stack: a folder that is not empty has its entries moved up into
 * the folder being removed, where the same listing removes them. Every
 * entry moves once at most, and one folder is open at a time, so time and
 * descriptors stay bounded by the entries, however deep they nest.
 */
namespace FolderRemoval
{
namespace Detail
{
inline bool isDotOrDotDot(const char *name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Moves every entry of @p inner into @p folder under a name of its own; false when one would not move.
inline bool hoist(int inner, int folder, unsigned long long &counter)
{
    alignas(8) char entries[2048];
    char target[40];
    for (bool moved = true; moved;) {
        moved = false;
        if (lseek(inner, 0, SEEK_SET) != 0) {
            return false;
        }
        for (;;) {
            const ssize_t count = getdents64(inner, entries, sizeof entries);
            if (count < 0) {
                return false;
            }
            if (count == 0) {
                break;
            }
            for (ssize_t offset = 0; offset < count;) {
                const auto *entry = reinterpret_cast<const dirent64 *>(entries + offset);
                offset += entry->d_reclen;
                if (isDotOrDotDot(entry->d_name)) {
                    continue;
                }
                // Each name taken already costs one step, and there are no more of them than entries.
                for (;;) {
                    std::snprintf(target, sizeof target, ".quorlex-removal-%llx", counter++);
                    if (renameat2(inner, entry->d_name, folder, target, RENAME_NOREPLACE) == 0 || errno == ENOENT) {
                        moved = true;
                        break;
                    }
                    if (errno != EEXIST) {
                        return false;
                    }
                }
            }
        }
    }
    return true;
}
} // namespace Detail

/**
 * Removes everything in the open folder @p folder, which stays open and in
 * place; false when an entry could not be removed (the walk then stops
 * once its listing is done).
 */
inline bool removeContents(int folder)
{
    struct stat top {};
    if (fstat(folder, &top) != 0) {
        return false;
    }
    alignas(8) char entries[2048];
    unsigned long long counter = 0;
    bool failed = false;
    // Entries removed or moved in while listing may hide others: listed again until nothing changes.
    for (bool changed = true; changed && !failed;) {
        changed = false;
        if (lseek(folder, 0, SEEK_SET) != 0) {
            return false;
        }
        for (;;) {
            const ssize_t count = getdents64(folder, entries, sizeof entries);
            if (count < 0) {
                return false;
            }
            if (count == 0) {
                break;
            }
            for (ssize_t offset = 0; offset < count;) {
                const auto *entry = reinterpret_cast<const dirent64 *>(entries + offset);
                offset += entry->d_reclen;
                const char *name = entry->d_name;
                if (Detail::isDotOrDotDot(name)) {
                    continue;
                }
                if (unlinkat(folder, name, 0) == 0 || errno == ENOENT) {
                    changed = true;
                    continue;
                }
                if (errno != EISDIR && errno != EPERM) {
                    failed = true;
                    continue;
                }
                if (unlinkat(folder, name, AT_REMOVEDIR) == 0 || errno == ENOENT) {
                    changed = true;
                    continue;
                }
                if (errno != ENOTEMPTY && errno != EEXIST) {
                    failed = true;
                    continue;
                }
                const int inner = openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (inner < 0) {
                    failed = failed || errno != ENOENT;
                    continue;
                }
                struct stat below {};
                // A folder of another file system is none of the job's: left alone.
                if (fstat(inner, &below) != 0 || below.st_dev != top.st_dev || !Detail::hoist(inner, folder, counter)) {
                    failed = true;
                } else {
                    changed = true;
                    if (unlinkat(folder, name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
                        failed = true;
                    }
                }
                close(inner);
            }
        }
    }
    return !failed;
}

/// Removes the folder @p path with its content; true when it is gone, whoever removed it.
inline bool removeFolder(const char *path)
{
    const int folder = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) {
        return errno == ENOENT;
    }
    // The other removal may move entries in here between this one's last
    // listing and its rmdir: a few more rounds let it finish.
    bool gone = false;
    for (int round = 0; round < 4 && !gone; ++round) {
        removeContents(folder);
        gone = rmdir(path) == 0 || errno == ENOENT;
        if (!gone && errno != ENOTEMPTY && errno != EEXIST) {
            break;
        }
    }
    close(folder);
    return gone;
}
} // namespace FolderRemoval
