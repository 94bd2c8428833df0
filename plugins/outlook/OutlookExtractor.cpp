// SPDX-License-Identifier: GPL-3.0-or-later
#include "OutlookExtractor.h"
#include "MapiStorage.h"

#include <ContainerWalk.h>
#include <ConvertedText.h>
#include <MessageBody.h>
#include <WalkResult.h>

#include <KFileMetaData/ExtractionResult>
#include <KFileMetaData/SimpleExtractionResult>

#include <QDateTime>
#include <QFile>

#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-input-stdio.h>
#include <gsf/gsf-utils.h>

namespace
{
// Turns an Outlook message file into header lines, body text and attachments. extract() opens the
// compound file with libgsf and passes its root to extractMessage(), which sets up a MapiStorage,
// gathers sender, recipients and date into an envelope, and opens the container scope from it. The
// body is appended to that scope, and extractAttachments() then adds the members to it. An
// attached message leads back into extractMessage() with the smaller header size of an embedded
// one. Storages returned by folders() are owned references, so both loops wrap them at once.
constexpr size_t readBlock = 64 * 1024;
// Recipients named in the header lines of one message.
constexpr qsizetype maxRecipients = 1000;

// MAPI property identifiers, as in the stream names __substg1.0_<id><type>.
constexpr quint16 subjectId = 0x0037;
constexpr quint16 clientSubmitTime = 0x0039;
constexpr quint16 senderName = 0x0C1A;
constexpr quint16 senderEmail = 0x0C1F;
constexpr quint16 senderSmtp = 0x5D01;
constexpr quint16 displayCc = 0x0E03;
constexpr quint16 displayTo = 0x0E04;
constexpr quint16 deliveryTime = 0x0E06;
constexpr quint16 recipientType = 0x0C15;
constexpr quint16 displayName = 0x3001;
constexpr quint16 emailAddress = 0x3003;
constexpr quint16 smtpAddress = 0x39FE;
constexpr quint16 bodyPlain = 0x1000;
constexpr quint16 bodyRtf = 0x1009;
constexpr quint16 bodyHtml = 0x1013;
constexpr quint16 attachData = 0x3701;
constexpr quint16 attachShortName = 0x3704;
constexpr quint16 attachMethod = 0x3705;
constexpr quint16 attachLongName = 0x3707;
constexpr quint16 internetCodePage = 0x3FDE;
constexpr int embeddedMessage = 5;

// Joins name and address when both are useful. An address that is empty, equal to the name or
// without an "@", such as a directory path, gives way to the name, and is used alone only when
// there is no name.
QString mailbox(const QString &name, const QString &address)
{
    if (address.isEmpty() || address == name || !address.contains(QLatin1Char('@'))) {
        return name.isEmpty() ? address : name;
    }
    return name.isEmpty() ? address : QStringLiteral("%1 <%2>").arg(name, address);
}

// Declared ahead because it and extractAttachments() call each other.
void extractMessage(GsfInfile *folder, bool embedded, KFileMetaData::ExtractionResult *result);

void extractAttachments(const MapiStorage &message, ContainerScope &scope)
{
    const auto attachments = message.folders("__attach_version1.0_#");
    int index = 0;
    for (const auto &[folderName, folder] : attachments) {
        GObjectPointer<GsfInfile> owner(folder);
        ++index;
        // Goes on instead of leaving the loop, so that the owner above still releases each
        // remaining storage.
        if (scope.stopped()) {
            continue;
        }
        MapiStorage attachment(folder);
        attachment.setHeaderSize(MapiProperties::AttachmentHeader);
        QString name = attachment.text(attachLongName);
        if (name.isEmpty()) {
            name = attachment.text(attachShortName);
        }
        if (name.isEmpty()) {
            name = attachment.text(displayName);
        }
        const std::optional<quint64> method = attachment.fixed(attachMethod, 0x0003);
        GObjectPointer<GsfInput> object(attachment.child(MapiProperties::streamName(attachData, 0x000D)));
        // Both must hold: the method says the attachment is a message, and the data is a storage
        // that can be read as one.
        if (method && *method == embeddedMessage && object && GSF_IS_INFILE(object.get())) {
            GsfInfile *inner = GSF_INFILE(object.get());
            if (name.isEmpty()) {
                name = MapiStorage(inner).text(subjectId);
            }
            name = (name.isEmpty() ? QStringLiteral("message") : name) + QStringLiteral(".msg");
            // The lambda borrows inner, which is kept alive by object until this iteration ends,
            // so it must not be called later than that.
            scope.addNestedMember(name, [inner](KFileMetaData::ExtractionResult *nested) {
                extractMessage(inner, true, nested);
            });
            continue;
        }
        GObjectPointer<GsfInput> data(attachment.child(MapiProperties::streamName(attachData, 0x0102)));
        // An attachment without a binary data stream has nothing to write and is passed over.
        if (!data) {
            continue;
        }
        if (name.isEmpty()) {
            // The number is the position among all attachment storages: if only the third is
            // unnamed, it becomes "attachment-3".
            name = QStringLiteral("attachment-%1").arg(index);
        }
        // Streamed in blocks: an attachment is as large as the sender made it.
        std::unique_ptr<ContainerScope::Member> member = scope.beginMember(name);
        if (!member) {
            continue;
        }
        bool written = true;
        std::unique_ptr<guint8[]> buffer(new guint8[readBlock]);
        // A stream of 150000 bytes is written as 65536, 65536 and 18928. A failed read leaves the
        // loop with written still true, so the blocks before it are kept as the member; a refused
        // write leaves the member unfinished.
        for (gsf_off_t left = gsf_input_size(data.get()); left > 0 && written;) {
            const size_t count = size_t(std::min<gsf_off_t>(left, gsf_off_t(readBlock)));
            if (!gsf_input_read(data.get(), count, buffer.get())) {
                break;
            }
            left -= gsf_off_t(count);
            written = member->write(reinterpret_cast<const char *>(buffer.get()), qint64(count));
        }
        if (written) {
            scope.endMember(std::move(member));
        }
    }
}

void extractMessage(GsfInfile *folder, bool embedded, KFileMetaData::ExtractionResult *result)
{
    MapiStorage message(folder);
    // The entries start at a different offset in an embedded message. Starting at 32 instead of 24
    // would land in the middle of a 16-byte entry and take values for tags.
    message.setHeaderSize(embedded ? MapiProperties::EmbeddedMessageHeader : MapiProperties::TopMessageHeader);
    // Done before the first text() call on this storage, since 8-bit strings are decoded with it.
    // A value of 1251 gives "windows-1251"; without the property the storage keeps its default.
    if (const std::optional<quint64> codePage = message.fixed(internetCodePage, 0x0003)) {
        message.setCodePage("windows-" + QByteArray::number(*codePage));
    }

    const QString subject = message.text(subjectId);
    QString senderAddress = message.text(senderSmtp);
    // The second property may hold an address that is not an Internet one, in which case mailbox()
    // shows the name instead.
    if (senderAddress.isEmpty()) {
        senderAddress = message.text(senderEmail);
    }
    const QString from = mailbox(message.text(senderName), senderAddress);
    QDateTime date = message.time(clientSubmitTime);
    // A message without a submit time, such as one never sent from this mailbox, is dated by its
    // delivery if that is known.
    if (!date.isValid()) {
        date = message.time(deliveryTime);
    }

    QStringList to;
    QStringList cc;
    const auto recipients = message.folders("__recip_version1.0_#");
    qsizetype recipientsRead = 0;
    for (const auto &[folderName, recipientFolder] : recipients) {
        // Releases the storage at the end of the iteration, also for recipients past the limit.
        GObjectPointer<GsfInfile> owner(recipientFolder);
        // The header lines name a real list of recipients; past it, they are only counted.
        if (++recipientsRead > maxRecipients) {
            continue;
        }
        MapiStorage recipient(recipientFolder);
        recipient.setHeaderSize(MapiProperties::RecipientHeader);
        QString address = recipient.text(smtpAddress);
        if (address.isEmpty()) {
            address = recipient.text(emailAddress);
        }
        const QString entry = mailbox(recipient.text(displayName), address);
        // Only the low four bits are compared below, so 0x10000002 counts as Cc just as 2 does. A
        // recipient without a type goes to the To line.
        const std::optional<quint64> type = recipient.fixed(recipientType, 0x0003);
        if (entry.isEmpty()) {
            continue;
        }
        (type && (*type & 0xf) == 2 ? cc : to) << entry;
    }
    // The message's own display line is used only when the recipient storages gave no entry for
    // it.
    const QString toLine = ConvertedText::cappedField(to.isEmpty() ? message.text(displayTo) : to.join(QStringLiteral(", ")));
    const QString ccLine = ConvertedText::cappedField(cc.isEmpty() ? message.text(displayCc) : cc.join(QStringLiteral(", ")));

    const MessageBody::Envelope envelope{from, toLine, ccLine, subject, date};
    const std::unique_ptr<ContainerScope> scope = envelope.open(result);
    if (!scope) {
        return;
    }
    // Each recipient is a storage of the file: counted as its members are.
    if (!scope->countMembers(recipients.size())) {
        return;
    }

    // Plain text, RTF and HTML are tried in that order, and a later form is read and converted
    // only when the earlier ones gave nothing.
    QString body = message.text(bodyPlain);
    if (body.isEmpty()) {
        const QByteArray rtf = MessageBody::decompressRtf(message.bytes(bodyRtf, 0x0102));
        body = MessageBody::fromRtf(rtf);
    }
    if (body.isEmpty()) {
        QByteArray html = message.bytes(bodyHtml, 0x0102);
        // The HTML may be stored as a string property instead of a binary one; it is then
        // re-encoded, as fromHtml() is given bytes.
        if (html.isEmpty()) {
            html = message.text(bodyHtml).toUtf8();
        }
        body = MessageBody::fromHtml(html);
    }
    if (!body.isEmpty()) {
        // The leading line break sets the body apart from the header lines.
        scope->appendText(QLatin1Char('\n') + body);
    }
    // Comes last, so the message's own text is in the scope before that of its attachments.
    extractAttachments(message, *scope);
}
} // namespace

OutlookExtractor::OutlookExtractor(QObject *parent)
    : OwnExtractorPlugin(parent)
{
    // libgsf has to be initialised before extract() opens anything with it.
    gsf_init();
}

void OutlookExtractor::extract(KFileMetaData::ExtractionResult *result)
{
    const QByteArray path = QFile::encodeName(result->inputUrl());
    GObjectPointer<GsfInput> input(gsf_input_stdio_new(path.constData(), nullptr));
    if (!input) {
        return;
    }
    // Null when the file is not an OLE2 compound file, in which case the result stays untouched.
    GObjectPointer<GsfInfile> file(gsf_infile_msole_new(input.get(), nullptr));
    if (!file) {
        return;
    }
    // A compound file that holds a legacy Office document instead was typed
    // so by the worker before any plugin ran: here it is a message or nothing.
    if (isMapiMessage(file.get())) {
        extractMessage(file.get(), false, result);
    }
}
