// SPDX-License-Identifier: GPL-3.0-or-later
#include "TextDecoder.h"

#include <QStringDecoder>

#include <uchardet.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

namespace
{
const QByteArray fallbackCharset = QByteArrayLiteral("windows-1252");

// Names under which the same decoder is meant; browsers read Latin-1 and
// ASCII declarations as windows-1252, whose extra characters (€, œ, quotes)
// legacy mail uses under those labels all the time. The other aliases are
// the labels mailers write for a superset or under a name of their own.
QByteArray canonicalName(QByteArrayView charset)
{
    QByteArray name = charset.trimmed().toByteArray().toLower();
    // Quoted where the quotes were not expected, or cut at a comment.
    if (name.size() >= 2 && name.startsWith('"') && name.endsWith('"')) {
        name = name.sliced(1, name.size() - 2).trimmed();
    }
    if (name.isEmpty()) {
        return {};
    }
    name.replace('_', '-');
    if (name == "utf8" || name == "utf-8" || name == "unicode-1-1-utf-8" || name == "x-unicode20utf8") {
        return QByteArrayLiteral("UTF-8");
    }
    if (name == "iso-8859-1" || name == "iso8859-1" || name == "latin1" || name == "latin-1" || name == "l1" || name == "ascii"
        || name == "us-ascii" || name == "iso-8859-1:1987" || name == "cp1252" || name == "windows-1252" || name == "x-cp1252"
        || name == "ansi-x3.4-1968" || name == "cp-1252" || name == "win-1252" || name == "iso-ir-100" || name == "cp819") {
        return fallbackCharset;
    }
    static constexpr std::pair<const char *, const char *> aliases[] = {
        {"gb2312", "GBK"},           {"x-gbk", "GBK"},        {"gb-2312", "GBK"},        {"euc-cn", "GBK"},
        {"ks-c-5601-1987", "EUC-KR"}, {"ks-c-5601", "EUC-KR"}, {"x-sjis", "Shift_JIS"},   {"sjis", "Shift_JIS"},
        {"shift-jis", "Shift_JIS"},  {"ms-kanji", "Shift_JIS"}, {"iso-8859-8-i", "ISO-8859-8"}, {"iso-8859-9", "windows-1254"},
        {"latin5", "windows-1254"},  {"tis-620", "windows-874"}, {"iso-8859-11", "windows-874"}, {"x-mac-roman", "macintosh"},
        {"iso8859-15", "ISO-8859-15"}, {"latin9", "ISO-8859-15"}, {"latin-9", "ISO-8859-15"}, {"iso8859-2", "ISO-8859-2"},
    };
    for (const auto &[alias, canonical] : aliases) {
        if (name == alias) {
            return QByteArray(canonical);
        }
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
