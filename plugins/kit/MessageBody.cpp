// SPDX-License-Identifier: GPL-3.0-or-later
#include "MessageBody.h"

#include "ContainerWalk.h"
#include "HtmlToText.h"
#include "RtfToText.h"

#include <KFileMetaData/ExtractionResult>

#include <QTimeZone>

#include <cstring>

QString MessageBody::fromHtml(const QByteArray &html, const QByteArray &charset)
{
    return HtmlToText::convert(html, charset).text.trimmed();
}

QString MessageBody::fromRtf(const QByteArray &rtf)
{
    return RtfToText::convert(rtf).text.trimmed();
}

QByteArray MessageBody::decompressRtf(const QByteArray &data, qint64 maxBytes)
{
    // Outlook's compressed RTF: a 16-byte header, then groups of a control
    // byte and eight items, each a literal byte or a 2-byte reference (12-bit
    // offset, 4-bit length - 2) into a 4096-byte ring that starts with a
    // fixed RTF prefix. A reference to the ring's write position ends it.
    static const QByteArray prefix = QByteArrayLiteral(
        "{\\rtf1\\ansi\\mac\\deff0\\deftab720{\\fonttbl;}{\\f0\\fnil \\froman \\fswiss \\fmodern \\fscript "
        "\\fdecor MS Sans SerifSymbolArialTimes New RomanCourier{\\colortbl\\red0\\green0\\blue0\r\n\\par "
        "\\pard\\plain\\f0\\fs20\\b\\i\\u\\tab\\tx");
    Q_ASSERT(prefix.size() == 207);
    if (data.size() < 16) {
        return {};
    }
    const auto word = [&data](qsizetype at) {
        const auto *bytes = reinterpret_cast<const uchar *>(data.constData() + at);
        return quint32(bytes[0]) | quint32(bytes[1]) << 8 | quint32(bytes[2]) << 16 | quint32(bytes[3]) << 24;
    };
    const quint32 compressedSize = word(0);
    const qint64 rawSize = std::min<qint64>(word(4), maxBytes);
    const quint32 kind = word(8);
    // The declared size counts from after its own field; never trusted beyond the data.
    const qsizetype end = std::min<qsizetype>(data.size(), qsizetype(std::min<quint32>(compressedSize, 0x7fffffff - 4)) + 4);
    if (kind == 0x414c454d) {
        // A declared size below the header's own 12 bytes leaves nothing, never a negative length.
        return data.mid(16, std::max<qint64>(0, std::min<qint64>(rawSize, end - 16)));
    }
    if (kind != 0x75465a4c) {
        return {};
    }
    char ring[4096];
    std::memcpy(ring, prefix.constData(), size_t(prefix.size()));
    std::memset(ring + prefix.size(), 0, sizeof ring - size_t(prefix.size()));
    int write = int(prefix.size());
    QByteArray out;
    out.reserve(qsizetype(std::min<qint64>(rawSize, 1024 * 1024)));
    qsizetype at = 16;
    while (at < end && out.size() < rawSize) {
        const uchar control = uchar(data.at(at++));
        for (int bit = 0; bit < 8 && at < end && out.size() < rawSize; ++bit) {
            if (!(control & (1 << bit))) {
                const char byte = data.at(at++);
                out += byte;
                ring[write] = byte;
                write = (write + 1) % 4096;
                continue;
            }
            if (at + 1 >= end) {
                return out;
            }
            const int reference = (uchar(data.at(at)) << 8) | uchar(data.at(at + 1));
            at += 2;
            int offset = reference >> 4;
            const int length = (reference & 0xf) + 2;
            if (offset == write) {
                return out;
            }
            for (int i = 0; i < length && out.size() < rawSize; ++i) {
                const char byte = ring[offset];
                offset = (offset + 1) % 4096;
                out += byte;
                ring[write] = byte;
                write = (write + 1) % 4096;
            }
        }
    }
    return out;
}

QString MessageBody::dateText(const QDateTime &dateTime)
{
    if (!dateTime.isValid()) {
        return {};
    }
    const int offset = dateTime.offsetFromUtc();
    const int minutes = std::abs(offset) / 60;
    return dateTime.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss "))
        + QStringLiteral("%1%2:%3").arg(offset < 0 ? QStringLiteral("-") : QStringLiteral("+")).arg(minutes / 60, 2, 10, QLatin1Char('0')).arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

namespace
{
QString headerLine(const QString &label, const QString &value)
{
    return value.isEmpty() ? QString() : label + QStringLiteral(": ") + value + QLatin1Char('\n');
}
} // namespace

void MessageBody::Envelope::addProperties(KFileMetaData::ExtractionResult *result) const
{
    if (!(result->inputFlags() & KFileMetaData::ExtractionResult::ExtractMetaData)) {
        return;
    }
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

QString MessageBody::Envelope::headerLines() const
{
    return headerLine(QStringLiteral("From"), from) + headerLine(QStringLiteral("To"), to)
        + headerLine(QStringLiteral("Cc"), cc) + headerLine(QStringLiteral("Subject"), subject)
        + headerLine(QStringLiteral("Date"), date.isValid() ? dateText(date) : QString());
}

std::unique_ptr<ContainerScope> MessageBody::Envelope::open(KFileMetaData::ExtractionResult *result) const
{
    addProperties(result);
    if (!(result->inputFlags() & KFileMetaData::ExtractionResult::ExtractPlainText)) {
        return nullptr;
    }
    auto scope = std::make_unique<ContainerScope>(result);
    if (!scope->isOpen()) {
        return nullptr;
    }
    scope->appendText(headerLines());
    return scope;
}
