// SPDX-License-Identifier: GPL-3.0-or-later
#include "TextSink.h"

#include <ContainerWalk.h>

#include <algorithm>

namespace
{
// Both sizes count UTF-16 units of two bytes: 128 * 1024 of them are 256 KiB, and the limit below
// is 2 MiB.
constexpr qsizetype flushAt = 128 * 1024;
// A line without end is handed over anyway: it never sits whole in memory.
constexpr qsizetype flushAnyway = 1024 * 1024;
} // namespace

TextSink::TextSink(ContainerScope &scope)
    : m_scope(scope)
{
}

TextSink::~TextSink()
{
    flush();
}

void TextSink::add(const QString &text)
{
    if (text.isEmpty() || full()) {
        return;
    }
    // Remembers where the open line begins in the buffer, so endLine() strips the leading blanks
    // of that line alone.
    if (!m_lineOpen) {
        m_lineStart = m_buffer.size();
    }
    m_buffer += text;
    m_lineOpen = true;
    if (m_buffer.size() >= flushAnyway) {
        flush();
    }
}

void TextSink::add(QChar c)
{
    add(QString(c));
}

void TextSink::endLine()
{
    if (!m_lineOpen) {
        return;
    }
    qsizetype end = m_buffer.size();
    // The newline of the line before stops this loop. With "a\n" held and "  b " added, the buffer
    // becomes "a\n  b", then "a\nb" below, and then gets its newline.
    while (end > 0 && (m_buffer.at(end - 1) == QLatin1Char(' ') || m_buffer.at(end - 1) == QLatin1Char('\t'))) {
        --end;
    }
    m_buffer.truncate(end);
    // Nor at their starts: markup's indentation is no text.
    qsizetype start = std::min(m_lineStart, m_buffer.size());
    qsizetype blanks = start;
    while (blanks < m_buffer.size() && m_buffer.at(blanks) == QLatin1Char(' ')) {
        ++blanks;
    }
    m_buffer.remove(start, blanks - start);
    // A line of blanks alone has shrunk to nothing by now and adds no newline of its own.
    if (!m_buffer.isEmpty() && !m_buffer.endsWith(QLatin1Char('\n'))) {
        m_buffer += QLatin1Char('\n');
    }
    m_lineOpen = false;
    flushAtLine();
}

void TextSink::endBlock()
{
    endLine();
    // Calling this repeatedly adds no second empty line.
    if (!m_buffer.isEmpty() && !m_buffer.endsWith(QLatin1String("\n\n"))) {
        m_buffer += QLatin1Char('\n');
    }
}

void TextSink::flushAtLine()
{
    if (m_buffer.size() >= flushAt) {
        flush();
    }
}

void TextSink::flush()
{
    if (m_buffer.isEmpty()) {
        return;
    }
    if (!full()) {
        m_scope.appendText(m_buffer);
    }
    // Emptied even when the scope takes no more. m_lineOpen stays as it is, since add() may flush
    // in the middle of a line that goes on.
    m_buffer.clear();
    m_lineStart = 0;
}

bool TextSink::full() const
{
    return m_scope.stopped();
}
