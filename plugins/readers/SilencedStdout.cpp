// SPDX-License-Identifier: GPL-3.0-or-later
#include "SilencedStdout.h"

#include <sys/types.h>

namespace
{
// A stream that takes every write and keeps nothing: no descriptor, so
// nothing the worker's system-call filter could refuse.
FILE *sink()
{
    static FILE *const stream = [] {
        cookie_io_functions_t functions{};
        functions.write = [](void *, const char *, size_t size) -> ssize_t {
            return ssize_t(size);
        };
        return fopencookie(nullptr, "w", functions);
    }();
    return stream;
}
} // namespace

SilencedStdout::SilencedStdout()
    : m_saved(stdout)
{
    if (FILE *stream = sink()) {
        stdout = stream;
    }
}

SilencedStdout::~SilencedStdout()
{
    stdout = m_saved;
}
