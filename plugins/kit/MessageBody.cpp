// SPDX-License-Identifier: GPL-3.0-or-later
#include "MessageBody.h"

#include "ContainerWalk.h"
#include "ConvertedText.h"
#include "HtmlToText.h"
#include "RtfToText.h"
#include "SilencedStdout.h"

#include <KFileMetaData/ExtractionResult>

#include <QTimeZone>
#include <QtEndian>

#include <algorithm>
#include <cstdlib>
#include <limits>

// libytnef's headers declare C functions without saying so.
extern "C" {
#include <ytnef.h>
}

QString MessageBody::fromHtml(const QByteArray &html, const QByteArray &charset)
{
    return HtmlToText::convert(html, charset).text.trimmed();
}

QString MessageBody::fromRtf(const QByteArray &rtf)
{
    return RtfToText::convert(rtf).text.trimmed();
}

namespace
{
// The output libytnef makes of the stream in @p input (@p length bytes, its
// header included) before the control byte that ends it, if a literal
// follows that byte: there libytnef gives up without freeing its buffers,
// which a long-lived worker would pile up. Else @p rawSize. The walk is
// libytnef's own, counting only.
qint64 beforeLastControlByte(const QByteArray &input, qsizetype length, qint64 rawSize)
{
    // libytnef writes its 207-byte dictionary before the output.
    constexpr qint64 dictionary = 207;
    const auto *bytes = reinterpret_cast<const uchar *>(input.constData());
    const qint64 limit = dictionary + rawSize;
    qint64 in = 16;
    qint64 out = dictionary;
    quint64 flagCount = 0;
    uint flags = 0;
    while (out < limit && in < length) {
        flags = flagCount++ % 8 == 0 ? bytes[in++] : flags >> 1;
        if (flags & 1) {
            // In range: the input has two bytes of room past its length.
            const uint high = bytes[in];
            const uint low = bytes[in + 1];
            in += 2;
            qint64 offset = out / 4096 * 4096 + qint64((high << 4) | (low >> 4));
            if (offset >= out) {
                offset -= 4096;
            }
            if (offset >= 0) {
                out += std::min<qint64>(qint64(low & 0xF) + 2, limit - out);
            }
        } else {
            if (in >= length) {
                return out - dictionary;
            }
            ++in;
            ++out;
        }
    }
    return rawSize;
}
} // namespace

QByteArray MessageBody::decompressRtf(const QByteArray &data, qint64 maxBytes)
{
    // A 16-byte header (compressed size counted from after its own field,
    // raw size, kind, CRC), then the stream. libytnef decompresses "LZFu";
    // what it is handed is bounded here first: it trusts the raw size for
    // its buffer and reads a reference's second byte without a check.
    if (data.size() < 16 || maxBytes <= 0) {
        return {};
    }
    const auto word = [&data](qsizetype at) {
        return qFromLittleEndian<quint32>(data.constData() + at);
    };
    const qint64 compressedSize = word(0);
    const qint64 rawSize = std::min<qint64>(word(4), maxBytes);
    const quint32 kind = word(8);
    if (kind == 0x414c454d) {
        // "MELA": stored as it is, within the declared size (counted from
        // after its own field) and the data; a declared size below the
        // header's own 12 bytes leaves nothing, never a negative length.
        const qint64 end = std::min<qint64>(data.size(), compressedSize + 4);
        return data.mid(16, qsizetype(std::max<qint64>(0, std::min<qint64>(rawSize, end - 16))));
    }
    // A compressed size that does not even cover the header is no stream.
    if (kind != 0x75465a4c || compressedSize < 12 || rawSize == 0) {
        return {};
    }
    // libytnef wants the declared size to match: what lies past it is
    // dropped, a stream cut short is read as far as it goes.
    qsizetype length = qsizetype(std::min<qint64>(compressedSize + 4, data.size()));
    QByteArray input = data.left(length);
    // It refuses a stream under 20 bytes: a short one gets zeros after it,
    // read, if at all, only as far as the raw size.
    constexpr qsizetype shortest = 20;
    if (length < shortest) {
        input.append(shortest - length, '\0');
        length = shortest;
    }
    qToLittleEndian<quint32>(quint32(length - 4), input.data());
    // Nor does it get a buffer larger than the stream can fill: a control
    // byte and eight references of two bytes give at most 8 * 17 bytes.
    const qint64 fillable = qint64(length - 16) / 17 * 8 * 17 + 8 * 17;
    qint64 bounded = std::min<qint64>({rawSize, fillable, std::numeric_limits<int>::max() / 2});
    // Room for the byte read past the end by a reference cut in half.
    input.append(2, '\0');
    bounded = std::min(bounded, beforeLastControlByte(input, length, bounded));
    if (bounded == 0) {
        return {};
    }
    qToLittleEndian<quint32>(quint32(bounded), input.data() + 4);
    variableLength stream{reinterpret_cast<BYTE *>(input.data()), int(length)};
    int size = 0;
    BYTE *rtf = nullptr;
    {
        const SilencedStdout quiet;
        rtf = DecompressRTF(&stream, &size);
    }
    if (!rtf) {
        return {};
    }
    QByteArray out(reinterpret_cast<const char *>(rtf), qsizetype(std::clamp<qint64>(size, 0, bounded)));
    std::free(rtf);
    // The buffer has the declared size; a stream that ended early leaves zeros.
    while (out.endsWith('\0')) {
        out.chop(1);
    }
    return out;
}

QString MessageBody::dateText(const QDateTime &dateTime)
{
    return ConvertedText::dateText(dateTime);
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
