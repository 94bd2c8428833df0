// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <AnswerStream.h>

#include <QLocale>
#include <QStringEncoder>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

/**
 * The job's side of the pieces of its answer (see ExtractorChannel.h): the
 * attachment's text and properties, written to the answer channel as they
 * are read, so that a limit that ends the job keeps them.
 *
 * Pieces gather in a buffer of fixed size, made once: handing over never
 * allocates, and the memory handler can still write what waits there. The
 * buffer goes out when it is full and, from a thread of its own, a moment
 * after a piece came in, so that a plugin that hangs after a page has
 * handed that page over. A job that answers quickly never writes a piece.
 * The text and the block of properties handed over keep within the text
 * cap together, as the stored form does.
 */
class JobStream : public AnswerStream
{
public:
    /**
     * Pieces go to @p descriptor; @p maxTextMB caps them; properties are
     * handed over only with @p metadata, their dates written in @p locale.
     */
    JobStream(int descriptor, int maxTextMB, bool metadata, const QLocale &locale);
    ~JobStream() override;

    JobStream(const JobStream &) = delete;
    JobStream &operator=(const JobStream &) = delete;

    void beginExtractor() override;
    void text(QStringView piece) override;
    void property(KFileMetaData::Property::Property property, const QVariant &value) override;

    /**
     * Writes what waits, for the memory handler: allocates nothing, and
     * gives up rather than wait long for a thread that holds the buffer.
     */
    void flushForExit();
    /// The whole answer follows: nothing more is handed over, what waits is dropped.
    void close();

private:
    // With m_mutex held.
    void flushLocked();
    bool reserveLocked(qsizetype bytes);
    void wakeFlusherLocked();
    void runFlusher();

    const int m_descriptor;
    const qint64 m_cap;
    const bool m_metadata;
    const QLocale m_locale;
    std::unique_ptr<char[]> m_buffer;
    qsizetype m_used = 0;
    // Where the open text frame starts in the buffer; -1: none.
    qsizetype m_textFrame = -1;
    QStringEncoder m_encoder{QStringEncoder::Utf8, QStringEncoder::Flag::Stateless};
    qint64 m_textBytes = 0;
    qint64 m_blockBytes = 0;
    bool m_textTaken = false;
    bool m_textClosed = false;
    bool m_closed = false;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::thread m_flusher;
};
