// SPDX-License-Identifier: GPL-3.0-or-later
//
// Written by hand: no packaged library bounds what libgsf's reader of OLE2
// compound files (and the converters of legacy Office files) believe of a
// directory or a sector chain. This reads only the header, the sector
// allocation tables and the directory entries, as libgsf reads them, in one
// bounded pass.
#pragma once

#include <QtGlobal>

/**
 * The directory of an OLE2 compound file, checked before a library walks it.
 *
 * libgsf reads the directory's red-black tree by recursion, one level per
 * link followed (left, right, child), and files each entry into its
 * storage's sorted list: a chain of a hundred thousand right siblings
 * overflows the stack, and a storage of as many entries costs quadratic
 * time. prepare() walks the links as libgsf does, in the same order and
 * with the same refusals, but iteratively, and cuts in the file itself (the
 * job's own copy) every link that would lead deeper than maxDepth or past
 * maxEntries in one storage: the library then reads what lies before the
 * cut, and the text ends with a limit line.
 *
 * It also follows every sector chain that a reader of streams follows (the
 * directory's, the small-block table's, each stream's), each sector once:
 * a chain that comes back on itself is said, since a converter that follows
 * it never ends.
 */
namespace Ole2Directory
{
/**
 * Deepest recursion libgsf is let into. Its writer (and others) chain a
 * storage's entries one after the other instead of balancing them, so real
 * files go as deep as they have entries; each level takes libgsf some 240
 * bytes of stack, and 40,000 overflow the 8 MiB of a job's.
 */
constexpr int maxDepth = 16384;
/**
 * Most entries read into one storage: each costs libgsf a walk of the
 * storage's list, so a storage costs the square of its entries, a few
 * seconds at most at this bound; far more than the members limit lets a
 * container read anyway.
 */
constexpr int maxEntries = 32768;

struct Outcome {
    /// The file starts as an OLE2 compound file does.
    bool isOle2 = false;
    /// Links cut to keep within the bounds (0: the directory was within them).
    qint64 linksCut = 0;
    /// A cut was needed but the file could not be written: no library may read it.
    bool uncut = false;
    /// A sector chain comes back on itself.
    bool chainLoops = false;
};

/**
 * Checks the compound file open on @p descriptor (read and write, or read
 * only: nothing is then cut) and cuts what passes the bounds. Costs time
 * linear in the file's size, memory linear in its number of sectors.
 */
Outcome prepare(int descriptor);
} // namespace Ole2Directory
