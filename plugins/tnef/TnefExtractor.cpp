// SPDX-License-Identifier: GPL-3.0-or-later
#include "TnefExtractor.h"

#include <ContainerWalk.h>
#include <MessageBody.h>

#include <KTNEF/KTNEFAttach>
#include <KTNEF/KTNEFDefs>
#include <KTNEF/KTNEFMessage>
#include <KTNEF/KTNEFParser>

#include <QDateTime>
#include <QFile>

using namespace KTnef;

namespace
{
// MAPI properties of the message that KTNEF keeps as they are.
constexpr int mapiBodyHtml = 0x1013;

// The message's PR_RTF_COMPRESSED as stored. KTNEF 24.12 keeps binary MAPI
// values zeroed, so the attribute stream is walked here: each attribute is
// level (1 byte), id (4), length (4), data, checksum (2); the message's
// MAPI properties are a count, then per property its type and tag, a name
// for named ones, and its values.
QByteArray compressedRtf(const QByteArray &stream)
{
    constexpr quint32 signature = 0x223e9f78;
    constexpr quint32 messageProperties = 0x00069003;
    constexpr quint16 rtfCompressed = 0x1009;
    const qsizetype size = stream.size();
    const auto u32 = [&stream](qsizetype at) {
        const auto *b = reinterpret_cast<const uchar *>(stream.constData() + at);
        return quint32(b[0]) | quint32(b[1]) << 8 | quint32(b[2]) << 16 | quint32(b[3]) << 24;
    };
    if (size < 6 || u32(0) != signature) {
        return {};
    }
    qsizetype at = 6;
    while (at + 9 <= size) {
        const uchar level = uchar(stream.at(at));
        const quint32 id = u32(at + 1);
        const qint64 length = u32(at + 5);
        const qsizetype data = at + 9;
        if (length > size - data) {
            return {};
        }
        at = data + length + 2;
        if (level != 1 || id != messageProperties) {
            continue;
        }
        const qsizetype end = data + length;
        qsizetype p = data;
        const auto need = [&](qint64 bytes) {
            return bytes >= 0 && bytes <= end - p;
        };
        if (!need(4)) {
            return {};
        }
        quint32 count = u32(p);
        p += 4;
        for (quint32 property = 0; property < count; ++property) {
            if (!need(4)) {
                return {};
            }
            const quint16 type = quint16(u32(p) & 0xffff);
            const quint16 tag = quint16(u32(p) >> 16);
            p += 4;
            if (tag >= 0x8000) {
                // Named: a GUID, a kind, then a number or a padded name.
                if (!need(20)) {
                    return {};
                }
                const quint32 kind = u32(p + 16);
                p += 20;
                if (!need(4)) {
                    return {};
                }
                if (kind == 0) {
                    p += 4;
                } else {
                    const qint64 nameLength = u32(p);
                    p += 4;
                    if (!need(nameLength)) {
                        return {};
                    }
                    p += (nameLength + 3) & ~qint64(3);
                }
            }
            const bool multiple = type & 0x1000;
            const quint16 base = type & 0x0fff;
            const bool variable = base == 0x001e || base == 0x001f || base == 0x0102 || base == 0x000d;
            quint32 values = 1;
            if (multiple || variable) {
                if (!need(4)) {
                    return {};
                }
                values = u32(p);
                p += 4;
            }
            for (quint32 value = 0; value < values; ++value) {
                qint64 bytes = 0;
                if (variable) {
                    if (!need(4)) {
                        return {};
                    }
                    bytes = u32(p);
                    p += 4;
                    if (!need(bytes)) {
                        return {};
                    }
                    if (tag == rtfCompressed && base == 0x0102) {
                        return stream.mid(p, bytes);
                    }
                    bytes = (bytes + 3) & ~qint64(3);
                } else {
                    switch (base) {
                    case 0x0005: case 0x0006: case 0x0007: case 0x0014: case 0x0040:
                        bytes = 8;
                        break;
                    case 0x0048:
                        bytes = 16;
                        break;
                    default:
                        bytes = 4;
                    }
                }
                if (!need(std::min<qint64>(bytes, end - p))) {
                    return {};
                }
                p += std::min<qint64>(bytes, end - p);
            }
        }
    }
    return {};
}

QString attachmentName(const KTNEFAttach *attachment, int index)
{
    for (const QString &name : {attachment->fileName(), attachment->name(), attachment->displayName()}) {
        if (!name.trimmed().isEmpty()) {
            return name.trimmed();
        }
    }
    return QStringLiteral("attachment-%1").arg(index);
}
} // namespace

TnefExtractor::TnefExtractor(QObject *parent)
    : OwnExtractorPlugin(parent)
{
}

void TnefExtractor::extract(KFileMetaData::ExtractionResult *result)
{
    QFile file(result->inputUrl());
    if (!file.open(QIODevice::ReadOnly)) {
        return;
    }
    KTNEFParser parser;
    if (!parser.openDevice(&file)) {
        return;
    }
    const KTNEFMessage *message = parser.message();
    if (!message) {
        return;
    }

    const QString subject = message->attribute(attSUBJECT).toString().trimmed();
    const QString from = message->attribute(attFROM).toString().trimmed();
    QDateTime date = message->attribute(attDATESENT).toDateTime();
    if (!date.isValid()) {
        date = message->attribute(attDATERECD).toDateTime();
    }
    const MessageBody::Envelope envelope{from, QString(), QString(), subject, date};
    const std::unique_ptr<ContainerScope> scope = envelope.open(result);
    if (!scope) {
        return;
    }

    QString body = message->attribute(attBODY).toString().trimmed();
    if (body.isEmpty()) {
        file.seek(0);
        const QByteArray rtf = MessageBody::decompressRtf(compressedRtf(file.readAll()));
        if (!rtf.isEmpty()) {
            body = MessageBody::fromRtf(rtf);
        }
    }
    if (body.isEmpty()) {
        const QVariant html = message->property(mapiBodyHtml);
        if (html.isValid()) {
            body = MessageBody::fromHtml(html.metaType() == QMetaType::fromType<QByteArray>() ? html.toByteArray() : html.toString().toUtf8());
        }
    }
    if (!body.isEmpty()) {
        scope->appendText(QLatin1Char('\n') + body);
    }

    // KTNEF tells where each attachment's data lies in the stream; it is read
    // from there, never through KTNEF's own extraction, which writes files
    // under names taken from the attachment.
    const qint64 fileSize = file.size();
    int index = 0;
    for (const KTNEFAttach *attachment : message->attachmentList()) {
        if (scope->stopped()) {
            break;
        }
        ++index;
        const qint64 offset = attachment->offset();
        const qint64 size = attachment->size();
        if (offset < 0 || size < 0 || offset > fileSize || size > fileSize - offset) {
            continue;
        }
        const QString name = attachmentName(attachment, index);
        std::unique_ptr<ContainerScope::Member> member = scope->beginMember(name);
        if (!member || !file.seek(offset)) {
            break;
        }
        bool written = true;
        qint64 left = size;
        while (left > 0 && written) {
            const QByteArray block = file.read(std::min<qint64>(left, 64 * 1024));
            if (block.isEmpty()) {
                break;
            }
            left -= block.size();
            written = member->write(block.constData(), block.size());
        }
        if (!written) {
            break;
        }
        scope->endMember(std::move(member));
    }
}
