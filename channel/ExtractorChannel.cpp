// SPDX-License-Identifier: GPL-3.0-or-later
#include "ExtractorChannel.h"

#include <QByteArrayView>
#include <QDataStream>
#include <QIODevice>
#include <QStringEncoder>
#include <QtEndian>

#include <algorithm>
#include <cstring>

namespace ExtractorChannel
{
namespace
{
// Fixed, so that an upgraded Qt on one side cannot change the bytes.
constexpr QDataStream::Version streamVersion = QDataStream::Qt_6_5;

// A reader that reached the end exactly, with no error on the way.
bool cleanEnd(const QDataStream &stream)
{
    return stream.status() == QDataStream::Ok && stream.atEnd();
}

// Reads what QDataStream writes at streamVersion, checking every length
// against the bytes left before allocating anything for it; QDataStream
// itself would allocate what a string's length announces.
class CheckedReader
{
public:
    explicit CheckedReader(const QByteArray &bytes)
        : m_data(reinterpret_cast<const uchar *>(bytes.constData()))
        , m_left(size_t(bytes.size()))
    {
    }

    bool byte(quint8 &value)
    {
        if (m_left < 1) {
            return false;
        }
        value = *m_data;
        skip(1);
        return true;
    }

    bool flag(bool &value)
    {
        quint8 raw = 0;
        if (!byte(raw)) {
            return false;
        }
        value = raw != 0;
        return true;
    }

    bool number(quint32 &value)
    {
        if (m_left < 4) {
            return false;
        }
        value = qFromBigEndian<quint32>(m_data);
        skip(4);
        return true;
    }

    bool text(QString &value)
    {
        quint32 bytes = 0;
        if (!number(bytes)) {
            return false;
        }
        // All ones: a null string.
        if (bytes == 0xffffffffu) {
            value = QString();
            return true;
        }
        if (bytes % 2 != 0 || bytes > m_left) {
            return false;
        }
        value = QString(qsizetype(bytes / 2), Qt::Uninitialized);
        QChar *target = value.data();
        for (quint32 i = 0; i < bytes / 2; ++i) {
            target[i] = QChar(qFromBigEndian<quint16>(m_data + 2 * i));
        }
        skip(bytes);
        return true;
    }

    /**
     * Where the bytes of a byte array lie in the payload, without copying
     * them; @p start null for a null array.
     */
    bool bytes(const uchar *&start, quint32 &size)
    {
        if (!number(size)) {
            return false;
        }
        // All ones: a null array.
        if (size == 0xffffffffu) {
            start = nullptr;
            size = 0;
            return true;
        }
        if (size > m_left) {
            return false;
        }
        start = m_data;
        skip(size);
        return true;
    }

    size_t left() const
    {
        return m_left;
    }

private:
    void skip(size_t count)
    {
        m_data += count;
        m_left -= count;
    }

    const uchar *m_data;
    size_t m_left;
};
} // namespace

QByteArray frame(const QByteArray &payload)
{
    QByteArray bytes(4, Qt::Uninitialized);
    qToBigEndian(quint32(payload.size()), bytes.data());
    bytes += payload;
    return bytes;
}

QByteArray requestFrame(const Request &request)
{
    QByteArray payload;
    QDataStream stream(&payload, QIODevice::WriteOnly);
    stream.setVersion(streamVersion);
    stream << request.path << request.metadata << request.temporaryDirectory << request.dateLocale;
    return frame(payload);
}

QByteArray resultFrame(const ExtractingResult &result)
{
    QByteArray head;
    QDataStream headStream(&head, QIODevice::WriteOnly);
    headStream.setVersion(streamVersion);
    headStream << quint8(ReplyKind::Result) << result.success << result.error << result.mimeType;
    QByteArray tail;
    QDataStream tailStream(&tail, QIODevice::WriteOnly);
    tailStream.setVersion(streamVersion);
    tailStream << quint32(result.properties.size());
    for (const auto &[name, value] : result.properties) {
        tailStream << name << value;
    }

    // The text goes in UTF-8, as it is stored, encoded once straight into
    // the frame; room for the worst case is asked for, but only the pages
    // written are ever touched.
    QStringEncoder encoder(QStringEncoder::Utf8);
    QByteArray bytes(4 + head.size() + 4 + encoder.requiredSpace(result.text.size()) + tail.size(), Qt::Uninitialized);
    char *const textLength = std::copy(head.cbegin(), head.cend(), bytes.data() + 4);
    char *const text = textLength + 4;
    char *const textEnd = result.text.isNull() ? text : encoder.appendToBuffer(text, result.text);
    qToBigEndian(result.text.isNull() ? 0xffffffffu : quint32(textEnd - text), textLength);
    const char *const end = std::copy(tail.cbegin(), tail.cend(), textEnd);
    bytes.truncate(end - bytes.constData());
    qToBigEndian(quint32(bytes.size() - 4), bytes.data());
    return bytes;
}

QByteArray typeDetectedFrame(const QString &mimeType)
{
    QByteArray payload;
    QDataStream stream(&payload, QIODevice::WriteOnly);
    stream.setVersion(streamVersion);
    stream << quint8(ReplyKind::TypeDetected) << mimeType;
    return frame(payload);
}

QByteArray outOfMemoryFrame()
{
    return frame(QByteArray(1, char(ReplyKind::OutOfMemory)));
}

QByteArray textPieceFrame(QByteArrayView utf8)
{
    QByteArray payload(textPieceHead, Qt::Uninitialized);
    payload[0] = char(ReplyKind::TextPiece);
    qToBigEndian(quint32(utf8.size()), payload.data() + 1);
    payload.append(utf8);
    return frame(payload);
}

QByteArray propertyPieceFrame(const QString &name, const QString &value)
{
    QByteArray payload;
    QDataStream stream(&payload, QIODevice::WriteOnly);
    stream.setVersion(streamVersion);
    stream << quint8(ReplyKind::PropertyPiece) << name << value;
    return frame(payload);
}

QByteArray controlFrame(const Control &control)
{
    QByteArray payload;
    QDataStream stream(&payload, QIODevice::WriteOnly);
    stream.setVersion(streamVersion);
    stream << quint8(control.kind) << control.value;
    return frame(payload);
}

quint32 maximumReply(int maxTextMB)
{
    // The text takes at most the cap in UTF-8, the values and the names two
    // bytes a character (each line of the metadata block takes more
    // characters than its pair takes bytes of lengths): twice the cap, and
    // room for the fixed fields.
    const quint64 cap = quint64(qMax(maxTextMB, 1)) * 1024 * 1024;
    return quint32(qMin<quint64>(2 * cap + 64 * 1024, maximumPayload));
}

std::optional<quint32> payloadLength(const char prefix[4])
{
    const quint32 length = qFromBigEndian<quint32>(prefix);
    if (length > maximumPayload) {
        return std::nullopt;
    }
    return length;
}

std::optional<Request> readRequest(const QByteArray &payload)
{
    QDataStream stream(payload);
    stream.setVersion(streamVersion);
    Request request;
    stream >> request.path >> request.metadata >> request.temporaryDirectory >> request.dateLocale;
    if (!cleanEnd(stream)) {
        return std::nullopt;
    }
    return request;
}

std::optional<Control> readControl(const QByteArray &payload)
{
    QDataStream stream(payload);
    stream.setVersion(streamVersion);
    quint8 kind = 0;
    Control control;
    stream >> kind >> control.value;
    if (!cleanEnd(stream) || kind > quint8(ControlKind::JobAnswered)) {
        return std::nullopt;
    }
    control.kind = ControlKind(kind);
    return control;
}

std::optional<Reply> readReply(QByteArray payload, int maxTextMB)
{
    CheckedReader reader(payload);
    quint8 kind = 0;
    if (!reader.byte(kind)) {
        return std::nullopt;
    }

    Reply reply;
    const uchar *text = nullptr;
    quint32 textSize = 0;
    switch (ReplyKind(kind)) {
    case ReplyKind::Result: {
        reply.kind = ReplyKind::Result;
        ExtractingResult &result = reply.result;
        quint32 count = 0;
        if (!(reader.flag(result.success) && reader.text(result.error) && reader.text(result.mimeType)
              && reader.bytes(text, textSize) && reader.number(count))) {
            return std::nullopt;
        }
        // Stored as it comes: what is not UTF-8 is no text.
        if (text && !QByteArrayView(text, textSize).isValidUtf8()) {
            return std::nullopt;
        }
        // Each pair takes at least 8 bytes: a count beyond what is left is a
        // lie. Nothing is reserved for it: the list grows with pairs read.
        if (count > reader.left() / 8) {
            return std::nullopt;
        }
        // A line of the stored block takes at least a 40-column label and a line feed.
        if (maxTextMB > 0 && quint64(count) * 41 > quint64(maxTextMB) * 1024 * 1024) {
            return std::nullopt;
        }
        for (quint32 i = 0; i < count; ++i) {
            QString name;
            QString value;
            if (!(reader.text(name) && reader.text(value))) {
                return std::nullopt;
            }
            result.properties.append({name, value});
        }
        break;
    }
    case ReplyKind::TypeDetected:
        reply.kind = ReplyKind::TypeDetected;
        if (!reader.text(reply.result.mimeType)) {
            return std::nullopt;
        }
        break;
    case ReplyKind::OutOfMemory:
        reply.kind = ReplyKind::OutOfMemory;
        break;
    case ReplyKind::TextPiece:
        reply.kind = ReplyKind::TextPiece;
        // Null or empty, a piece says nothing: a well-formed peer never sends one.
        if (!reader.bytes(text, textSize) || !text || textSize == 0 || !QByteArrayView(text, textSize).isValidUtf8()) {
            return std::nullopt;
        }
        break;
    case ReplyKind::PropertyPiece: {
        reply.kind = ReplyKind::PropertyPiece;
        QString name;
        QString value;
        if (!(reader.text(name) && reader.text(value))) {
            return std::nullopt;
        }
        reply.result.properties.append({name, value});
        break;
    }
    default:
        return std::nullopt;
    }
    if (reader.left() != 0 || reply.result.mimeType.size() > maximumTypeLength) {
        return std::nullopt;
    }
    if (text) {
        // The payload becomes the text, moved to its front: its buffer is
        // kept whole, with room behind the text where the stored form may
        // grow in place, and nothing is copied beside it.
        const qsizetype offset = text - reinterpret_cast<const uchar *>(payload.constData());
        char *const front = payload.data();
        std::memmove(front, front + offset, textSize);
        payload.truncate(qsizetype(textSize));
        reply.result.utf8Text = std::move(payload);
    }
    return reply;
}
} // namespace ExtractorChannel
