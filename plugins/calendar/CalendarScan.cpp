// SPDX-License-Identifier: GPL-3.0-or-later
// Written by hand: no library of Debian reads what of a cut calendar is
// complete, nor bounds what it hands KCalendarCore (see CalendarScan.h).
#include "CalendarScan.h"

#include <QByteArrayView>
#include <QHash>
#include <QList>

namespace
{
// Longest component name and UID kept for comparison: longer ones compare by their start.
constexpr qsizetype longestName = 64;
constexpr qsizetype longestUid = 1024;

bool isFoldBlank(char c)
{
    return c == ' ' || c == '\t';
}

QByteArrayView trimmed(QByteArrayView text)
{
    while (!text.isEmpty() && (isFoldBlank(text.front()) || text.front() == '\r')) {
        text = text.sliced(1);
    }
    while (!text.isEmpty() && (isFoldBlank(text.back()) || text.back() == '\r')) {
        text.chop(1);
    }
    return text;
}

// One content line, its folded continuations included.
struct Line {
    QByteArrayView whole;
    // Its name ("BEGIN", "UID") and, on its first physical line, its value.
    QByteArrayView name;
    QByteArrayView value;
};

Line lineAt(const QByteArray &content, qsizetype from)
{
    const qsizetype size = content.size();
    qsizetype newline = content.indexOf('\n', from);
    const qsizetype firstEnd = newline < 0 ? size : newline;
    qsizetype end = newline < 0 ? size : newline + 1;
    while (end < size && isFoldBlank(content.at(end))) {
        newline = content.indexOf('\n', end);
        end = newline < 0 ? size : newline + 1;
    }
    Line line;
    line.whole = QByteArrayView(content).sliced(from, end - from);
    const QByteArrayView first = QByteArrayView(content).sliced(from, firstEnd - from);
    const qsizetype colon = first.indexOf(':');
    QByteArrayView head = colon < 0 ? first : first.first(colon);
    if (const qsizetype semicolon = head.indexOf(';'); semicolon >= 0) {
        head = head.first(semicolon);
    }
    line.name = trimmed(head);
    line.value = colon < 0 ? QByteArrayView() : trimmed(first.sliced(colon + 1));
    return line;
}

QByteArray componentName(QByteArrayView value)
{
    return value.first(std::min(value.size(), longestName)).toByteArray().toUpper();
}

// The value of a folded line, unfolded, at most longestUid bytes of it.
QByteArray unfoldedValue(QByteArrayView whole)
{
    const qsizetype colon = whole.indexOf(':');
    QByteArray value;
    if (colon < 0) {
        return value;
    }
    for (qsizetype i = colon + 1; i < whole.size() && value.size() < longestUid; ++i) {
        const char c = whole.at(i);
        if (c == '\r') {
            continue;
        }
        if (c == '\n') {
            // The fold's one blank belongs to no value.
            if (i + 1 < whole.size() && isFoldBlank(whole.at(i + 1))) {
                ++i;
            }
            continue;
        }
        value += c;
    }
    return QByteArray(trimmed(value));
}
} // namespace

namespace CalendarScan
{
Scanned complete(const QByteArray &content, int perUid)
{
    Scanned scanned;
    QByteArray &out = scanned.content;
    out.reserve(content.size() + 64);

    // Components open, outermost first.
    QList<QByteArray> open;
    // The component being read, whole, before it is kept: one directly in
    // the calendar, or any outside one. unitLevel is its place in open (1-based), 0 when none is.
    qsizetype unitLevel = 0;
    QByteArray unit;
    QByteArray uid;
    // Components nested beyond maxDepth, being left out.
    int skipped = 0;
    QHash<QByteArray, int> incidencesOfUid;

    for (qsizetype at = 0; at < content.size();) {
        const Line line = lineAt(content, at);
        at += line.whole.size();
        const bool begins = line.name.compare("BEGIN", Qt::CaseInsensitive) == 0;
        const bool ends = line.name.compare("END", Qt::CaseInsensitive) == 0;

        if (skipped > 0) {
            skipped += begins ? 1 : ends ? -1 : 0;
            continue;
        }
        if (begins) {
            if (open.size() >= maxDepth) {
                skipped = 1;
                continue;
            }
            const QByteArray name = componentName(line.value);
            open.append(name);
            if (unitLevel == 0 && !(open.size() == 1 && name == "VCALENDAR")) {
                unitLevel = open.size();
                unit = line.whole.toByteArray();
                uid.clear();
            } else {
                (unitLevel > 0 ? unit : out) += line.whole;
            }
            continue;
        }
        if (ends) {
            const qsizetype closed = open.lastIndexOf(componentName(line.value));
            if (closed < 0) {
                // Ends nothing that is open.
                continue;
            }
            if (unitLevel > 0 && closed + 1 < unitLevel) {
                // A component around it ends first: it is cut.
                unit.clear();
                unitLevel = 0;
                out += line.whole;
            } else if (unitLevel > 0 && closed + 1 == unitLevel) {
                unit += line.whole;
                unitLevel = 0;
                const bool kept = uid.isEmpty() || ++incidencesOfUid[uid] <= perUid;
                if (kept) {
                    out += unit;
                } else {
                    scanned.uidBoundReached = true;
                }
                unit.clear();
            } else {
                (unitLevel > 0 ? unit : out) += line.whole;
            }
            open.resize(closed);
            continue;
        }
        if (unitLevel > 0) {
            unit += line.whole;
            if (open.size() == unitLevel && line.name.compare("UID", Qt::CaseInsensitive) == 0) {
                uid = unfoldedValue(line.whole);
            }
        } else {
            out += line.whole;
        }
    }

    // What the end of the file cut: the component being read is left out, the ones around it closed.
    if (unitLevel > 0) {
        open.resize(unitLevel - 1);
    }
    if (!open.isEmpty() && !out.isEmpty() && !out.endsWith('\n')) {
        out += "\r\n";
    }
    while (!open.isEmpty()) {
        out += "END:" + open.takeLast() + "\r\n";
    }
    return scanned;
}
} // namespace CalendarScan
