// SPDX-License-Identifier: GPL-3.0-or-later
#include "JobStream.h"

#include "ExtractorChannel.h"
#include "LocalExtraction.h"
#include "StoredText.h"

#include <sysio/FdIo.h>

#include <ConvertedText.h>

#include <KFileMetaData/PropertyInfo>

#include <QtEndian>

#include <chrono>
#include <ctime>
#include <system_error>

namespace
{
// The buffer: a few pages, far below the channel's largest frame.
constexpr qsizetype bufferSize = 64 * 1024;
// How long a piece waits before it goes out on its own.
constexpr auto flushDelay = std::chrono::milliseconds(200);
// Length prefix and payload head of a text frame.
constexpr qsizetype textFrameHead = 4 + ExtractorChannel::textPieceHead;

// How many UTF-16 units from the start of @p text surely take at most
// @p room bytes in UTF-8, never splitting a pair: no unit takes more than
// three bytes (a pair four), so a third of the room always fits; only the
// last few bytes of the room are counted character by character. A lone
// surrogate counts as the replacement character it is written as.
qsizetype fitting(QStringView text, qint64 room)
{
    qsizetype length = std::min<qsizetype>(text.size(), qsizetype(room / 3));
    if (length > 0) {
        if (length < text.size() && QChar::isHighSurrogate(text.at(length - 1).unicode())) {
            --length;
        }
        return length;
    }
    return ConvertedText::utf8FittingLength(text, room);
}

// A QString as QDataStream writes it: its length in bytes, then UTF-16 big-endian.
char *putString(char *out, const QString &text)
{
    qToBigEndian(quint32(text.size() * 2), out);
    out += 4;
    for (const QChar c : text) {
        qToBigEndian(c.unicode(), out);
        out += 2;
    }
    return out;
}
} // namespace

JobStream::JobStream(int descriptor, int maxTextMB, bool metadata, const QLocale &locale)
    : m_descriptor(descriptor)
    , m_cap(qint64(maxTextMB) * 1024 * 1024)
    , m_metadata(metadata)
    , m_locale(locale)
    , m_buffer(new char[bufferSize])
{
}

JobStream::~JobStream()
{
    close();
}

void JobStream::beginExtractor()
{
    const std::lock_guard lock(m_mutex);
    // As the answer keeps it: the text of the first plugin that gave one.
    m_textClosed = m_textTaken;
}

void JobStream::text(QStringView piece)
{
    const std::lock_guard lock(m_mutex);
    if (m_closed || m_textClosed) {
        return;
    }
    m_textTaken = m_textTaken || !piece.isEmpty();
    while (!piece.isEmpty() && !m_closed) {
        const qint64 budget = m_cap - m_textBytes - m_blockBytes;
        if (budget <= 0) {
            break;
        }
        const qsizetype room = bufferSize - m_used - (m_textFrame < 0 ? textFrameHead : 0);
        const qsizetype units = fitting(piece, std::min<qint64>(room, budget));
        if (units == 0) {
            // A cap with no room for the next character ends the text; a full buffer goes out.
            if (budget <= room) {
                break;
            }
            flushLocked();
            continue;
        }
        if (m_textFrame < 0) {
            m_textFrame = m_used;
            m_buffer[m_used + 4] = char(ExtractorChannel::ReplyKind::TextPiece);
            m_used += textFrameHead;
        }
        char *const start = m_buffer.get() + m_used;
        char *const end = m_encoder.appendToBuffer(start, piece.first(units));
        m_used += end - start;
        m_textBytes += end - start;
        qToBigEndian(quint32(m_used - m_textFrame - 4), m_buffer.get() + m_textFrame);
        qToBigEndian(quint32(m_used - m_textFrame - textFrameHead), m_buffer.get() + m_textFrame + 5);
        piece = piece.sliced(units);
    }
    wakeFlusherLocked();
}

void JobStream::property(KFileMetaData::Property::Property property, const QVariant &value)
{
    if (!m_metadata) {
        return;
    }
    // Written as the answer writes it, outside the lock: formatting allocates.
    const QString name = KFileMetaData::PropertyInfo(property).displayName();
    const QString shown = ConvertedText::cappedField(storedPropertyValue(property, value, m_locale));
    const qsizetype frameBytes = 4 + 1 + 4 + 2 * name.size() + 4 + 2 * shown.size();
    const qint64 line = storedPropertyBytes(name, shown, false);
    const qint64 withRulers = storedPropertyBytes(name, shown, true);
    const std::lock_guard lock(m_mutex);
    if (m_closed || frameBytes > bufferSize) {
        return;
    }
    const qint64 lineBytes = m_blockBytes == 0 ? withRulers : line;
    if (m_textBytes + m_blockBytes + lineBytes > m_cap || !reserveLocked(frameBytes)) {
        return;
    }
    char *out = m_buffer.get() + m_used;
    qToBigEndian(quint32(frameBytes - 4), out);
    out[4] = char(ExtractorChannel::ReplyKind::PropertyPiece);
    out = putString(putString(out + 5, name), shown);
    m_used = out - m_buffer.get();
    m_textFrame = -1;
    m_blockBytes += lineBytes;
    wakeFlusherLocked();
}

bool JobStream::reserveLocked(qsizetype bytes)
{
    if (bufferSize - m_used < bytes) {
        flushLocked();
    }
    return !m_closed && bufferSize - m_used >= bytes;
}

void JobStream::flushLocked()
{
    if (m_used > 0 && !m_closed && !FdIo::writeFully(m_descriptor, m_buffer.get(), size_t(m_used))) {
        // Nobody reads any more: the service is gone, or has given up on the job.
        m_closed = true;
    }
    m_used = 0;
    m_textFrame = -1;
}

void JobStream::wakeFlusherLocked()
{
    if (m_used == 0) {
        return;
    }
    // Started with the first piece: a job that hands nothing over has no thread.
    if (!m_flusher.joinable()) {
        try {
            m_flusher = std::thread([this] { runFlusher(); });
        } catch (const std::system_error &) {
            // No thread to be had: what waits goes out now, and each piece after it.
            flushLocked();
            return;
        }
    }
    m_wake.notify_one();
}

void JobStream::runFlusher()
{
    std::unique_lock lock(m_mutex);
    while (!m_closed) {
        if (m_used == 0) {
            m_wake.wait(lock);
            continue;
        }
        // Pieces that come meanwhile go with this one.
        m_wake.wait_for(lock, flushDelay, [this] { return m_closed; });
        if (!m_closed) {
            flushLocked();
        }
    }
}

void JobStream::flushForExit()
{
    // The thread that ran out may hold the buffer itself: a moment, then nothing.
    std::unique_lock lock(m_mutex, std::defer_lock);
    for (int attempt = 0; attempt < 50 && !lock.try_lock(); ++attempt) {
        const timespec pause{0, 2 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    if (lock.owns_lock()) {
        flushLocked();
        m_closed = true;
    }
}

void JobStream::close()
{
    {
        const std::lock_guard lock(m_mutex);
        m_closed = true;
        m_used = 0;
        m_textFrame = -1;
    }
    m_wake.notify_one();
    if (m_flusher.joinable()) {
        m_flusher.join();
    }
}
