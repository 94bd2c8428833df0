// SPDX-License-Identifier: GPL-3.0-or-later
//
// Written by hand: no packaged library bounds the nesting that TagLib's
// reader of MP4 files believes. This reads only the atoms' headers, as
// TagLib reads them, in one bounded pass.
#pragma once

#include <QtGlobal>

/**
 * The atoms of an MP4 (ISO base media) file, checked before TagLib reads
 * them: TagLib parses the atoms it takes for containers by recursion, one
 * level per atom, so a file of two hundred thousand atoms nested in each
 * other overflows the stack. prepare() walks the headers as TagLib does,
 * iteratively, and renames in the file itself (the job's own copy) each
 * container that lies deeper than maxDepth to "free", an atom TagLib skips:
 * the tags before it are read, and the text ends with a limit line.
 */
namespace Mp4Atoms
{
/// Far beyond the dozen levels of any real file, far within a job's stack.
constexpr int maxDepth = 64;

struct Outcome {
    /// Containers renamed to keep within the bound (0: the file was within it).
    qint64 renamed = 0;
    /// A rename was needed but the file could not be written: TagLib may not read it.
    bool unrenamed = false;
};

/**
 * Checks the file open on @p descriptor (read and write, or read only:
 * nothing is then renamed). Costs time linear in the number of atoms, and
 * memory linear in the depth bound.
 */
Outcome prepare(int descriptor);
} // namespace Mp4Atoms
