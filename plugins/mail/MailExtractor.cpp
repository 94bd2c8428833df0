// SPDX-License-Identifier: GPL-3.0-or-later
#include "MailExtractor.h"

#include <ContainerWalk.h>
#include <MessageBody.h>
#include <StoredNotices.h>
#include <WalkResult.h>

#include <KMime/Message>
#include <KMime/Util>

#include <QFile>

#include <algorithm>
#include <array>
#include <cstring>

namespace
{
// Past this, a file handed over as a message is not one worth reading whole.
constexpr qint64 maxMessageBytes = qint64(256) * 1024 * 1024;
// Multiparts and messages nested deeper than this are not handed to KMime,
// which parses them recursively: no real message comes near it.
constexpr int maxNesting = 64;
// Header values read for a part's type are at most this long.
constexpr qsizetype maxTypeLength = 4096;

QByteArray lowerTrimmed(const QByteArray &value)
{
    return value.trimmed().toLower();
}

// The value of parameter @p name of a Content-Type value, unquoted.
QByteArray typeParameter(const QByteArray &value, const QByteArray &name)
{
    const QByteArray lower = value.toLower();
    qsizetype at = 0;
    while ((at = lower.indexOf(name, at)) >= 0) {
        const bool startsWord = at == 0 || lower.at(at - 1) == ';' || QChar::isSpace(uchar(lower.at(at - 1)));
        qsizetype after = at + name.size();
        while (after < lower.size() && QChar::isSpace(uchar(lower.at(after)))) {
            ++after;
        }
        if (!startsWord || after >= lower.size() || lower.at(after) != '=') {
            at += name.size();
            continue;
        }
        ++after;
        while (after < value.size() && QChar::isSpace(uchar(value.at(after)))) {
            ++after;
        }
        if (after < value.size() && value.at(after) == '"') {
            const qsizetype close = value.indexOf('"', after + 1);
            return value.mid(after + 1, close < 0 ? -1 : close - after - 1);
        }
        qsizetype end = after;
        while (end < value.size() && value.at(end) != ';' && !QChar::isSpace(uchar(value.at(end)))) {
            ++end;
        }
        return value.mid(after, end - after);
    }
    return {};
}

// Header names KMime gives a class of its own. KMime keeps such a name
// followed by a NUL as a generic header, then finds it by the name as a C
// string (cut at the NUL) and casts it to the class of the name: the class's
// code runs on an object of another layout.
constexpr std::array<QByteArrayView, 28> typedNames = {
    "Bcc", "Cc", "Content-Description", "Content-Disposition", "Content-ID", "Content-Location",
    "Content-Transfer-Encoding", "Content-Type", "Control", "Date", "Followup-To", "From", "In-Reply-To",
    "Keywords", "Lines", "Mail-Copies-To", "Message-ID", "MIME-Version", "Newsgroups", "Organization",
    "References", "Reply-To", "Return-Path", "Sender", "Subject", "Supersedes", "To", "User-Agent",
};

bool isTypedName(QByteArrayView name)
{
    return std::any_of(typedNames.begin(), typedNames.end(), [name](QByteArrayView typed) {
        return name.compare(typed, Qt::CaseInsensitive) == 0;
    });
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

/**
 * Copies the line of @p d at @p read (up to its line feed) to @p write, at
 * most @p read, with its field name made one KMime reads as the name it is.
 * In a header block (@p header), blanks, tabs and NULs between a field name
 * and its colon go, and so does a fold there (obsolete syntax KMime keeps in
 * the name, which loses the field). On every line, NULs after a name KMime
 * has a class for go up to the colon: even in a body, where KMime would take
 * such a line for a field once a boundary or a type is read otherwise.
 * Leaves @p read at the line feed (or @p size), @p write past the copy.
 */
void copyNormalisedLine(char *d, qsizetype size, qsizetype &read, qsizetype &write, bool header)
{
    qsizetype nameEnd = read;
    while (nameEnd < size && d[nameEnd] != ':' && d[nameEnd] != '\n' && d[nameEnd] != '\0' && !isBlank(d[nameEnd])) {
        ++nameEnd;
    }
    const qsizetype nameLength = nameEnd - read;
    qsizetype rest = nameEnd;
    if (nameLength > 0 && header) {
        qsizetype at = nameEnd;
        while (at < size && (isBlank(d[at]) || d[at] == '\0' || (d[at] == '\n' && at + 1 < size && isBlank(d[at + 1])))) {
            ++at;
        }
        if (at < size && d[at] == ':') {
            rest = at;
        }
    }
    const bool nulAfterName = rest == nameEnd && nameEnd < size && d[nameEnd] == '\0' && isTypedName(QByteArrayView(d + read, nameLength));
    std::memmove(d + write, d + read, size_t(nameLength));
    write += nameLength;
    read = rest;
    if (nulAfterName) {
        for (; read < size && d[read] != ':' && d[read] != '\n'; ++read) {
            if (d[read] != '\0') {
                d[write++] = d[read];
            }
        }
    }
    const char *lineFeed = static_cast<const char *>(std::memchr(d + read, '\n', size_t(size - read)));
    const qsizetype end = lineFeed ? lineFeed - d : size;
    std::memmove(d + write, d + read, size_t(end - read));
    write += end - read;
    read = end;
}

/**
 * Makes @p data what may be handed to KMime, in place and in one pass over
 * its lines: field names normalised (see copyNormalisedLine), and cut before
 * the header of the first part too deep when messages nest more than
 * @p maxMessages deep (or multiparts and messages together more than
 * maxNesting deep). The pass follows the nesting by the parts' types and
 * boundaries as KMime will; each line is compared with at most maxNesting
 * boundaries.
 */
void prepareMessage(QByteArray &data, int maxMessages)
{
    struct Level {
        QByteArray boundary; // empty for an enclosed message
    };
    QList<Level> levels;
    int messages = 0;
    bool inHeader = true;
    bool inType = false;
    QByteArray type;
    char *d = data.data();
    const qsizetype size = data.size();
    qsizetype read = 0;
    qsizetype write = 0;
    while (read < size) {
        const qsizetype lineStart = write;
        copyNormalisedLine(d, size, read, write, inHeader);
        const QByteArrayView line(d + lineStart, write - lineStart);
        if (read < size) {
            d[write++] = '\n';
            ++read;
        }
        if (inHeader) {
            if (line.isEmpty() || line == "\r") {
                inHeader = false;
                inType = false;
                const QByteArray mimeType = lowerTrimmed(type.left(type.indexOf(';') < 0 ? type.size() : type.indexOf(';')));
                if (mimeType.startsWith("multipart/")) {
                    // Compared as a prefix: past the 70 characters a boundary may have, the rest adds nothing.
                    const QByteArray boundary = typeParameter(type, "boundary").left(70);
                    if (!boundary.isEmpty()) {
                        levels.append(Level{boundary});
                    }
                } else if (mimeType == "message/rfc822" || mimeType == "message/global") {
                    levels.append(Level{});
                    ++messages;
                    inHeader = true;
                }
                type.clear();
                if (messages > maxMessages || levels.size() > maxNesting) {
                    break;
                }
            } else if (line.front() == ' ' || line.front() == '\t') {
                if (inType && type.size() < maxTypeLength) {
                    type += line.toByteArray().left(maxTypeLength);
                }
            } else {
                inType = line.size() >= 13 && line.first(13).compare("Content-Type:", Qt::CaseInsensitive) == 0;
                if (inType) {
                    type = line.sliced(13).toByteArray().left(maxTypeLength);
                }
            }
        } else if (line.startsWith("--")) {
            const QByteArrayView rest = line.sliced(2);
            for (qsizetype i = levels.size() - 1; i >= 0; --i) {
                const QByteArray &boundary = levels.at(i).boundary;
                if (boundary.isEmpty() || !rest.startsWith(boundary)) {
                    continue;
                }
                const bool closing = rest.sliced(boundary.size()).startsWith("--");
                while (levels.size() > i + 1) {
                    if (levels.constLast().boundary.isEmpty()) {
                        --messages;
                    }
                    levels.removeLast();
                }
                if (closing) {
                    levels.removeLast();
                } else {
                    inHeader = true;
                }
                break;
            }
        }
    }
    data.truncate(write);
}

// The messages of an mbox: each starts with a "From " envelope line at the
// start of the file or after an empty line. The envelope line is left out
// and ">From " quoting in the bodies undone.
QList<QByteArray> mboxMessages(const QByteArray &data)
{
    QList<qsizetype> starts;
    for (qsizetype at = 0; at >= 0 && at < data.size();) {
        if (QByteArrayView(data).sliced(at).startsWith("From ") && (at == 0 || (at >= 2 && data.at(at - 2) == '\n'))) {
            starts << at;
        }
        at = data.indexOf('\n', at);
        if (at >= 0) {
            ++at;
        }
    }
    QList<QByteArray> messages;
    for (qsizetype i = 0; i < starts.size(); ++i) {
        const qsizetype start = starts.at(i);
        const qsizetype end = i + 1 < starts.size() ? starts.at(i + 1) : data.size();
        const qsizetype headers = data.indexOf('\n', start);
        if (headers < 0 || headers >= end) {
            continue;
        }
        QByteArray message;
        message.reserve(end - headers);
        for (qsizetype at = headers + 1; at < end;) {
            qsizetype lineEnd = data.indexOf('\n', at);
            lineEnd = lineEnd < 0 || lineEnd >= end ? end : lineEnd + 1;
            qsizetype quotes = 0;
            while (at + quotes < lineEnd && data.at(at + quotes) == '>') {
                ++quotes;
            }
            const bool quoted = quotes > 0 && QByteArrayView(data).sliced(at + quotes).startsWith("From ");
            message.append(data.constData() + at + (quoted ? 1 : 0), lineEnd - at - (quoted ? 1 : 0));
            at = lineEnd;
        }
        messages << message;
    }
    return messages;
}

QString headerSubject(const QByteArray &message)
{
    qsizetype end = message.indexOf("\n\n");
    QByteArray header = message.left(end < 0 ? message.size() : end + 1);
    prepareMessage(header, 0);
    KMime::Message head;
    head.setHead(header);
    head.parse();
    return head.subject(false) ? head.subject(false)->asUnicodeString().trimmed() : QString();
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

QByteArray mimeTypeOf(KMime::Content *content)
{
    const auto *type = content->contentType(false);
    return type ? type->mimeType().toLower() : QByteArray("text/plain");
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

bool isAttachment(KMime::Content *content)
{
    const auto *disposition = content->contentDisposition(false);
    return disposition && disposition->disposition() == KMime::Headers::CDattachment;
}

// A part a mail reader shows as text where it stands: text/plain and
// text/html (and the report parts of a bounce) that are not attachments.
bool isInlineText(KMime::Content *content)
{
    if (isAttachment(content) || content->bodyIsMessage()) {
        return false;
    }
    const QByteArray type = mimeTypeOf(content);
    if (type == "text/plain" || type == "text/html") {
        // A named text part without a disposition is a file sent along.
        const auto *disposition = content->contentDisposition(false);
        const auto *contentType = content->contentType(false);
        const bool named = (disposition && !disposition->filename().isEmpty()) || (contentType && !contentType->name().isEmpty());
        return !named || (disposition && disposition->disposition() == KMime::Headers::CDinline);
    }
    return type == "message/delivery-status" || type == "text/rfc822-headers";
}

QString partText(KMime::Content *content)
{
    if (mimeTypeOf(content) == "text/html") {
        QByteArray charset;
        if (const auto *type = content->contentType(false)) {
            charset = type->charset();
        }
        return MessageBody::fromHtml(content->decodedContent(), charset);
    }
    // A delivery report's parts are text of a message/ type, which KMime does not decode as text.
    if (!mimeTypeOf(content).startsWith("text/")) {
        return QString::fromUtf8(content->decodedContent()).trimmed();
    }
    return content->decodedText(KMime::Content::TrimNewlines).trimmed();
}

/**
 * What a message shows, in its order, as a reader would: the text of each
 * inline text part (of an alternative, the plain one, else the HTML one)
 * and every other part as a member (attachments, attached or forwarded
 * messages, inline images, encrypted parts). Each part is visited once.
 */
class PartWalk
{
public:
    QStringList texts;
    QList<KMime::Content *> members;

    void walk(KMime::Content *content, bool membersOnly)
    {
        const QByteArray type = mimeTypeOf(content);
        if (content->bodyIsMessage()) {
            members << content;
            return;
        }
        const QList<KMime::Content *> children = content->contents();
        if (children.isEmpty()) {
            leaf(content, type, membersOnly);
            return;
        }
        if (type == "multipart/alternative") {
            KMime::Content *shown = preferred(children);
            for (KMime::Content *child : children) {
                walk(child, membersOnly || child != shown);
            }
            return;
        }
        const bool signedParts = type == "multipart/signed";
        for (KMime::Content *child : children) {
            // A signature is no content of the message.
            const QByteArray childType = mimeTypeOf(child);
            if (signedParts && (childType == "application/pgp-signature" || childType.endsWith("pkcs7-signature"))) {
                continue;
            }
            walk(child, membersOnly);
        }
    }

private:
    void leaf(KMime::Content *content, const QByteArray &type, bool membersOnly)
    {
        // The control part of PGP/MIME holds nothing but a version.
        if (type == "application/pgp-encrypted") {
            return;
        }
        if (isEncrypted(content)) {
            members << content;
            return;
        }
        if (isInlineText(content)) {
            if (!membersOnly) {
                const QString text = partText(content);
                if (!text.isEmpty()) {
                    texts << text;
                }
            }
            return;
        }
        members << content;
    }

    // The alternative shown: plain text first, then HTML, else the last one.
    static KMime::Content *preferred(const QList<KMime::Content *> &children)
    {
        for (const char *wanted : {"text/plain", "text/html"}) {
            for (KMime::Content *child : children) {
                if (child->contents().isEmpty() && mimeTypeOf(child) == wanted && isInlineText(child)) {
                    return child;
                }
            }
        }
        return children.constLast();
    }
};

void extractMessage(QByteArray data, KFileMetaData::ExtractionResult *result)
{
    KMime::Message message;
    // The parse stops short of a nesting deeper than the walk would read:
    // the walk reaches its depth limit on what remains.
    const WalkResult *walk = WalkResult::from(result);
    const int maxDepth = walk ? walk->state().settings.limits.maxDepth : ContainerWalk::Limits().maxDepth;
    prepareMessage(data, maxDepth);
    message.setContent(data);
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
    PartWalk parts;
    parts.walk(&message, false);
    for (const QString &text : std::as_const(parts.texts)) {
        scope->appendText(QLatin1Char('\n') + text);
    }
    int index = 0;
    for (KMime::Content *attachment : std::as_const(parts.members)) {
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

// An mbox of several messages: a container whose members are its messages.
void extractMailbox(const QList<QByteArray> &messages, KFileMetaData::ExtractionResult *result)
{
    if (!(result->inputFlags() & KFileMetaData::ExtractionResult::ExtractPlainText)) {
        return;
    }
    ContainerScope scope(result);
    if (!scope.isOpen()) {
        return;
    }
    int index = 0;
    for (const QByteArray &message : messages) {
        if (scope.stopped()) {
            break;
        }
        ++index;
        const QString subject = headerSubject(message);
        scope.addMember((subject.isEmpty() ? QStringLiteral("message-%1").arg(index) : subject) + QStringLiteral(".eml"), message);
    }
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
    // Saved messages often keep the CRLF line ends of the wire; KMime parses LF ones.
    QByteArray data = KMime::CRLFtoLF(file.readAll());
    file.close();

    // A message saved in mbox form starts with its envelope line.
    if (data.startsWith("From ")) {
        const QList<QByteArray> messages = mboxMessages(data);
        if (messages.size() > 1) {
            extractMailbox(messages, result);
            return;
        }
        extractMessage(messages.isEmpty() ? QByteArray() : messages.constFirst(), result);
        return;
    }
    extractMessage(std::move(data), result);
}
