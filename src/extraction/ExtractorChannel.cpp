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

std::optional<Reply> readReply(const QByteArray &payload)
{
    QDataStream stream(payload);
    stream.setVersion(streamVersion);
    quint8 kind = 0;
    stream >> kind;
    if (stream.status() != QDataStream::Ok) {
        return std::nullopt;
    }

    Reply reply;
    switch (ReplyKind(kind)) {
    case ReplyKind::Result: {
        reply.kind = ReplyKind::Result;
        ExtractingResult &result = reply.result;
        quint32 count = 0;
        stream >> result.success >> result.error >> result.mimeType >> result.text >> count;
        // Each pair takes at least 8 bytes: a count beyond what is left is a lie.
        if (stream.status() != QDataStream::Ok || count > quint32(payload.size()) / 8) {
            return std::nullopt;
        }
        result.properties.reserve(count);
        for (quint32 i = 0; i < count && stream.status() == QDataStream::Ok; ++i) {
            QString name;
            QString value;
            stream >> name >> value;
            result.properties.append({name, value});
        }
        break;
    }
    case ReplyKind::TypeDetected:
        reply.kind = ReplyKind::TypeDetected;
        stream >> reply.result.mimeType;
        break;
    case ReplyKind::OutOfMemory:
        reply.kind = ReplyKind::OutOfMemory;
        break;
    default:
        return std::nullopt;
    }
    if (!cleanEnd(stream)) {
        return std::nullopt;
    }
    return reply;
}
} // namespace ExtractorChannel
