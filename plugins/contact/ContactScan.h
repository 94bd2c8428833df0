// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>

/**
 * What of a vCard file KContacts is given, in one linear pass over its lines.
 *
 * Written here because the library believes the file: the properties of one
 * card cost it time quadratic in their number. The scan keeps at most
 * maxPerCard content lines of each card (its BEGIN and END lines aside) and
 * leaves the rest of that card out; a card the end of the file cuts is
 * closed, so that what it holds is read.
 */
namespace ContactScan
{
/// Content lines of one card given to the library: far more than any address book writes.
inline constexpr int maxPerCard = 5000;

struct Scanned {
    /// The cards as the library is given them.
    QByteArray content;
    /// Lines of a card were left out past maxPerCard.
    bool propertyBoundReached = false;
};

/// @p content with at most @p perCard lines per card.
Scanned bounded(const QByteArray &content, int perCard = maxPerCard);
} // namespace ContactScan
