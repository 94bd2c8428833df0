// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "ContainerLimits.h"

#include <QString>

namespace ContainerWalk
{
/**
 * Whether the zip at @p path keeps within @p limits once inflated, checked
 * before it is handed to a reader that inflates it in memory (KF6's Office
 * and OpenDocument readers) where no limit of the walk reaches. The declared
 * sizes are summed first, then the members are inflated through libarchive
 * and counted, never kept; @p alreadyExpanded is what the walk wrote so far.
 *
 * Empty when the zip keeps within the limits (then @p expanded, when given,
 * receives its inflated size), else the limit line.
 */
QString zipExpansionStop(const QString &path, const Limits &limits, qint64 alreadyExpanded, qint64 *expanded = nullptr);

/// True when the file at @p path starts as a zip does.
bool looksLikeZip(const QString &path);
} // namespace ContainerWalk
