// SPDX-License-Identifier: GPL-3.0-or-later
#include "TnefExtractor.h"
#include "YtnefMessage.h"

#include <ContainerWalk.h>
#include <MessageBody.h>

#include <KTNEF/KTNEFAttach>
#include <KTNEF/KTNEFDefs>
#include <KTNEF/KTNEFMessage>
#include <KTNEF/KTNEFParser>

#include <QBuffer>
#include <QDateTime>
#include <QFile>

#include <optional>

using namespace KTnef;

namespace
{
// Past this, a file handed over as a winmail.dat is not one worth reading whole.
constexpr qint64 maxTnefBytes = qint64(256) * 1024 * 1024;

// MAPI properties of the message that KTNEF keeps as they are.
constexpr int mapiBodyHtml = 0x1013;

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

// KTNEF reads most files, with their code pages; libytnef reads the ones
// it refuses or finds empty (some real Exchange files), and the compressed
// RTF and HTML bodies whose binary values KTNEF keeps zeroed.
void TnefExtractor::extract(KFileMetaData::ExtractionResult *result)
{
    QFile file(result->inputUrl());
    if (!file.open(QIODevice::ReadOnly) || file.size() > maxTnefBytes) {
        return;
    }
    const QByteArray stream = file.readAll();
    file.close();

    QBuffer buffer;
    buffer.setData(stream);
    buffer.open(QIODevice::ReadOnly);
    KTNEFParser parser;
    const KTNEFMessage *message = parser.openDevice(&buffer) ? parser.message() : nullptr;

    QString subject;
    QString from;
    QDateTime date;
    QString body;
    if (message) {
        subject = message->attribute(attSUBJECT).toString().trimmed();
        from = message->attribute(attFROM).toString().trimmed();
        date = message->attribute(attDATESENT).toDateTime();
        if (!date.isValid()) {
            date = message->attribute(attDATERECD).toDateTime();
        }
        body = message->attribute(attBODY).toString().trimmed();
    }
    const bool readByKtnef = message && (!subject.isEmpty() || !body.isEmpty() || !message->attachmentList().isEmpty());

    std::optional<YtnefMessage> ytnef;
    if (!readByKtnef || body.isEmpty()) {
        ytnef = YtnefMessage::read(stream, !readByKtnef);
        if (subject.isEmpty()) {
            subject = ytnef->subject;
        }
        if (from.isEmpty()) {
            from = ytnef->from;
        }
        if (!date.isValid()) {
            date = ytnef->date;
        }
        body = ytnef->body;
    }
    if (body.isEmpty() && message) {
        const QVariant html = message->property(mapiBodyHtml);
        if (html.isValid()) {
            body = MessageBody::fromHtml(html.metaType() == QMetaType::fromType<QByteArray>() ? html.toByteArray() : html.toString().toUtf8());
        }
    }

    const MessageBody::Envelope envelope{from, QString(), QString(), subject, date};
    const std::unique_ptr<ContainerScope> scope = envelope.open(result);
    if (!scope) {
        return;
    }
    if (!body.isEmpty()) {
        scope->appendText(QLatin1Char('\n') + body);
    }

    if (!readByKtnef) {
        for (const YtnefMessage::Attachment &attachment : std::as_const(ytnef->attachments)) {
            if (scope->stopped()) {
                break;
            }
            scope->addMember(attachment.name, attachment.data);
        }
        return;
    }
    // KTNEF tells where each attachment's data lies in the stream; it is read
    // from there, never through KTNEF's own extraction, which writes files
    // under names taken from the attachment.
    int index = 0;
    for (const KTNEFAttach *attachment : message->attachmentList()) {
        if (scope->stopped()) {
            break;
        }
        ++index;
        const qint64 offset = attachment->offset();
        const qint64 size = attachment->size();
        if (offset < 0 || size < 0 || offset > stream.size() || size > stream.size() - offset) {
            continue;
        }
        scope->addMember(attachmentName(attachment, index), QByteArray::fromRawData(stream.constData() + offset, qsizetype(size)));
    }
}
