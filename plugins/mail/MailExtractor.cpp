// SPDX-License-Identifier: GPL-3.0-or-later
#include "MailExtractor.h"

#include <ContainerWalk.h>
#include <MessageBody.h>

#include <KMime/Message>
#include <KMime/Util>

#include <QFile>

namespace
{
// Past this, a file handed over as a message is not one worth reading whole.
constexpr qint64 maxMessageBytes = qint64(256) * 1024 * 1024;

QString addressLine(const QString &label, const QString &value)
{
    return value.isEmpty() ? QString() : label + QStringLiteral(": ") + value + QLatin1Char('\n');
}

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
    : KFileMetaData::ExtractorPlugin(parent)
{
}

QStringList MailExtractor::mimetypes() const
{
    return {QStringLiteral("message/rfc822")};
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

    if (result->inputFlags() & KFileMetaData::ExtractionResult::ExtractMetaData) {
        if (!subject.isEmpty()) {
            result->add(KFileMetaData::Property::Title, subject);
        }
        if (!from.isEmpty()) {
            result->add(KFileMetaData::Property::Author, from);
        }
        if (date.isValid()) {
            result->add(KFileMetaData::Property::CreationDate, date);
        }
    }
    if (!(result->inputFlags() & KFileMetaData::ExtractionResult::ExtractPlainText)) {
        return;
    }

    ContainerScope scope(result);
    if (!scope.isOpen()) {
        return;
    }
    scope.appendText(addressLine(QStringLiteral("From"), from) + addressLine(QStringLiteral("To"), to)
                     + addressLine(QStringLiteral("Cc"), cc) + addressLine(QStringLiteral("Subject"), subject)
                     + addressLine(QStringLiteral("Date"), MessageBody::dateText(date)));
    const QString body = bodyText(&message);
    if (!body.isEmpty()) {
        scope.appendText(QLatin1Char('\n') + body);
    }

    const QList<KMime::Content *> attachments = message.attachments();
    int index = 0;
    for (KMime::Content *attachment : attachments) {
        if (scope.stopped()) {
            break;
        }
        ++index;
        const QString name = attachmentName(attachment, index);
        if (attachment->bodyIsMessage()) {
            scope.addMember(name, attachment->bodyAsMessage()->encodedContent());
        } else {
            scope.addMember(name, attachment->decodedContent());
        }
    }
}
