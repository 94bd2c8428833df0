// SPDX-License-Identifier: GPL-3.0-or-later
#include "TnefExtractor.h"
#include "YtnefMessage.h"

#include <ContainerWalk.h>
#include <MessageBody.h>

#include <QFile>

namespace
{
// Past this, a file handed over as a winmail.dat is not one worth reading whole.
constexpr qint64 maxTnefBytes = qint64(256) * 1024 * 1024;
} // namespace

TnefExtractor::TnefExtractor(QObject *parent)
    : OwnExtractorPlugin(parent)
{
}

// Every file is read with libytnef, through YtnefMessage, which checks the
// stream before libytnef trusts any length or count in it; KTNEF reads
// hostile streams past the end of its buffers.
void TnefExtractor::extract(KFileMetaData::ExtractionResult *result)
{
    QFile file(result->inputUrl());
    if (!file.open(QIODevice::ReadOnly) || file.size() > maxTnefBytes) {
        return;
    }
    const QByteArray stream = file.readAll();
    file.close();

    const YtnefMessage message = YtnefMessage::read(stream);
    const MessageBody::Envelope envelope{message.from, QString(), QString(), message.subject, message.date};
    const std::unique_ptr<ContainerScope> scope = envelope.open(result);
    if (!scope) {
        return;
    }
    if (!message.body.isEmpty()) {
        scope->appendText(QLatin1Char('\n') + message.body);
    }
    for (const YtnefMessage::Attachment &attachment : message.attachments) {
        if (scope->stopped()) {
            break;
        }
        scope->addMember(attachment.name, attachment.data);
    }
}
