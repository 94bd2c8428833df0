// SPDX-License-Identifier: GPL-3.0-or-later
#include "MailExtractor.h"

#include <ContainerWalk.h>
#include <StoredNotices.h>
#include <MessageBody.h>

#include <KMime/Message>
#include <KMime/Util>

#include <QFile>

namespace
{
// Past this, a file handed over as a message is not one worth reading whole.
constexpr qint64 maxMessageBytes = qint64(256) * 1024 * 1024;

// The name of an attachment in the message; an attached message is named after its subject.
QString attachmentName(KMime::Content *content, int index)
{
    QString name;
    if (const auto *disposition = content->contentDisposition(false)) {
        name = disposition->filename();
    }
    if (name.isEmpty()) {
        if (const auto *type = content->contentType(false)) {
            name = type->name();
        }
    }
    if (name.isEmpty() && content->bodyIsMessage()) {
        if (const auto *subject = content->bodyAsMessage()->subject(false)) {
            name = subject->asUnicodeString();
        }
        name = (name.isEmpty() ? QStringLiteral("message") : name) + QStringLiteral(".eml");
    }
    return name.isEmpty() ? QStringLiteral("attachment-%1").arg(index) : name;
}

// Encrypted content: PGP/MIME (multipart/encrypted and its parts) and S/MIME
// enveloped data. Signed data is readable and read.
bool isEncrypted(KMime::Content *content)
{
    for (KMime::Content *part = content; part; part = part->parent()) {
        const auto *type = part->contentType(false);
        if (!type) {
            continue;
        }
        const QByteArray mimeType = type->mimeType().toLower();
        if (mimeType == "multipart/encrypted" || mimeType == "application/pgp-encrypted") {
            return true;
        }
        if (mimeType == "application/pkcs7-mime" || mimeType == "application/x-pkcs7-mime") {
            const QString smimeType = type->parameter("smime-type").toLower();
            return smimeType.isEmpty() || smimeType == QLatin1String("enveloped-data") || smimeType == QLatin1String("authenveloped-data");
        }
        // An attached message starts an envelope of its own.
        if (part->bodyIsMessage()) {
            break;
        }
    }
    return false;
}

// The parts read as members, in the message's order: its attachments, and
// the encrypted parts that KMime leaves out of them.
void collectMembers(KMime::Content *content, const QList<KMime::Content *> &attachments, QList<KMime::Content *> &members, int depth)
{
    if (attachments.contains(content)) {
        members << content;
        return;
    }
    const auto *type = content->contentType(false);
    const bool control = type && type->mimeType().toLower() == "application/pgp-encrypted";
    if (content->contents().isEmpty() && !control && isEncrypted(content)) {
        members << content;
        return;
    }
    if (content->bodyIsMessage() || depth > 64) {
        return;
    }
    for (KMime::Content *child : content->contents()) {
        collectMembers(child, attachments, members, depth + 1);
    }
}

QString bodyText(KMime::Message *message)
{
    if (KMime::Content *plain = message->mainBodyPart("text/plain")) {
        return plain->decodedText(KMime::Content::TrimNewlines);
    }
    if (KMime::Content *html = message->mainBodyPart("text/html")) {
        QByteArray charset;
        if (const auto *type = html->contentType(false)) {
            charset = type->charset();
        }
        return MessageBody::fromHtml(html->decodedContent(), charset);
    }
    return {};
}
} // namespace

MailExtractor::MailExtractor(QObject *parent)
    : OwnExtractorPlugin(parent)
{
}

void MailExtractor::extract(KFileMetaData::ExtractionResult *result)
{
    QFile file(result->inputUrl());
    if (!file.open(QIODevice::ReadOnly) || file.size() > maxMessageBytes) {
        return;
    }
    KMime::Message message;
    // Saved messages often keep the CRLF line ends of the wire; KMime parses LF ones.
    message.setContent(KMime::CRLFtoLF(file.readAll()));
    file.close();
    message.parse();

    const QString subject = message.subject(false) ? message.subject(false)->asUnicodeString() : QString();
    const QString from = message.from(false) ? message.from(false)->asUnicodeString() : QString();
    const QString to = message.to(false) ? message.to(false)->asUnicodeString() : QString();
    const QString cc = message.cc(false) ? message.cc(false)->asUnicodeString() : QString();
    const QDateTime date = message.date(false) ? message.date(false)->dateTime() : QDateTime();

    const MessageBody::Envelope envelope{from, to, cc, subject, date};
    const std::unique_ptr<ContainerScope> scope = envelope.open(result);
    if (!scope) {
        return;
    }
    if (isEncrypted(&message)) {
        // Nothing else of it can be read: its parts are the envelope.
        scope->appendText(QLatin1Char('\n') + StoredNotices::encrypted());
        return;
    }
    const QString body = bodyText(&message);
    if (!body.isEmpty()) {
        scope->appendText(QLatin1Char('\n') + body);
    }

    QList<KMime::Content *> members;
    collectMembers(&message, message.attachments(), members, 0);
    int index = 0;
    for (KMime::Content *attachment : std::as_const(members)) {
        if (scope->stopped()) {
            break;
        }
        ++index;
        const QString name = attachmentName(attachment, index);
        if (isEncrypted(attachment)) {
            scope->addEncryptedMember(name);
        } else if (attachment->bodyIsMessage()) {
            scope->addMember(name, attachment->bodyAsMessage()->encodedContent());
        } else {
            scope->addMember(name, attachment->decodedContent());
        }
    }
}
