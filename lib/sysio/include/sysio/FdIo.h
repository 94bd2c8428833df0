// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cerrno>
#include <cstddef>

#include <unistd.h>

/**
 * Whole reads and writes on a file descriptor, resumed after interruptions
 * and partial transfers. Only read(2) and write(2) are called, so both are
 * safe in a signal handler and after a failed allocation.
 */
namespace FdIo
{
/// Reads exactly @p size bytes; false at the end of input, on an input that breaks off, or on an error.
inline bool readFully(int descriptor, void *data, size_t size)
{
    auto *bytes = static_cast<char *>(data);
    while (size > 0) {
        const ssize_t count = ::read(descriptor, bytes, size);
        if (count > 0) {
            bytes += count;
            size -= size_t(count);
        } else if (count < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

/// Writes all @p size bytes; false when the descriptor fails (the other end gone, a full disk).
inline bool writeFully(int descriptor, const void *data, size_t size)
{
    const auto *bytes = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t count = ::write(descriptor, bytes, size);
        if (count > 0) {
            bytes += count;
            size -= size_t(count);
        } else if (count < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}
} // namespace FdIo
