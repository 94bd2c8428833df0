// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

/**
 * Removal of a job's folder that another process may be emptying at the
 * same time: the worker clears what a job's dying processes wrote while the
 * service removes the folder. An entry already gone counts as removed.
 * Only system calls, nothing that allocates: safe in a signal handler.
 */
namespace FolderRemoval
{
// Members nest a folder or two deep in a job's folder; deeper is none of ours.
constexpr int maxDepth = 16;

/// Removes everything in the open folder @p folder, listing it again until a listing removes nothing.
inline void removeContents(int folder, int depth = 0)
{
    alignas(8) char entries[2048];
    for (bool removed = true; removed;) {
        // Entries removed while listing may hide others.
        removed = false;
        if (lseek(folder, 0, SEEK_SET) != 0) {
            return;
        }
        for (;;) {
            const ssize_t count = getdents64(folder, entries, sizeof entries);
            if (count <= 0) {
                break;
            }
            for (ssize_t offset = 0; offset < count;) {
                const auto *entry = reinterpret_cast<const dirent64 *>(entries + offset);
                offset += entry->d_reclen;
                const char *name = entry->d_name;
                if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
                    continue;
                }
                if (unlinkat(folder, name, 0) == 0) {
                    removed = true;
                    continue;
                }
                if (errno != EISDIR || depth >= maxDepth) {
                    continue;
                }
                const int inner = openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (inner >= 0) {
                    removeContents(inner, depth + 1);
                    close(inner);
                }
                if (unlinkat(folder, name, AT_REMOVEDIR) == 0) {
                    removed = true;
                }
            }
        }
    }
}

/// Removes the folder @p path with its content; true when it is gone, whoever removed it.
inline bool removeFolder(const char *path)
{
    const int folder = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) {
        return errno == ENOENT;
    }
    removeContents(folder);
    close(folder);
    return rmdir(path) == 0 || errno == ENOENT;
}
} // namespace FolderRemoval
