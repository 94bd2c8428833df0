// SPDX-License-Identifier: GPL-3.0-or-later
#include "OutlookExtractor.h"

#include <ContainerWalk.h>
#include <ExtractorRegistry.h>
#include <MessageBody.h>
#include <WalkResult.h>

#include <KFileMetaData/ExtractionResult>
#include <KFileMetaData/SimpleExtractionResult>

#include <QDateTime>
#include <QtEndian>
#include <QFile>
#include <QStringDecoder>
#include <QTimeZone>

#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-stdio.h>
#include <gsf/gsf-input.h>
#include <gsf/gsf-utils.h>

namespace
{
// Past this, a property stream is no header or body worth reading.
constexpr qint64 maxPropertyBytes = qint64(32) * 1024 * 1024;
constexpr size_t readBlock = 64 * 1024;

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

template<typename T>
struct GObjectPointer {
    explicit GObjectPointer(T *object = nullptr)
        : m_object(object)
    {
    }
    ~GObjectPointer()
    {
        if (m_object) {
            g_object_unref(m_object);
        }
    }
    GObjectPointer(const GObjectPointer &) = delete;
    GObjectPointer &operator=(const GObjectPointer &) = delete;
    T *get() const
    {
        return m_object;
    }
    explicit operator bool() const
    {
        return m_object != nullptr;
    }
    T *m_object;
};

QByteArray streamName(quint16 id, quint16 type)
{
    return "__substg1.0_" + QByteArray::number(id, 16).rightJustified(4, '0').toUpper()
        + QByteArray::number(type, 16).rightJustified(4, '0').toUpper();
}

QByteArray readStream(GsfInput *input, qint64 maxBytes)
{
    const gsf_off_t size = gsf_input_size(input);
    if (size <= 0 || size > maxBytes) {
        return {};
    }
    QByteArray data(qsizetype(size), Qt::Uninitialized);
    if (!gsf_input_read(input, size_t(size), reinterpret_cast<guint8 *>(data.data()))) {
        return {};
    }
    return data;
}

/// One folder of the compound file: a message, an attachment or a recipient.
class Storage
{
public:
    explicit Storage(GsfInfile *folder)
        : m_folder(folder)
    {
    }

    GsfInfile *folder() const
    {
        return m_folder;
    }

    GsfInput *child(const QByteArray &name) const
    {
        return gsf_infile_child_by_name(m_folder, name.constData());
    }

    QByteArray bytes(quint16 id, quint16 type) const
    {
        GObjectPointer<GsfInput> input(child(streamName(id, type)));
        return input ? readStream(input.get(), maxPropertyBytes) : QByteArray();
    }

    /// A string property, Unicode or in the message's code page.
    QString text(quint16 id) const
    {
        const QByteArray unicode = bytes(id, 0x001F);
        if (!unicode.isEmpty()) {
            QString value = QString::fromUtf16(reinterpret_cast<const char16_t *>(unicode.constData()), unicode.size() / 2);
            while (value.endsWith(QChar(0))) {
                value.chop(1);
            }
            return value.trimmed();
        }
        QByteArray eightBit = bytes(id, 0x001E);
        while (eightBit.endsWith('\0')) {
            eightBit.chop(1);
        }
        if (eightBit.isEmpty()) {
            return {};
        }
        QStringDecoder decoder(m_codePage.constData());
        if (!decoder.isValid()) {
            decoder = QStringDecoder(QStringDecoder::Latin1);
        }
        return QString(decoder.decode(eightBit)).trimmed();
    }

    /// The 8-byte value of a fixed-size property from __properties_version1.0.
    std::optional<quint64> fixed(quint16 id, quint16 type) const
    {
        GObjectPointer<GsfInput> input(child("__properties_version1.0"));
        if (!input) {
            return {};
        }
        const QByteArray data = readStream(input.get(), maxPropertyBytes);
        for (qsizetype at = m_headerSize; at + 16 <= data.size(); at += 16) {
            const quint32 tag = qFromLittleEndian<quint32>(data.constData() + at);
            if (tag == (quint32(id) << 16 | type)) {
                return qFromLittleEndian<quint64>(data.constData() + at + 8);
            }
        }
        return {};
    }

    QDateTime time(quint16 id) const
    {
        const std::optional<quint64> filetime = fixed(id, 0x0040);
        if (!filetime || *filetime == 0) {
            return {};
        }
        // 100 ns steps since 1601-01-01 UTC.
        constexpr qint64 unixEpoch = 11644473600LL;
        return QDateTime::fromSecsSinceEpoch(qint64(*filetime / 10000000ULL) - unixEpoch, QTimeZone::UTC);
    }

    void setHeaderSize(int size)
    {
        m_headerSize = size;
    }
    void setCodePage(const QByteArray &codePage)
    {
        m_codePage = codePage;
    }

    /// Child folders whose name starts with @p prefix, in order.
    QList<std::pair<QByteArray, GsfInfile *>> folders(const char *prefix) const
    {
        QList<std::pair<QByteArray, GsfInfile *>> found;
        const int count = gsf_infile_num_children(m_folder);
        for (int i = 0; i < count; ++i) {
            const char *name = gsf_infile_name_by_index(m_folder, i);
            if (name && qstrncmp(name, prefix, qstrlen(prefix)) == 0) {
                GsfInput *child = gsf_infile_child_by_index(m_folder, i);
                if (child && GSF_IS_INFILE(child) && gsf_infile_num_children(GSF_INFILE(child)) >= 0) {
                    found.append({QByteArray(name), GSF_INFILE(child)});
                } else if (child) {
                    g_object_unref(child);
                }
            }
        }
        std::sort(found.begin(), found.end(), [](const auto &a, const auto &b) {
            return a.first < b.first;
        });
        return found;
    }

private:
    GsfInfile *m_folder;
    int m_headerSize = 32;
    QByteArray m_codePage = "windows-1252";
};

QString mailbox(const QString &name, const QString &address)
{
    if (address.isEmpty() || address == name || !address.contains(QLatin1Char('@'))) {
        return name.isEmpty() ? address : name;
    }
    return name.isEmpty() ? address : QStringLiteral("%1 <%2>").arg(name, address);
}

bool isMessage(GsfInfile *folder)
{
    const int count = gsf_infile_num_children(folder);
    for (int i = 0; i < count; ++i) {
        const char *name = gsf_infile_name_by_index(folder, i);
        if (name && qstrncmp(name, "__substg1.0_", 12) == 0) {
            return true;
        }
    }
    return false;
}

void extractMessage(GsfInfile *folder, bool embedded, KFileMetaData::ExtractionResult *result);

void extractAttachments(const Storage &message, ContainerScope &scope)
{
    const auto attachments = message.folders("__attach_version1.0_#");
    int index = 0;
    for (const auto &[folderName, folder] : attachments) {
        GObjectPointer<GsfInfile> owner(folder);
        ++index;
        if (scope.stopped()) {
            continue;
        }
        Storage attachment(folder);
        attachment.setHeaderSize(8);
        QString name = attachment.text(attachLongName);
        if (name.isEmpty()) {
            name = attachment.text(attachShortName);
        }
        if (name.isEmpty()) {
            name = attachment.text(displayName);
        }
        const std::optional<quint64> method = attachment.fixed(attachMethod, 0x0003);
        GObjectPointer<GsfInput> object(attachment.child(streamName(attachData, 0x000D)));
        if (method && *method == embeddedMessage && object && GSF_IS_INFILE(object.get())) {
            GsfInfile *inner = GSF_INFILE(object.get());
            if (name.isEmpty()) {
                name = Storage(inner).text(subjectId);
            }
            name = (name.isEmpty() ? QStringLiteral("message") : name) + QStringLiteral(".msg");
            scope.addNestedMember(name, [inner](KFileMetaData::ExtractionResult *nested) {
                extractMessage(inner, true, nested);
            });
            continue;
        }
        GObjectPointer<GsfInput> data(attachment.child(streamName(attachData, 0x0102)));
        if (!data) {
            continue;
        }
        if (name.isEmpty()) {
            name = QStringLiteral("attachment-%1").arg(index);
        }
        // Streamed in blocks: an attachment is as large as the sender made it.
        std::unique_ptr<ContainerScope::Member> member = scope.beginMember(name);
        if (!member) {
            continue;
        }
        bool written = true;
        std::unique_ptr<guint8[]> buffer(new guint8[readBlock]);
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
    Storage message(folder);
    message.setHeaderSize(embedded ? 24 : 32);
    if (const std::optional<quint64> codePage = message.fixed(internetCodePage, 0x0003)) {
        message.setCodePage("windows-" + QByteArray::number(*codePage));
    }

    const QString subject = message.text(subjectId);
    QString senderAddress = message.text(senderSmtp);
    if (senderAddress.isEmpty()) {
        senderAddress = message.text(senderEmail);
    }
    const QString from = mailbox(message.text(senderName), senderAddress);
    QDateTime date = message.time(clientSubmitTime);
    if (!date.isValid()) {
        date = message.time(deliveryTime);
    }

    QStringList to;
    QStringList cc;
    for (const auto &[folderName, recipientFolder] : message.folders("__recip_version1.0_#")) {
        GObjectPointer<GsfInfile> owner(recipientFolder);
        Storage recipient(recipientFolder);
        recipient.setHeaderSize(8);
        QString address = recipient.text(smtpAddress);
        if (address.isEmpty()) {
            address = recipient.text(emailAddress);
        }
        const QString entry = mailbox(recipient.text(displayName), address);
        const std::optional<quint64> type = recipient.fixed(recipientType, 0x0003);
        if (entry.isEmpty()) {
            continue;
        }
        (type && (*type & 0xf) == 2 ? cc : to) << entry;
    }
    const QString toLine = to.isEmpty() ? message.text(displayTo) : to.join(QStringLiteral(", "));
    const QString ccLine = cc.isEmpty() ? message.text(displayCc) : cc.join(QStringLiteral(", "));

    const MessageBody::Envelope envelope{from, toLine, ccLine, subject, date};
    const std::unique_ptr<ContainerScope> scope = envelope.open(result);
    if (!scope) {
        return;
    }

    QString body = message.text(bodyPlain);
    if (body.isEmpty()) {
        const QByteArray rtf = MessageBody::decompressRtf(message.bytes(bodyRtf, 0x0102));
        body = MessageBody::fromRtf(rtf);
    }
    if (body.isEmpty()) {
        QByteArray html = message.bytes(bodyHtml, 0x0102);
        if (html.isEmpty()) {
            html = message.text(bodyHtml).toUtf8();
        }
        body = MessageBody::fromHtml(html);
    }
    if (!body.isEmpty()) {
        scope->appendText(QLatin1Char('\n') + body);
    }
    extractAttachments(message, *scope);
}
// The type of a legacy Office document by the stream that holds its content.
QString officeType(GsfInfile *file)
{
    static const std::pair<const char *, const char *> streams[] = {
        {"WordDocument", "application/msword"},
        {"Workbook", "application/vnd.ms-excel"},
        {"Book", "application/vnd.ms-excel"},
        {"PowerPoint Document", "application/vnd.ms-powerpoint"},
    };
    for (const auto &[stream, type] : streams) {
        GObjectPointer<GsfInput> child(gsf_infile_child_by_name(file, stream));
        if (child) {
            return QString::fromLatin1(type);
        }
    }
    return {};
}

// An OLE2 file typed by content alone that holds no message (a renamed
// .doc, .xls or .ppt) is read by the plugins of the type its streams tell.
void handOver(const QString &type, KFileMetaData::ExtractionResult *result)
{
    const WalkResult *walk = WalkResult::from(result);
    const ExtractorRegistry *registry = walk ? walk->state().settings.registry : nullptr;
    if (!registry) {
        return;
    }
    bool textFound = false;
    for (const ExtractorRegistry::Entry &extractor : registry->extractorsFor(type)) {
        KFileMetaData::SimpleExtractionResult extraction(result->inputUrl(), type, result->inputFlags());
        extractor.extract(&extraction);
        if (!textFound && !extraction.text().isEmpty()) {
            result->append(extraction.text());
            textFound = true;
        }
        const KFileMetaData::PropertyMultiMap properties = extraction.properties();
        for (auto it = properties.cbegin(); it != properties.cend(); ++it) {
            result->add(it.key(), it.value());
        }
    }
}
} // namespace

OutlookExtractor::OutlookExtractor(QObject *parent)
    : OwnExtractorPlugin(parent)
{
    gsf_init();
}

void OutlookExtractor::extract(KFileMetaData::ExtractionResult *result)
{
    const QByteArray path = QFile::encodeName(result->inputUrl());
    GObjectPointer<GsfInput> input(gsf_input_stdio_new(path.constData(), nullptr));
    if (!input) {
        return;
    }
    GObjectPointer<GsfInfile> file(gsf_infile_msole_new(input.get(), nullptr));
    if (!file) {
        return;
    }
    if (isMessage(file.get())) {
        extractMessage(file.get(), false, result);
        return;
    }
    const QString type = officeType(file.get());
    if (!type.isEmpty()) {
        handOver(type, result);
    }
}
