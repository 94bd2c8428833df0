// SPDX-License-Identifier: GPL-3.0-or-later
//
// libytnef parses the stream. Written by hand here, as no library checks it
// before libytnef reads it: the attribute framing (lengths and checksums),
// the counts of the MAPI property lists, and the sender triple that libytnef
// keeps as raw bytes.
#include "YtnefMessage.h"

#include <MessageBody.h>
#include <SilencedStdout.h>
#include <TextDecoder.h>

#include <QSet>
#include <QTimeZone>
#include <QtEndian>

#include <algorithm>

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

// Attributes whose data is a MAPI property list, which libytnef walks.
constexpr quint16 mapiPropertiesAttribute = 0x9003;
constexpr quint16 attachmentAttribute = 0x9005;

// The bytes of one value of a fixed-size MAPI type as libytnef reads it
// (a short takes four), 0 for the types of variable size, -1 for the types
// libytnef cannot walk past.
int fixedSize(quint16 type)
{
    switch (type) {
    case 0x0002: case 0x0003: case 0x0004: case 0x000A: case 0x000B:
        return 4;
    case 0x0005: case 0x0006: case 0x0007: case 0x0014: case 0x0040:
        return 8;
    case 0x0048:
        return 16;
    case 0x000D: case 0x001E: case 0x001F: case 0x0102:
        return 0;
    default:
        return -1;
    }
}

// Cuts the MAPI property list in @p data (its count first) to the properties
// that lie whole within it. libytnef allocates each count it reads (of
// properties, of values, of names) before it reads what is counted, and a
// count of 2^32 costs the worker its whole memory.
void keepWholeProperties(char *data, qint64 length)
{
    if (length < 4) {
        return;
    }
    const quint32 declared = qFromLittleEndian<quint32>(data);
    qint64 at = 4;
    const auto take = [&](qint64 bytes) {
        if (bytes < 0 || bytes > length - at) {
            return false;
        }
        at += bytes;
        return true;
    };
    const auto word = [&](quint32 &value) {
        if (length - at < 4) {
            return false;
        }
        value = qFromLittleEndian<quint32>(data + at);
        at += 4;
        return true;
    };
    // A variable-size value: its size, its bytes, padded to four (a last
    // value may go without its padding).
    const auto variable = [&]() {
        quint32 size = 0;
        if (!word(size) || !take(size)) {
            return false;
        }
        at = std::min(length, at + (4 - qint64(size) % 4) % 4);
        return true;
    };
    quint32 whole = 0;
    for (; whole < declared; ++whole) {
        quint32 tag = 0;
        if (!word(tag)) {
            break;
        }
        const bool multiple = tag & 0x1000;
        const int size = fixedSize(quint16(tag & 0xEFFF));
        if (size < 0) {
            break;
        }
        bool ok = true;
        if ((tag >> 16) >= 0x8000) {
            // A named property: its set, then the count of its names (each a
            // variable-size value), or none and a number.
            quint32 names = 0;
            ok = take(16) && word(names);
            if (ok && names == 0) {
                ok = take(4);
            }
            for (quint32 i = 0; ok && i < names; ++i) {
                ok = variable();
            }
        }
        quint32 values = 1;
        if (ok && (multiple || size == 0)) {
            ok = word(values);
        }
        for (quint32 i = 0; ok && i < values; ++i) {
            ok = size == 0 ? variable() : take(size);
        }
        if (!ok) {
            break;
        }
    }
    if (whole < declared) {
        qToLittleEndian<quint32>(whole, data);
    }
}

// Whether libytnef keeps attribute @p id with the attachment last begun
// (its data, title, dates, file name, start and properties) rather than
// with the message.
bool ofAttachment(quint32 id)
{
    switch (quint16(id)) {
    case 0x800F: case 0x8010: case 0x8011: case 0x8012: case 0x8013:
    case 0x9001: case 0x9002: case 0x9005:
        return true;
    default:
        return false;
    }
}

// The part of @p stream that holds whole attributes (the signature and key,
// then per attribute its level, id, length, data and checksum), each with
// its checksum made right and its property lists cut to what they hold, and
// each attribute once per message or attachment. libytnef trusts each length
// and count it reads, stops at the first wrong checksum, which real writers
// get wrong (an Exchange 2003 file whose every string attribute has one),
// and loses the memory of an attribute met a second time.
QByteArray framed(const QByteArray &stream)
{
    constexpr qsizetype header = 6;
    constexpr qsizetype attributeFrame = 1 + 4 + 4 + 2;
    // libytnef tells attributes by their whole id, whatever their level.
    constexpr quint32 attachmentStart = 0x00069002;
    if (stream.size() < header) {
        return {};
    }
    QByteArray kept = stream.left(header);
    kept.reserve(stream.size());
    // The ids met, each with its attachment (-1: the message's, met once in all).
    QSet<QPair<qsizetype, quint32>> seen;
    qsizetype attachment = -1;
    qsizetype at = header;
    while (stream.size() - at >= attributeFrame) {
        const qint64 length = qFromLittleEndian<quint32>(stream.constData() + at + 5);
        if (length > stream.size() - at - attributeFrame) {
            break;
        }
        const qsizetype size = attributeFrame + qsizetype(length);
        const quint32 id = qFromLittleEndian<quint32>(stream.constData() + at + 1);
        if (id == attachmentStart) {
            ++attachment;
        }
        const qsizetype scope = ofAttachment(id) ? attachment : -1;
        if (seen.contains({scope, id})) {
            at += size;
            continue;
        }
        seen.insert({scope, id});
        const qsizetype start = kept.size();
        kept.append(stream.constData() + at, size);
        char *data = kept.data() + start + 9;
        if (quint16(id) == mapiPropertiesAttribute || quint16(id) == attachmentAttribute) {
            keepWholeProperties(data, length);
        }
        quint16 checksum = 0;
        for (qint64 i = 0; i < length; ++i) {
            checksum = quint16(checksum + uchar(data[i]));
        }
        qToLittleEndian<quint16>(checksum, data + length);
        at += size;
    }
    return kept;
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
