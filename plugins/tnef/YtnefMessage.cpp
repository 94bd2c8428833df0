// SPDX-License-Identifier: GPL-3.0-or-later
//
// libytnef parses the stream. Written by hand here, as no library checks it
// before libytnef reads it: the attribute framing (lengths and checksums)
// and the sender triple that libytnef keeps as raw bytes.
#include "YtnefMessage.h"

#include <MessageBody.h>
#include <SilencedStdout.h>
#include <TextDecoder.h>

#include <QTimeZone>
#include <QtEndian>

// libytnef's headers declare C functions without saying so.
extern "C" {
#include <ytnef.h>
}

namespace
{
// MAPI property identifiers.
constexpr quint16 subjectId = 0x0037;
constexpr quint16 clientSubmitTime = 0x0039;
constexpr quint16 sentRepresentingName = 0x0042;
constexpr quint16 senderName = 0x0C1A;
constexpr quint16 senderEmail = 0x0C1F;
constexpr quint16 senderSmtp = 0x5D01;
constexpr quint16 messageDeliveryTime = 0x0E06;
constexpr quint16 bodyPlain = 0x1000;
constexpr quint16 bodyRtf = 0x1009;
constexpr quint16 bodyHtml = 0x1013;
constexpr quint16 displayName = 0x3001;
constexpr quint16 attachData = 0x3701;
constexpr quint16 attachFileName = 0x3704;
constexpr quint16 attachLongFileName = 0x3707;

// The part of @p stream that holds whole attributes (the signature and key,
// then per attribute its level, id, length, data and checksum), each with
// its checksum made right. libytnef trusts each length it reads, and stops
// at the first wrong checksum, which real writers get wrong (an Exchange
// 2003 file whose every string attribute has one).
QByteArray framed(const QByteArray &stream)
{
    constexpr qsizetype header = 6;
    constexpr qsizetype attributeFrame = 1 + 4 + 4 + 2;
    if (stream.size() < header) {
        return {};
    }
    QByteArray copy = stream;
    char *bytes = copy.data();
    qsizetype at = header;
    while (copy.size() - at >= attributeFrame) {
        const qint64 length = qFromLittleEndian<quint32>(bytes + at + 5);
        if (length > copy.size() - at - attributeFrame) {
            break;
        }
        const char *data = bytes + at + 9;
        quint16 checksum = 0;
        for (qint64 i = 0; i < length; ++i) {
            checksum = quint16(checksum + uchar(data[i]));
        }
        qToLittleEndian<quint16>(checksum, bytes + at + 9 + length);
        at += attributeFrame + qsizetype(length);
    }
    copy.truncate(at);
    return copy;
}

// After a parse that failed half-way, libytnef may leave a count beside a
// missing array; what is not there is counted as nothing, for the lookups
// and for TNEFFree alike.
void mend(MAPIProps &props)
{
    if (!props.properties) {
        props.count = 0;
        return;
    }
    for (DWORD i = 0; i < props.count; ++i) {
        MAPIProperty &property = props.properties[i];
        if (!property.data) {
            property.count = 0;
        }
        if (!property.propnames) {
            property.namedproperty = 0;
        }
    }
}

bool present(const variableLength *value)
{
    return value && value != MAPI_UNDEFINED && value->data && value->size > 0;
}

QByteArray bytesOf(const variableLength &value)
{
    if (!value.data || value.size <= 0) {
        return {};
    }
    return QByteArray(reinterpret_cast<const char *>(value.data), value.size);
}

QByteArray withoutTrailingNuls(QByteArray bytes)
{
    const qsizetype end = bytes.indexOf('\0');
    if (end >= 0) {
        bytes.truncate(end);
    }
    return bytes;
}

// The charset of a Windows code page, for 8-bit strings.
QByteArray codePageCharset(quint32 codePage)
{
    switch (codePage) {
    case 437: case 850: case 852: case 866:
        return "IBM" + QByteArray::number(codePage);
    case 932:
        return "Shift_JIS";
    case 936:
        return "GBK";
    case 949:
        return "EUC-KR";
    case 950:
        return "Big5";
    case 65001:
        return "UTF-8";
    default:
        if (codePage == 874 || (codePage >= 1250 && codePage <= 1258)) {
            return "windows-" + QByteArray::number(codePage);
        }
        return "windows-1252";
    }
}

class Reader
{
public:
    Reader(TNEFStruct &tnef)
        : m_tnef(tnef)
    {
        if (tnef.CodePage.data && tnef.CodePage.size >= 4) {
            m_charset = codePageCharset(qFromLittleEndian<quint32>(tnef.CodePage.data));
        }
    }

    QString text8(const QByteArray &bytes) const
    {
        return TextDecoder::decodeAs(withoutTrailingNuls(bytes), m_charset).trimmed();
    }

    /// A string property, Unicode (libytnef hands it over as UTF-8) or 8-bit.
    QString string(MAPIProps *props, quint16 id) const
    {
        if (const variableLength *unicode = MAPIFindProperty(props, PROP_TAG(PT_UNICODE, id)); present(unicode)) {
            // libytnef's UTF-8 copy is NUL-terminated within 3/2 of the UTF-16 size, plus one.
            const char *utf8 = reinterpret_cast<const char *>(unicode->data);
            return QString::fromUtf8(utf8, qstrnlen(utf8, size_t(unicode->size) / 2 * 3 + 1)).trimmed();
        }
        if (const variableLength *eightBit = MAPIFindProperty(props, PROP_TAG(PT_STRING8, id)); present(eightBit)) {
            return text8(bytesOf(*eightBit));
        }
        return {};
    }

    QByteArray binary(MAPIProps *props, quint16 id) const
    {
        const variableLength *value = MAPIFindProperty(props, PROP_TAG(PT_BINARY, id));
        return present(value) ? bytesOf(*value) : QByteArray();
    }

    QDateTime time(MAPIProps *props, quint16 id) const
    {
        const variableLength *value = MAPIFindProperty(props, PROP_TAG(PT_SYSTIME, id));
        if (!present(value) || value->size < 8) {
            return {};
        }
        // 100 ns steps since 1601-01-01 UTC.
        const quint64 filetime = qFromLittleEndian<quint64>(value->data);
        constexpr qint64 unixEpoch = 11644473600LL;
        if (filetime == 0) {
            return {};
        }
        return QDateTime::fromSecsSinceEpoch(qint64(filetime / 10000000ULL) - unixEpoch, QTimeZone::UTC);
    }

    QString from() const
    {
        MAPIProps *props = &m_tnef.MapiProperties;
        QString name = string(props, senderName);
        if (name.isEmpty()) {
            name = string(props, sentRepresentingName);
        }
        QString address = string(props, senderSmtp);
        if (address.isEmpty()) {
            address = string(props, senderEmail);
        }
        if (name.isEmpty() && address.isEmpty()) {
            // The attFrom triple: id, size, name length, address length, then both.
            const QByteArray triple = bytesOf(m_tnef.from);
            if (triple.size() >= 8) {
                const qsizetype nameLength = qFromLittleEndian<quint16>(triple.constData() + 4);
                const qsizetype addressLength = qFromLittleEndian<quint16>(triple.constData() + 6);
                name = text8(triple.mid(8, nameLength));
                if (nameLength <= triple.size() - 8) {
                    address = text8(triple.mid(8 + nameLength, addressLength));
                }
            }
        }
        // Exchange addresses ("/O=...") tell a reader nothing.
        if (address.isEmpty() || !address.contains(QLatin1Char('@')) || address == name) {
            return name.isEmpty() ? (address.contains(QLatin1Char('@')) ? address : QString()) : name;
        }
        return name.isEmpty() ? address : QStringLiteral("%1 <%2>").arg(name, address);
    }

    QDateTime date() const
    {
        QDateTime date = time(&m_tnef.MapiProperties, clientSubmitTime);
        if (date.isValid()) {
            return date;
        }
        for (const dtr &stamp : {m_tnef.dateSent, m_tnef.dateReceived}) {
            const QDate day(stamp.wYear, stamp.wMonth, stamp.wDay);
            const QTime clock(stamp.wHour, stamp.wMinute, stamp.wSecond);
            if (day.isValid() && clock.isValid()) {
                return QDateTime(day, clock, QTimeZone::UTC);
            }
        }
        return time(&m_tnef.MapiProperties, messageDeliveryTime);
    }

    QString body() const
    {
        MAPIProps *props = &m_tnef.MapiProperties;
        QString body = text8(bytesOf(m_tnef.body));
        if (body.isEmpty()) {
            body = string(props, bodyPlain);
        }
        if (body.isEmpty()) {
            const QByteArray rtf = MessageBody::decompressRtf(binary(props, bodyRtf));
            if (!rtf.isEmpty()) {
                body = MessageBody::fromRtf(rtf);
            }
        }
        if (body.isEmpty()) {
            QByteArray html = binary(props, bodyHtml);
            if (html.isEmpty()) {
                html = string(props, bodyHtml).toUtf8();
            }
            if (!html.isEmpty()) {
                body = MessageBody::fromHtml(html);
            }
        }
        return body;
    }

    YtnefMessage::Attachment attachment(Attachment &attachment, int index) const
    {
        YtnefMessage::Attachment read;
        MAPIProps *props = &attachment.MAPI;
        for (const quint16 id : {attachLongFileName, attachFileName}) {
            read.name = string(props, id);
            if (!read.name.isEmpty()) {
                break;
            }
        }
        if (read.name.isEmpty()) {
            read.name = text8(bytesOf(attachment.Title));
        }
        if (read.name.isEmpty()) {
            read.name = string(props, displayName);
        }
        if (read.name.isEmpty()) {
            read.name = QStringLiteral("attachment-%1").arg(index);
        }
        read.data = bytesOf(attachment.FileData);
        if (read.data.isEmpty()) {
            read.data = binary(props, attachData);
        }
        if (read.data.isEmpty()) {
            // An embedded object: its interface identifier, then its data
            // (a message is a TNEF stream of its own).
            const variableLength *object = MAPIFindProperty(props, PROP_TAG(PT_OBJECT, attachData));
            if (present(object) && object->size > 16) {
                read.data = bytesOf(*object).mid(16);
            }
        }
        return read;
    }

private:
    TNEFStruct &m_tnef;
    QByteArray m_charset = "windows-1252";
};

struct Parsed {
    TNEFStruct tnef;

    explicit Parsed(QByteArray stream)
    {
        TNEFInitialize(&tnef);
        tnef.Debug = 0;
        const SilencedStdout quiet;
        TNEFParseMemory(reinterpret_cast<BYTE *>(stream.data()), long(stream.size()), &tnef);
        // Whether it failed or not, what was read stands.
        mend(tnef.MapiProperties);
        mend(tnef.starting_attach.MAPI);
        for (Attachment *attachment = tnef.starting_attach.next; attachment; attachment = attachment->next) {
            mend(attachment->MAPI);
        }
    }
    ~Parsed()
    {
        const SilencedStdout quiet;
        TNEFFree(&tnef);
        // Attributes met before the first attachment's start land on the list's head, which TNEFFree leaves.
        TNEFFreeAttachment(&tnef.starting_attach);
    }
    Parsed(const Parsed &) = delete;
    Parsed &operator=(const Parsed &) = delete;
};
} // namespace

YtnefMessage YtnefMessage::read(const QByteArray &stream, bool withAttachments)
{
    YtnefMessage message;
    Parsed parsed(framed(stream));
    TNEFStruct &tnef = parsed.tnef;
    const Reader reader(tnef);

    message.subject = reader.string(&tnef.MapiProperties, subjectId);
    if (message.subject.isEmpty()) {
        message.subject = reader.text8(bytesOf(tnef.subject));
    }
    message.from = reader.from();
    message.date = reader.date();
    message.body = reader.body();
    if (!withAttachments) {
        return message;
    }
    int index = 0;
    for (::Attachment *attachment = tnef.starting_attach.next; attachment; attachment = attachment->next) {
        ++index;
        YtnefMessage::Attachment read = reader.attachment(*attachment, index);
        if (!read.data.isEmpty()) {
            message.attachments.append(std::move(read));
        }
    }
    return message;
}
