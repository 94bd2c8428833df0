// SPDX-License-Identifier: GPL-3.0-or-later
// Written by hand: no library of Debian bounds what KContacts is handed
// (see ContactScan.h).
#include "ContactScan.h"

#include <QByteArrayView>

namespace
{
bool isFoldBlank(char c)
{
    return c == ' ' || c == '\t';
}

// The end of the content line at @p from, its folded continuations included.
qsizetype lineEnd(const QByteArray &content, qsizetype from)
{
    const qsizetype size = content.size();
    qsizetype newline = content.indexOf('\n', from);
    qsizetype end = newline < 0 ? size : newline + 1;
    while (end < size && isFoldBlank(content.at(end))) {
        newline = content.indexOf('\n', end);
        end = newline < 0 ? size : newline + 1;
    }
    return end;
}

// Whether @p line is "BEGIN:VCARD" (@p word "BEGIN") or "END:VCARD", as KContacts reads them: blanks and case aside.
bool isCardLine(QByteArrayView line, QByteArrayView word)
{
    if (const qsizetype newline = line.indexOf('\n'); newline >= 0) {
        line = line.first(newline);
    }
    const qsizetype colon = line.indexOf(':');
    if (colon < 0) {
        return false;
    }
    return line.first(colon).trimmed().compare(word, Qt::CaseInsensitive) == 0
        && line.sliced(colon + 1).trimmed().compare("VCARD", Qt::CaseInsensitive) == 0;
}
} // namespace

namespace ContactScan
{
Scanned bounded(const QByteArray &content, int perCard)
{
    Scanned scanned;
    QByteArray &out = scanned.content;
    out.reserve(content.size() + 16);
    // Cards open (an agent's card nests in its owner's) and the lines of the outermost one.
    int depth = 0;
    qint64 lines = 0;
    for (qsizetype at = 0; at < content.size();) {
        const qsizetype end = lineEnd(content, at);
        const QByteArrayView line = QByteArrayView(content).sliced(at, end - at);
        at = end;
        if (isCardLine(line, "BEGIN")) {
            if (depth++ == 0) {
                lines = 0;
                out += line;
                continue;
            }
        } else if (depth > 0 && isCardLine(line, "END")) {
            if (--depth == 0) {
                out += line;
                continue;
            }
        }
        if (depth > 0 && ++lines > perCard) {
            scanned.propertyBoundReached = true;
            continue;
        }
        out += line;
    }
    if (depth > 0) {
        if (!out.endsWith('\n')) {
            out += "\r\n";
        }
        out += "END:VCARD\r\n";
    }
    return scanned;
}
} // namespace ContactScan
