// SPDX-License-Identifier: GPL-3.0-or-later
#include "ExtractorChannel.h"

#include <QDataStream>
#include <QIODevice>
#include <QtEndian>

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
    QByteArray payload;
    QDataStream stream(&payload, QIODevice::WriteOnly);
    stream.setVersion(streamVersion);
    stream << quint8(ReplyKind::Result) << result.success << result.error << result.mimeType << result.text
           << quint32(result.properties.size());
    for (const auto &[name, value] : result.properties) {
        stream << name << value;
    }
    return frame(payload);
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
    // Two bytes a character at most for the text, the values and the names
    // (each line of the metadata block takes more characters than its pair
    // takes bytes of lengths), and room for the fixed fields.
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

std::optional<Reply> readReply(const QByteArray &payload, int maxTextMB)
{
    CheckedReader reader(payload);
    quint8 kind = 0;
    if (!reader.byte(kind)) {
        return std::nullopt;
    }

    Reply reply;
    switch (ReplyKind(kind)) {
    case ReplyKind::Result: {
        reply.kind = ReplyKind::Result;
        ExtractingResult &result = reply.result;
        quint32 count = 0;
        if (!(reader.flag(result.success) && reader.text(result.error) && reader.text(result.mimeType)
              && reader.text(result.text) && reader.number(count))) {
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
    default:
        return std::nullopt;
    }
    if (reader.left() != 0 || reply.result.mimeType.size() > maximumTypeLength) {
        return std::nullopt;
    }
    return reply;
}
} // namespace ExtractorChannel
