// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArrayView>

#include <algorithm>

// The input form of the fuzz targets that read a text with the charset a
// mail part's Content-Type declares: a first line of at most 40 bytes ending
// with '\v' is that charset. Returns it (empty when there is none) and
// leaves the rest in @p bytes.
inline QByteArrayView takeDeclaredCharset(QByteArrayView &bytes)
{
    const qsizetype mark = bytes.first(std::min<qsizetype>(bytes.size(), 41)).indexOf('\v');
    if (mark < 0) {
        return {};
    }
    const QByteArrayView declared = bytes.first(mark);
    bytes = bytes.sliced(mark + 1);
    return declared;
}
