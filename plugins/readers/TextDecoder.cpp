// SPDX-License-Identifier: GPL-3.0-or-later
#include "TextDecoder.h"

#include <QStringDecoder>

#include <uchardet.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace
{
const QByteArray fallbackCharset = QByteArrayLiteral("windows-1252");

// Names under which the same decoder is meant; browsers read Latin-1 and
// ASCII declarations as windows-1252, whose extra characters (€, œ, quotes)
// legacy mail uses under those labels all the time.
QByteArray canonicalName(QByteArrayView charset)
{
    const QByteArray name = charset.trimmed().toByteArray().toLower();
    if (name.isEmpty()) {
        return {};
    }
    if (name == "utf8" || name == "utf-8") {
        return QByteArrayLiteral("UTF-8");
    }
    if (name == "iso-8859-1" || name == "iso8859-1" || name == "latin1" || name == "latin-1" || name == "l1" || name == "ascii"
        || name == "us-ascii" || name == "iso_8859-1" || name == "cp1252" || name == "windows-1252" || name == "x-cp1252"
        || name == "ansi_x3.4-1968") {
        return fallbackCharset;
    }
    return charset.trimmed().toByteArray();
}

struct UchardetDeleter {
    void operator()(uchardet_t detector) const
    {
        uchardet_delete(detector);
    }
};

QByteArray detectWithUchardet(QByteArrayView bytes)
{
    // Enough to tell a charset apart; the detector's cost grows with its input.
    constexpr qsizetype sample = 64 * 1024;
    std::unique_ptr<std::remove_pointer_t<uchardet_t>, UchardetDeleter> detector(uchardet_new());
    if (!detector) {
        return {};
    }
    if (uchardet_handle_data(detector.get(), bytes.data(), size_t(std::min(bytes.size(), sample))) != 0) {
        return {};
    }
    uchardet_data_end(detector.get());
    return QByteArray(uchardet_get_charset(detector.get()));
}
} // namespace

QByteArray TextDecoder::charsetFromBom(QByteArrayView bytes, qsizetype *bomLength)
{
    const auto startsWith = [&bytes](const char *mark, qsizetype length) {
        return bytes.size() >= length && memcmp(bytes.data(), mark, size_t(length)) == 0;
    };
    qsizetype length = 0;
    QByteArray charset;
    // UTF-32LE first: its mark begins with the UTF-16LE one.
    if (startsWith("\xFF\xFE\x00\x00", 4)) {
        charset = QByteArrayLiteral("UTF-32LE");
        length = 4;
    } else if (startsWith("\x00\x00\xFE\xFF", 4)) {
        charset = QByteArrayLiteral("UTF-32BE");
        length = 4;
    } else if (startsWith("\xEF\xBB\xBF", 3)) {
        charset = QByteArrayLiteral("UTF-8");
        length = 3;
    } else if (startsWith("\xFF\xFE", 2)) {
        charset = QByteArrayLiteral("UTF-16LE");
        length = 2;
    } else if (startsWith("\xFE\xFF", 2)) {
        charset = QByteArrayLiteral("UTF-16BE");
        length = 2;
    }
    if (bomLength) {
        *bomLength = length;
    }
    return charset;
}

bool TextDecoder::isKnownCharset(QByteArrayView charset)
{
    const QByteArray name = canonicalName(charset);
    return !name.isEmpty() && QStringDecoder(name.constData()).isValid();
}

QByteArray TextDecoder::detectCharset(QByteArrayView bytes, QByteArrayView declared)
{
    QByteArray charset = charsetFromBom(bytes);
    if (!charset.isEmpty()) {
        return charset;
    }
    // A declaration of UTF-16 or UTF-32 without a mark is nearly always a
    // mislabelled ASCII-compatible text (browsers make the same choice).
    const QByteArray declaredName = canonicalName(declared);
    if (isKnownCharset(declaredName) && !declaredName.toLower().startsWith("utf-16") && !declaredName.toLower().startsWith("utf-32")) {
        return declaredName;
    }
    if (bytes.isValidUtf8()) {
        return QByteArrayLiteral("UTF-8");
    }
    charset = canonicalName(detectWithUchardet(bytes));
    if (isKnownCharset(charset)) {
        return charset;
    }
    return fallbackCharset;
}

QString TextDecoder::decodeAs(QByteArrayView bytes, QByteArrayView charset)
{
    const QByteArray name = canonicalName(charset);
    // The default flags drop a leading byte order mark and replace what does not fit.
    QStringDecoder decoder(name.isEmpty() ? fallbackCharset.constData() : name.constData());
    if (!decoder.isValid()) {
        decoder = QStringDecoder(fallbackCharset.constData());
    }
    return decoder.decode(bytes);
}

DecodedText TextDecoder::decode(QByteArrayView bytes, QByteArrayView declared)
{
    DecodedText decoded;
    decoded.charset = detectCharset(bytes, declared);
    qsizetype bomLength = 0;
    if (charsetFromBom(bytes, &bomLength) == decoded.charset) {
        bytes = bytes.sliced(bomLength);
    }
    decoded.text = decodeAs(bytes, decoded.charset);
    return decoded;
}
