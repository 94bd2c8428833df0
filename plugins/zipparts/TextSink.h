// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

class ContainerScope;

/**
 * The text of a document as its reader produces it, handed to the
 * document's ContainerScope in pieces of about a quarter MiB at line ends, so
 * that it counts against the cap of the stored text as it grows: once full()
 * is true the reader stops, and the walk ends the text with the line of a
 * cut text.
 *
 * Lines are kept free of blanks at their starts and ends, and no more than one
 * empty line stands between two texts.
 */
class TextSink
{
public:
    explicit TextSink(ContainerScope &scope);
    ~TextSink();
    TextSink(const TextSink &) = delete;
    TextSink &operator=(const TextSink &) = delete;

    void add(const QString &text);
    void add(QChar c);
    /// Ends the current line, when it holds anything.
    void endLine();
    /// Ends the current line and leaves one empty line, as between two parts.
    void endBlock();
    /// Hands what is held to the scope.
    void flush();
    /// True once the cap of the stored text (or any other limit) stopped the walk.
    bool full() const;

private:
    void flushAtLine();

    ContainerScope &m_scope;
    QString m_buffer;
    qsizetype m_lineStart = 0;
    bool m_lineOpen = false;
};
